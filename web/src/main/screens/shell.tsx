// The main window's shell: the side rail with the product mark, search, the
// record dock and the places; the main area with the mounted screen; the
// overlay that holds the settings screen on a wide window; and the tab bar
// of a narrow one. Escape goes back when nothing above the screens takes it.
import type { RefObject } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { uiText, type UiKey } from '../../i18n/index';
import { clock } from '../record-screen';
import type { RecordFlow, RecordState } from '../record-flow';
import { onProfileChanged, profile } from '../../core/profile';
import { AccountSwitch } from './account-switch';
import { Icon, type IconName } from './icons';
import type { RailPlace, Router } from './router';
import { layerOpen } from './ui';

const PLACES: readonly { place: RailPlace; label: UiKey; icon: IconName; railOnly?: boolean }[] = [
  { place: 'meetings', label: 'meetings', icon: 'meetings' as IconName },
  { place: 'people', label: 'people', icon: 'people' as IconName },
  { place: 'scripts', label: 'scriptsMenu', icon: 'scripts' as IconName, railOnly: true },
];

// Screens drawn on their own, without the rail.
const BARE = new Set(['signin', 'fatal', 'calendar-welcome']);

export function useRouter(router: Router): number {
  const [n, setN] = useState(0);
  useEffect(() => {
    // A screen mounted before this subscription is drawn too.
    setN((x) => x + 1);
    return router.onChange(() => setN((x) => x + 1));
  }, [router]);
  return n;
}

export function useFlowState(flow: RecordFlow): RecordState {
  const [s, setS] = useState(flow.state);
  useEffect(() => {
    // A change between the first draw and this subscription is not lost.
    setS(flow.state);
    return flow.onChange(setS);
  }, [flow]);
  return s;
}

const go = (router: Router, p: RailPlace): void => {
  if (p === 'meetings') router.toList();
  else if (p === 'people') router.toPeople();
  else if (p === 'scripts') router.toScripts();
  else router.toProfile();
};

function RecordDock({ flow, onRecord, onOpen }: { flow: RecordFlow; onRecord(): void; onOpen(): void }) {
  const s = useFlowState(flow);
  const live = s.phase === 'starting' || s.phase === 'recording' || s.phase === 'stopping';
  if (!live) {
    return (
      <div class="dock">
        <button type="button" class="dock-record" data-testid="record" onClick={onRecord}>
          <span class="rec-dot" aria-hidden="true" />
          <span>{uiText('record')}</span>
        </button>
      </div>
    );
  }
  return (
    <div class="dock live" data-phase={s.phase}>
      <button type="button" class="dock-time" data-testid="dock-time" aria-label={`${uiText('recordingNow')} ${clock(s.writtenSec)}`} onClick={onOpen}>
        <span class={s.paused ? 'rec-dot paused' : 'rec-dot pulse'} aria-hidden="true" />
        <span class="dock-clock">{clock(s.writtenSec)}</span>
      </button>
      <button
        type="button"
        class="icon-btn"
        data-testid="dock-hold"
        aria-label={s.paused ? uiText('resume') : uiText('pause')}
        title={s.paused ? uiText('resume') : uiText('pause')}
        disabled={s.phase !== 'recording'}
        onClick={() => void flow.hold()}
      >
        <Icon name={s.paused ? 'play' : 'mic-off'} />
      </button>
      <button type="button" class="icon-btn dock-stop" data-testid="dock-stop" aria-label={uiText('stop')} title={uiText('stop')} disabled={s.phase === 'stopping'} onClick={() => void flow.stop('user')}>
        <Icon name="square" class="filled" />
      </button>
    </div>
  );
}

// Calls open to the account, with the calls switch on, put a call button in the rail.
function CallsDoor({ router }: { router: Router }) {
  const [p, setP] = useState(profile());
  useEffect(() => {
    // A profile told between the first draw and this subscription counts too.
    setP(profile());
    return onProfileChanged(setP);
  }, []);
  if (p?.callsOpen !== true || p.callsButton === false) return null;
  return (
    <button type="button" class="place" data-place="calls" data-testid="calls-door" aria-current={router.screenName === 'calls' ? 'page' : undefined} onClick={() => router.toCalls()}>
      <Icon name="phone" />
      <span>{uiText('callSheetTitle')}</span>
    </button>
  );
}

function Rail({ router, flow, onRecord }: { router: Router; flow: RecordFlow; onRecord(): void }) {
  const here = router.place;
  return (
    <nav class="rail" aria-label={uiText('mainNav')}>
      <div class="rail-top">
        <span class="mark" aria-hidden="true">
          <Icon name="audio-lines" size={18} />
        </span>
        <span class="rail-name">{uiText('appName')}</span>
        <button type="button" class="icon-btn" aria-label={uiText('search')} title={uiText('search')} data-testid="search" onClick={() => router.toList({ search: true })}>
          <Icon name="search" />
        </button>
      </div>
      <RecordDock flow={flow} onRecord={onRecord} onOpen={() => void router.toRecord()} />
      <CallsDoor router={router} />
      <ul class="places">
        {PLACES.map((p) => (
          <li key={p.place}>
            <button type="button" class="place" data-place={p.place} aria-current={here === p.place ? 'page' : undefined} onClick={() => go(router, p.place)}>
              <Icon name={p.icon} />
              <span>{uiText(p.label)}</span>
            </button>
          </li>
        ))}
      </ul>
      <div class="rail-bottom">
        <AccountSwitch recording={() => (['starting', 'recording', 'stopping'].includes(flow.state.phase) ? flow.state.id : null)} switched={() => router.toList()} />
        <button type="button" class="place" data-place="profile" aria-current={here === 'profile' ? 'page' : undefined} onClick={() => router.toProfile()}>
          <Icon name="sliders-horizontal" />
          <span>{uiText('settingsTitle')}</span>
        </button>
      </div>
    </nav>
  );
}

function TabBar({ router }: { router: Router }) {
  const here = router.place;
  return (
    <nav class="tabbar" aria-label={uiText('mainNav')}>
      {PLACES.filter((p) => !p.railOnly).map((p) => (
        <button type="button" key={p.place} class="tab" aria-current={here === p.place ? 'page' : undefined} onClick={() => go(router, p.place)}>
          <Icon name={p.icon} />
          <span>{uiText(p.label)}</span>
        </button>
      ))}
      <button type="button" class="tab" aria-current={here === 'profile' ? 'page' : undefined} onClick={() => router.toProfile()}>
        <Icon name="sliders-horizontal" />
        <span>{uiText('settingsTitle')}</span>
      </button>
    </nav>
  );
}

/** Escape is the settings search's own while it holds text. */
function searchHoldsText(): boolean {
  const el = document.querySelector<HTMLInputElement>('[data-settings-search]');
  return el !== null && el.value !== '';
}

export function Shell({ router, flow, onRecord, mainRef }: { router: Router; flow: RecordFlow; onRecord(): void; mainRef: RefObject<HTMLDivElement> }) {
  useRouter(router);
  const cur = router.current;
  const overlay = router.overlay;
  const opener = useRef<HTMLElement | null>(null);
  const shownOverlay = useRef<unknown>(null);

  // The overlay gives the focus back to what opened it.
  useLayoutEffect(() => {
    if (overlay && shownOverlay.current !== overlay) {
      if (shownOverlay.current === null) opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      shownOverlay.current = overlay;
      document.querySelector<HTMLElement>('.overlay-box [data-screen-title]')?.focus();
    } else if (!overlay && shownOverlay.current) {
      shownOverlay.current = null;
      const back = opener.current;
      opener.current = null;
      if (back?.isConnected) back.focus();
    }
  }, [overlay]);

  // A new screen takes the focus unless the rail or the tab bar holds it.
  const mounted = useRef<unknown>(null);
  useLayoutEffect(() => {
    if (!cur || mounted.current === cur) return;
    mounted.current = cur;
    const a = document.activeElement;
    if (a instanceof HTMLElement && a.closest('.rail, .tabbar') && a.isConnected) return;
    // The row the user came back from, once it is drawn (the list may still be loading).
    const keep = router.focusTarget ? document.querySelector<HTMLElement>(`[data-row-id="${CSS.escape(router.focusTarget)}"]`) : null;
    if (keep) router.focusTarget = null;
    (keep ?? document.querySelector<HTMLElement>('.main [data-screen-title]'))?.focus({ preventScroll: true });
  });

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented || layerOpen()) return;
      if (router.overlay) {
        if (searchHoldsText()) return;
        e.preventDefault();
        router.closeOverlay();
        return;
      }
      const name = router.current?.name;
      if (name === 'profile' && searchHoldsText()) return;
      if (name && name !== 'meetings' && !BARE.has(name) && name !== 'record') {
        e.preventDefault();
        router.back();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [router]);

  const bare = cur !== null && BARE.has(cur.name);
  return (
    <div class={bare ? 'shell bare' : 'shell'} data-screen={cur?.name ?? ''}>
      {!bare && (
        <div class="rail-wrap" inert={overlay ? true : undefined}>
          <Rail router={router} flow={flow} onRecord={onRecord} />
        </div>
      )}
      <div class="main" ref={mainRef} data-testid="main-area" inert={overlay ? true : undefined}>
        {cur?.node}
      </div>
      {!bare && <TabBar router={router} />}
      {overlay && (
        <div class="overlay" data-testid="overlay">
          <div class="scrim" data-testid="scrim" onClick={() => router.closeOverlay()} />
          <div class="overlay-box" role="dialog" aria-modal="true" aria-label={uiText('settingsTitle')}>
            {overlay.node}
          </div>
        </div>
      )}
    </div>
  );
}
