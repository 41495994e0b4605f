// The smaller screens: outside assistants, the product's own assistant
// (ask), a calendar meeting's brief, watch pairing, a meeting shared by
// link, the calendar welcome after the first sign-in, and the fatal screen.
import { useCallback, useState } from 'preact/hooks';
import { textOf } from '../../core/page-links';
import { calendarTrip, isSuperseded } from '../../core/trips';
import { renderSummary } from '../../core/summary';
import { apiCall } from '../../core/paths';
import { fillPlaceholders, uiText } from '../../i18n/index';
import type { ScreenCtx } from './ctx';
import { askQuestion, connectWatch, loadAssistants, loadBrief, loadShared, lookWatchCode } from './data';
import { Icon } from './icons';
import { plainText } from './meeting';
import type { BriefEvent } from './router';
import { Built, Empty, Failed, Loading, ScreenHead, useLoad } from './ui';
import { whenText } from './words';

export function AssistantScreen({ ctx }: { ctx: ScreenCtx }) {
  const { data, error, reload } = useLoad(loadAssistants);
  return (
    <section class="screen assistant" data-testid="screen-assistant">
      <ScreenHead title={uiText('assistantTitle')} sub={uiText('assistantSub')} onBack={() => ctx.nav.back()} />
      {error !== null && data === null && <Failed text={textOf(error)} onRetry={reload} />}
      {data === null && error === null && <Loading />}
      <ul class="rows">
        {data?.map((a) => (
          <li key={a.id} class="row static" data-testid="assistant">
            <span class="row-glyph">
              <Icon name="sparkles" size={16} />
            </span>
            <span class="row-main">
              <span class="row-title">{a.name}</span>
              <span class="row-meta">{a.connected ? uiText('assistantConnected') : uiText('assistantNotConnected')}</span>
            </span>
            {a.connected ? <span class="chip chip-good">{uiText('assistantOn')}</span> : null}
          </li>
        ))}
      </ul>
    </section>
  );
}

export function AskScreen({ ctx, question }: { ctx: ScreenCtx; question: string | null }) {
  const [q, setQ] = useState(question ?? '');
  const [talk, setTalk] = useState<{ q: string; a: string | null; failed?: boolean }[]>([]);
  const [busy, setBusy] = useState(false);
  const ask = async (e: Event) => {
    e.preventDefault();
    const text = q.trim();
    if (text === '' || busy) return;
    setBusy(true);
    setQ('');
    setTalk((t) => [...t, { q: text, a: null }]);
    try {
      const a = await askQuestion(text);
      setTalk((t) => t.map((x, i) => (i === t.length - 1 ? { q: x.q, a } : x)));
    } catch {
      setTalk((t) => t.map((x, i) => (i === t.length - 1 ? { q: x.q, a: uiText('askFailed'), failed: true } : x)));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="screen ask" data-testid="screen-ask">
      <ScreenHead title={uiText('askTitle')} onBack={() => ctx.nav.back()} />
      {talk.length === 0 && <Empty icon="message-square" title={uiText('askEmpty')} hint={uiText('askHint')} />}
      <ol class="talk" aria-live="polite">
        {talk.map((t, i) => (
          <li key={i}>
            <p class="bubble mine">{t.q}</p>
            {t.a === null ? <span class="spinner small" aria-label={uiText('loading')} /> : <p class={t.failed ? 'bubble failed' : 'bubble'}>{t.a}</p>}
          </li>
        ))}
      </ol>
      <form class="ask-form" onSubmit={(e) => void ask(e)}>
        <label class="sr-only" for="ask-field">
          {uiText('askTitle')}
        </label>
        <input id="ask-field" value={q} placeholder={uiText('askPlaceholder')} data-testid="ask-field" onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
        <button type="submit" class="icon-btn primary" aria-label={uiText('askSend')} title={uiText('askSend')} disabled={busy}>
          <Icon name="arrow-up" />
        </button>
      </form>
    </section>
  );
}

export function BriefScreen({ ctx, event }: { ctx: ScreenCtx; event: BriefEvent }) {
  const { data, error, reload } = useLoad(() => loadBrief(event.id), [event.id]);
  const title = data?.title || event.title || uiText('offerUntitled');
  return (
    <section class="screen brief" data-testid="screen-brief">
      <ScreenHead title={title} sub={whenText(data?.startsAt ?? event.startsAt ?? null)} onBack={() => ctx.nav.back()}>
        <button type="button" class="btn btn-record" data-testid="brief-record" onClick={() => void ctx.nav.toRecord({ title })}>
          <span class="rec-dot" aria-hidden="true" />
          <span>{uiText('record')}</span>
        </button>
      </ScreenHead>
      {error !== null && data === null && <Failed text={textOf(error)} onRetry={reload} />}
      {data === null && error === null && <Loading />}
      {data && data.people.length > 0 && (
        <div class="block">
          <h2 class="block-head">{uiText('people')}</h2>
          <ul class="chips">
            {data.people.map((p) => (
              <li class="chip" key={p}>
                {p}
              </li>
            ))}
          </ul>
        </div>
      )}
      {data && (
        <div class="block">
          <h2 class="block-head">{uiText('briefQuestions')}</h2>
          {data.questions.length === 0 ? (
            <p class="muted">{uiText('briefNoQuestions')}</p>
          ) : (
            <ol class="questions">
              {data.questions.map((q, i) => (
                <li key={i}>{q}</li>
              ))}
            </ol>
          )}
        </div>
      )}
    </section>
  );
}

export const WATCH_CODE = /^[A-Z0-9]{6}$/;

/** A typed pairing code: letters and digits only, upper case, six at most. */
export function watchCodeOf(typed: string): string {
  return typed.toUpperCase().replace(/[^A-Z0-9]/g, '').slice(0, 6);
}

export function WatchScreen({ ctx }: { ctx: ScreenCtx }) {
  const [code, setCode] = useState('');
  const [device, setDevice] = useState<string | null>(null);
  const [state, setState] = useState<'typing' | 'found' | 'paired' | 'failed'>('typing');
  const [busy, setBusy] = useState(false);
  const look = async (e: Event) => {
    e.preventDefault();
    if (!WATCH_CODE.test(code)) return;
    setBusy(true);
    try {
      const d = await lookWatchCode(code);
      setDevice(d);
      setState(d === null ? 'failed' : 'found');
    } catch {
      setState('failed');
    } finally {
      setBusy(false);
    }
  };
  const pair = async () => {
    setBusy(true);
    try {
      await connectWatch(code);
      setState('paired');
    } catch {
      setState('failed');
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="screen watch" data-testid="screen-watch-connect">
      <ScreenHead title={uiText('watchTitle')} onBack={() => ctx.nav.back()} />
      <div class="center-card">
        <span class="empty-glyph">
          <Icon name="watch" size={28} />
        </span>
        {state === 'paired' ? (
          <p class="empty-title" role="status">
            {fillPlaceholders(uiText('watchPaired'), { device: device ?? '' })}
          </p>
        ) : (
          <form class="email-form" onSubmit={(e) => void look(e)}>
            <p class="muted">{uiText('watchHint')}</p>
            <label class="field">
              <span>{uiText('watchCode')}</span>
              <input class="code-input" value={code} maxLength={6} autoComplete="off" data-testid="watch-code" onInput={(e) => setCode(watchCodeOf((e.target as HTMLInputElement).value))} />
            </label>
            {state === 'failed' && (
              <p class="set-failed" role="alert">
                {uiText('watchFailed')}
              </p>
            )}
            {state === 'found' ? (
              <button type="button" class="btn btn-primary wide" disabled={busy} onClick={() => void pair()}>
                {fillPlaceholders(uiText('watchPair'), { device: device ?? '' })}
              </button>
            ) : (
              <button type="submit" class="btn btn-primary wide" disabled={busy || !WATCH_CODE.test(code)}>
                {uiText('watchLook')}
              </button>
            )}
          </form>
        )}
      </div>
    </section>
  );
}

export function SharedScreen({ ctx, id }: { ctx: ScreenCtx; id: string }) {
  const { data, error, reload } = useLoad(() => loadShared(id), [id]);
  const [kept, setKept] = useState<'no' | 'yes' | 'failed'>('no');
  const summary = useCallback(() => {
    const text = data?.summary ?? '';
    try {
      return renderSummary(text);
    } catch {
      return plainText(text);
    }
  }, [data]);
  return (
    <section class="screen shared" data-testid="screen-shared">
      <ScreenHead title={data?.title || uiText('sharedTitle')} sub={data ? [data.owner ? fillPlaceholders(uiText('sharedBy'), { name: data.owner }) : '', whenText(data.startedAt)].filter((x) => x !== '').join(' · ') : null} onBack={() => ctx.nav.back()}>
        {data && (
          <button
            type="button"
            class="btn"
            disabled={kept === 'yes'}
            onClick={() =>
              apiCall('sharedKeep', 'POST', { id }).then(
                () => setKept('yes'),
                () => setKept('failed'),
              )
            }
          >
            <Icon name={kept === 'yes' ? 'check' : 'bookmark'} size={16} />
            <span>{kept === 'yes' ? uiText('sharedKept') : uiText('sharedKeep')}</span>
          </button>
        )}
      </ScreenHead>
      {kept === 'failed' && (
        <p class="set-failed" role="alert">
          {uiText('notSaved')}
        </p>
      )}
      {error !== null && data === null && <Failed text={textOf(error)} onRetry={reload} />}
      {data === null && error === null && <Loading />}
      {data && <Built make={summary} class="summary" testId="summary" />}
    </section>
  );
}

export function CalendarWelcomeScreen({ ctx }: { ctx: ScreenCtx }) {
  const [said, setSaid] = useState<string | null>(null);
  const connect = async (provider: string) => {
    setSaid(null);
    try {
      await calendarTrip({ provider, kind: 'calendar' });
      ctx.nav.toList();
    } catch (err) {
      if (!isSuperseded(err)) setSaid(textOf(err).split('|')[0] === 'canceled' ? null : uiText('calendarSheetFailed'));
    }
  };
  return (
    <section class="screen welcome" data-testid="screen-calendar-welcome">
      <div class="signin-card">
        <span class="mark big" aria-hidden="true">
          <Icon name="calendar-clock" size={28} />
        </span>
        <h1 tabIndex={-1} data-screen-title>
          {uiText('welcomeTitle')}
        </h1>
        <p class="signin-sub">{uiText('welcomeSub')}</p>
        {said && (
          <p class="signin-said" role="alert">
            {said}
          </p>
        )}
        <div class="providers">
          <button type="button" class="btn btn-primary wide" onClick={() => void connect('google')}>
            <Icon name="calendar" size={16} />
            <span>{fillPlaceholders(uiText('connectCalendar'), { provider: 'Google' })}</span>
          </button>
          <button type="button" class="btn wide" onClick={() => void connect('microsoft')}>
            <Icon name="calendar" size={16} />
            <span>{fillPlaceholders(uiText('connectCalendar'), { provider: 'Microsoft' })}</span>
          </button>
          <button type="button" class="btn btn-plain wide" data-testid="later" onClick={() => ctx.nav.toList()}>
            {uiText('later')}
          </button>
        </div>
      </div>
    </section>
  );
}

export function FatalScreen({ title, hint }: { title: string; hint: string }) {
  return (
    <section class="screen fatal" data-testid="screen-fatal">
      <div class="signin-card">
        <span class="mark big warn" aria-hidden="true">
          <Icon name="info" size={28} />
        </span>
        <h1 tabIndex={-1} data-screen-title>
          {title}
        </h1>
        <p class="signin-sub">{hint}</p>
      </div>
    </section>
  );
}

/** A screen another part of the page has not plugged in yet. */
export function PendingScreen({ ctx, title }: { ctx: ScreenCtx; title: string }) {
  return (
    <section class="screen" data-testid="screen-pending">
      <ScreenHead title={title} onBack={() => ctx.nav.back()} />
      <Empty icon="info" title={uiText('notConfiguredHint')} />
    </section>
  );
}
