// The talk screen: the open conversation's state, its question with yes and
// no, and an end button. With none open it tells how to start one; it starts
// none itself, the phrase and the double tap are the doors.
import { useEffect, useState } from 'preact/hooks';
import { triggersSetting } from '../../core/settings';
import { fillPlaceholders, uiText } from '../../i18n/index';
import { triggerLabel } from '../../pages/pill-hover';
import type { ScreenCtx } from '../screens/ctx';
import { Icon, type IconName } from '../screens/icons';
import { Empty, ScreenHead } from '../screens/ui';
import type { Talk, TalkView } from './talk';

let running: Talk | null = null;

export function setPageTalk(t: Talk | null): void {
  running = t;
}

const WORDS: Record<TalkView['state'], Parameters<typeof uiText>[0]> = {
  heard: 'hcConnecting',
  connecting: 'hcConnecting',
  listening: 'hcListening',
  speaking: 'hcSpeaking',
  checking: 'hcChecking',
  confirm: 'hcAsks',
  failed: 'hcFailed',
  off: 'hcListening',
};

const GLYPH: Record<TalkView['state'], IconName | 'spinner'> = {
  heard: 'spinner',
  connecting: 'spinner',
  checking: 'spinner',
  listening: 'mic',
  speaking: 'audio-lines',
  confirm: 'info',
  failed: 'wifi-off',
  off: 'mic',
};

export function TalkScreen({ ctx, talk = running }: { ctx: ScreenCtx; talk?: Talk | null }) {
  const [view, setView] = useState<TalkView | null>(talk?.view() ?? null);
  useEffect(() => talk?.onChange(() => setView(talk.view())), [talk]);
  const title = uiText('talkTitle');
  if (!view) {
    const key = triggerLabel(triggersSetting.get(), uiText('dictRightKey'));
    return (
      <section class="screen" data-testid="screen-talk">
        <ScreenHead title={title} onBack={() => ctx.nav.back()} />
        <Empty icon="audio-lines" title={title} hint={fillPlaceholders(uiText('talkHowTo'), { key })} />
      </section>
    );
  }
  const live = view.state !== 'failed';
  return (
    <section class="screen" data-testid="screen-talk">
      <ScreenHead title={title} onBack={() => ctx.nav.back()} />
      <div class="state talk-state" role="status" aria-live="polite" data-state={view.state}>
        <span class="empty-glyph">{GLYPH[view.state] === 'spinner' ? <span class="spinner" aria-hidden="true" /> : <Icon name={GLYPH[view.state] as IconName} size={28} />}</span>
        <p class="empty-title" data-testid="talk-state">
          {uiText(WORDS[view.state])}
        </p>
        {view.state === 'confirm' && (
          <>
            <p class="empty-hint" data-testid="talk-question">
              {view.question}
            </p>
            <div class="talk-answers">
              <button type="button" class={view.destroys ? 'btn btn-danger' : 'btn btn-primary'} data-testid="talk-yes" onClick={() => talk?.answer(true)}>
                {uiText('hcYes')}
              </button>
              <button type="button" class="btn" data-testid="talk-no" onClick={() => talk?.answer(false)}>
                {uiText('hcNo')}
              </button>
            </div>
          </>
        )}
        {live && (
          <button type="button" class="btn" data-testid="talk-end" onClick={() => talk?.endBy('person')}>
            {uiText('hcEnd')}
          </button>
        )}
      </div>
    </section>
  );
}
