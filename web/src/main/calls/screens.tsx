// The phone screens: the call sheet (recent calls, contacts, keypad and the
// phone settings at its foot), the call screen that follows one call, and
// the own-number proof. Requests go to the product's server; the logic of
// placing and following a call lives in `Placing`.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, reportFailure } from '../../core/api';
import { apiCall } from '../../core/paths';
import { track } from '../../core/usage';
import { fillPlaceholders, uiText, type UiKey } from '../../i18n/index';
import type { ScreenCtx } from '../screens/ctx';
import { Icon } from '../screens/icons';
import { Empty, Failed, Loading, ScreenHead, Sheet, useLoad } from '../screens/ui';
import { whenText } from '../screens/words';
import { callButtons, formatNumber, isFinal, keypadInput, PLUS_HOLD_MS, statusWords, validNumber } from './phone';
import { callOf, Placing, type Call } from './placing';
import { currentLine } from './app-line';

export interface PhoneSettings {
  number: string | null;
  own: string | null;
  shows: 'own' | 'nupi';
  announce: boolean;
  callsVia: 'app' | 'phone' | null;
  proofPending: string | null;
}

export function phoneSettingsOf(v: unknown): PhoneSettings {
  const o = typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : {};
  const s = (x: unknown) => (typeof x === 'string' && x !== '' ? x : null);
  return {
    number: s(o.number),
    own: s(o.own),
    shows: o.shows === 'own' ? 'own' : 'nupi',
    announce: o.announce !== false,
    callsVia: o.callsVia === 'app' || o.callsVia === 'phone' ? o.callsVia : null,
    proofPending: s(o.proofPending),
  };
}

const readSettings = async () => phoneSettingsOf(await apiCall('mePhone', 'GET', {}));
const putSettings = async (json: Record<string, unknown>) => phoneSettingsOf(await apiCall('mePhone', 'PUT', {}, { json }));

const whyOf = (err: unknown): string => (err instanceof Error ? err.message : String(err));

/** Talk time of a recent call: seconds below a minute (1 at least), else rounded minutes. */
export function talkText(sec: number): string {
  if (sec < 60) return fillPlaceholders(uiText('callSeconds'), { n: String(Math.max(1, Math.round(sec))) });
  return fillPlaceholders(uiText('callMinutes'), { n: String(Math.round(sec / 60)) });
}

/** The caller ID line: whose number the other side sees. */
function CallerId({ s }: { s: PhoneSettings }) {
  const own = s.shows === 'own' && s.own;
  const n = own ? s.own : s.number;
  if (!n) return null;
  return (
    <p class="call-from" data-testid="call-from">
      {fillPlaceholders(uiText(own ? 'ownFromOwn' : 'ownFromNupi'), { number: formatNumber(n) })}
    </p>
  );
}

type Tab = 'recent' | 'contacts' | 'keypad';
const KEYS: readonly [string, string][] = [
  ['1', ''],
  ['2', 'ABC'],
  ['3', 'DEF'],
  ['4', 'GHI'],
  ['5', 'JKL'],
  ['6', 'MNO'],
  ['7', 'PQRS'],
  ['8', 'TUV'],
  ['9', 'WXYZ'],
  ['*', ''],
  ['0', '+'],
  ['#', ''],
];

function Keypad({ onCall }: { onCall(to: string): void }) {
  const [typed, setTyped] = useState('');
  const hold = useRef<ReturnType<typeof setTimeout> | null>(null);
  const held = useRef(false);
  const press = (key: string) => setTyped((t) => keypadInput(t, key));
  const typedNow = useRef(typed);
  typedNow.current = typed;
  useEffect(() => {
    // The hardware keys count while no field has the focus.
    const onKey = (e: KeyboardEvent) => {
      const a = document.activeElement;
      if (a instanceof HTMLInputElement || a instanceof HTMLTextAreaElement || e.ctrlKey || e.altKey || e.metaKey) return;
      if (/^[\d*#+]$/.test(e.key) || e.key === 'Backspace') {
        e.preventDefault();
        press(e.key);
      } else if (e.key === 'Enter' && a?.tagName !== 'BUTTON' && validNumber(typedNow.current)) {
        onCall(typedNow.current);
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onCall]);
  const down = (key: string) => {
    held.current = false;
    if (key !== '0') return;
    // Holding "0" gives "+".
    hold.current = setTimeout(() => {
      held.current = true;
      press('+');
    }, PLUS_HOLD_MS);
  };
  const up = (key: string) => {
    if (hold.current !== null) clearTimeout(hold.current);
    hold.current = null;
    if (!held.current) press(key);
  };
  return (
    <div class="call-keypad" data-testid="call-keypad">
      <output class="call-typed" data-testid="call-typed" aria-live="polite">
        {formatNumber(typed) || '\u00a0'}
      </output>
      <div class="keys" role="group" aria-label={uiText('callTabKeypad')}>
        {KEYS.map(([k, letters]) => (
          <button
            type="button"
            key={k}
            class="key"
            data-key={k}
            aria-label={letters ? `${k} ${letters}` : k}
            onPointerDown={() => down(k)}
            onPointerUp={() => up(k)}
            onPointerLeave={() => hold.current !== null && clearTimeout(hold.current)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' || e.key === ' ') {
                e.preventDefault();
                e.stopPropagation();
                press(k);
              }
            }}
          >
            <span class="key-digit">{k}</span>
            <span class="key-letters">{letters || '\u00a0'}</span>
          </button>
        ))}
      </div>
      <div class="call-keypad-row">
        <button type="button" class="btn btn-primary" data-testid="call-dial" disabled={!validNumber(typed)} onClick={() => onCall(typed)}>
          <Icon name="phone" size={16} />
          <span>{uiText('callSheetTitle')}</span>
        </button>
        <button type="button" class="icon-btn" data-testid="call-backspace" aria-label={uiText('callBackspace')} title={uiText('callBackspace')} disabled={typed === ''} onClick={() => press('Backspace')}>
          <Icon name="delete" />
        </button>
      </div>
    </div>
  );
}

function Recent({ calls, settingsRead, onCall, onMeeting }: { calls: Call[]; settingsRead: boolean; onCall(to: string, name: string | null): void; onMeeting(id: string): void }) {
  if (calls.length === 0) return <Empty icon="phone" title={uiText('callRecentNone')} />;
  return (
    <ul class="call-list" data-testid="call-recent">
      {calls.map((c) => {
        const talk = typeof c.talkSec === 'number' && c.talkSec > 0 ? talkText(c.talkSec) : isFinal(c.status) && !c.connectedAt ? uiText('callNoAnswer') : null;
        const when = whenText(typeof c.createdAt === 'string' ? c.createdAt : null);
        const meeting = typeof c.meetingId === 'string' ? c.meetingId : null;
        return (
          <li key={c.id} class="call-row">
            <button type="button" class="call-row-main" data-testid="call-recent-row" disabled={!settingsRead || !isFinal(c.status)} onClick={() => onCall(c.to, c.name)}>
              <span class="row-name">{c.name ?? formatNumber(c.to)}</span>
              <span class="row-sub">{[c.name ? formatNumber(c.to) : null, when, talk].filter(Boolean).join(' · ')}</span>
            </button>
            {meeting && (
              <button type="button" class="icon-btn" aria-label={uiText('callOpenMeeting')} title={uiText('callOpenMeeting')} onClick={() => onMeeting(meeting)}>
                <Icon name="info" />
              </button>
            )}
          </li>
        );
      })}
    </ul>
  );
}

function Contacts({ onCall }: { onCall(to: string): void }) {
  // This desktop offers no contacts: the search only offers a typed number.
  const [q, setQ] = useState('');
  const typed = q.trim();
  return (
    <div class="call-contacts">
      <label class="field">
        <span>{uiText('search')}</span>
        <input type="search" data-testid="call-search" value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
      </label>
      {validNumber(typed) ? (
        <button type="button" class="call-row-main" data-testid="call-typed-number" onClick={() => onCall(typed)}>
          <span class="row-name">{formatNumber(typed)}</span>
          <span class="row-sub">{fillPlaceholders(uiText('callTyped'), { number: formatNumber(typed) })}</span>
        </button>
      ) : (
        <Empty icon="users" title={uiText(typed ? 'callNoMatch' : 'callNoContacts')} />
      )}
    </div>
  );
}

function Footer({ ctx, s, onChange }: { ctx: ScreenCtx; s: PhoneSettings; onChange(s: PhoneSettings): void }) {
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const save = async (json: Record<string, unknown>, area: string) => {
    setError(null);
    try {
      const next = await putSettings(json);
      onChange(next);
      currentLine()?.want(next.callsVia === 'app');
    } catch (err) {
      reportFailure(area, err);
      setError(fillPlaceholders(uiText('callFailed'), { why: whyOf(err) }));
    }
  };
  return (
    <footer class="call-foot" data-testid="call-foot">
      <fieldset class="call-via">
        <legend>{uiText('callViaCap')}</legend>
        {(currentLine() ? (['phone', 'app'] as const) : (['phone'] as const)).map((v) => (
          <label key={v} class="radio">
            <input type="radio" name="call-via" value={v} checked={(s.callsVia ?? 'phone') === v} onChange={() => void save({ callsVia: v }, 'call_settings')} />
            <span>{uiText(v === 'app' ? 'callViaApp' : 'callViaPhone')}</span>
          </label>
        ))}
        <p class="row-sub">{uiText((s.callsVia ?? 'phone') === 'app' && currentLine() ? 'callViaAppSays' : 'callViaPhoneSays')}</p>
      </fieldset>
      {s.own ? (
        <fieldset class="call-via">
          <legend>{uiText('ownShowsCap')}</legend>
          {(['own', 'nupi'] as const).map((v) => (
            <label key={v} class="radio">
              <input type="radio" name="call-shows" value={v} checked={s.shows === v} onChange={() => void save({ shows: v }, 'call_settings')} />
              <span>{formatNumber((v === 'own' ? s.own : s.number) ?? '')}</span>
            </label>
          ))}
        </fieldset>
      ) : (
        <button type="button" class="btn" data-testid="own-open" onClick={() => ctx.nav.toPhone()}>
          {uiText('ownPrompt')}
        </button>
      )}
      <label class="switch-row">
        <input
          type="checkbox"
          role="switch"
          data-testid="call-announce"
          checked={s.announce}
          onChange={(e) => {
            const on = (e.target as HTMLInputElement).checked;
            // Switching it off asks first; the box keeps its state until then.
            if (on) void save({ announce: true }, 'call_settings');
            else {
              (e.target as HTMLInputElement).checked = true;
              setAsking(true);
            }
          }}
        />
        <span>{uiText('callAnnounce')}</span>
      </label>
      <CallerId s={s} />
      {error && (
        <p class="set-failed" role="alert">
          {error}
        </p>
      )}
      {asking && (
        <Sheet
          question={uiText('callDutyTitle')}
          testId="call-duty"
          cancelLabel={uiText('callDutyKeep')}
          confirm={{
            label: uiText('callDutyOff'),
            tone: 'danger',
            onConfirm: () => {
              setAsking(false);
              void save({ announce: false }, 'call_settings');
            },
          }}
          onClose={() => setAsking(false)}
        >
          <p>{uiText('callDutyLaw')}</p>
        </Sheet>
      )}
    </footer>
  );
}

export function CallSheet({ ctx }: { ctx: ScreenCtx }) {
  const calls = useLoad(async () => {
    const a = await apiCall('calls', 'GET', {});
    const list = typeof a === 'object' && a !== null && Array.isArray((a as { calls?: unknown }).calls) ? (a as { calls: unknown[] }).calls : [];
    return list.map((c) => callOf({ call: c })).filter((c): c is Call => c !== null);
  });
  const [settings, setSettings] = useState<PhoneSettings | null>(null);
  const [picked, setPicked] = useState<Tab | null>(null);
  useEffect(() => {
    readSettings().then(setSettings, (err) => reportFailure('call_settings', err));
  }, []);
  // Opens on the recent calls, or on the contacts when there are none.
  const tab: Tab = picked ?? (calls.data && calls.data.length === 0 ? 'contacts' : 'recent');
  const call = (to: string, name: string | null = null) => ctx.nav.toCall(to, name);
  return (
    <section class="screen call-sheet" data-testid="screen-calls">
      <ScreenHead title={uiText('callSheetTitle')} onBack={() => ctx.nav.back()}>
        <span class="tag" data-testid="call-beta">
          {uiText('callBeta')}
        </span>
      </ScreenHead>
      <div class="tabs" role="tablist" aria-label={uiText('callSheetTitle')}>
        {(['recent', 'contacts', 'keypad'] as const).map((t) => (
          <button type="button" role="tab" key={t} class="tab-btn" data-tab={t} aria-selected={tab === t} onClick={() => setPicked(t)}>
            {uiText(t === 'recent' ? 'callTabRecent' : t === 'contacts' ? 'callTabContacts' : 'callTabKeypad')}
          </button>
        ))}
      </div>
      <div class="call-tab" role="tabpanel">
        {tab === 'recent' &&
          (calls.loading ? (
            <Loading />
          ) : calls.error ? (
            <Failed text={fillPlaceholders(uiText('callFailed'), { why: whyOf(calls.error) })} onRetry={calls.reload} />
          ) : (
            <Recent calls={calls.data ?? []} settingsRead={settings !== null} onCall={call} onMeeting={(id) => ctx.nav.toDetail(id)} />
          ))}
        {tab === 'contacts' && <Contacts onCall={call} />}
        {tab === 'keypad' && <Keypad onCall={call} />}
      </div>
      {settings && <Footer ctx={ctx} s={settings} onChange={setSettings} />}
    </section>
  );
}

const clock = (sec: number) => `${String(Math.floor(sec / 60)).padStart(2, '0')}:${String(sec % 60).padStart(2, '0')}`;

/** The in-app controls while a call talks through the line: mute and a keypad of tones. */
function LineControls({ muted, setMuted }: { muted: boolean; setMuted(m: boolean): void }) {
  const line = currentLine();
  const [pad, setPad] = useState(false);
  const [typed, setTyped] = useState('');
  if (!line) return null;
  return (
    <div class="call-line" data-testid="call-line">
      <button
        type="button"
        class="btn"
        data-testid="call-mute"
        aria-pressed={muted}
        onClick={() => {
          line.mute(!muted);
          setMuted(!muted);
        }}
      >
        <Icon name={muted ? 'mic-off' : 'mic'} size={16} />
        <span>{uiText(muted ? 'callUnmute' : 'callMute')}</span>
      </button>
      <button type="button" class="btn" data-testid="call-pad" aria-expanded={pad} onClick={() => setPad(!pad)}>
        {uiText(pad ? 'callKeypadHide' : 'callKeypad')}
      </button>
      {pad && (
        <div class="call-keypad">
          <output class="call-typed" data-testid="call-tones">
            {typed || '\u00a0'}
          </output>
          <div class="keys" role="group" aria-label={uiText('callKeypad')}>
            {KEYS.map(([k]) => (
              <button
                type="button"
                key={k}
                class="key"
                data-key={k}
                onClick={() => {
                  line.tone(k);
                  setTyped((t) => t + k);
                }}
              >
                <span class="key-digit">{k}</span>
              </button>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

/** The call screen of one call being placed; leaving it while the call is placed hangs up. */
export function CallScreen({ ctx, to, name, answered, placingOf }: { ctx: ScreenCtx; to: string; name: string | null; answered?: string | undefined; placingOf?: (p: Placing) => void }) {
  const [call, setCall] = useState<Call | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const [round, setRound] = useState(0);
  const [settings, setSettings] = useState<PhoneSettings | null>(null);
  const [now, setNow] = useState(Date.now());
  const [muted, setMuted] = useState(false);
  const via = useRef<string | null>(null);
  const placing = useMemo(
    () =>
      new Placing({
        place: (json) => apiCall('calls', 'POST', {}, { json }),
        read: (id) => apiCall('call', 'GET', { id }),
        hangUp: (id) => apiCall('call', 'DELETE', { id }),
        report: reportFailure,
        usage: track,
        callsVia: () => via.current,
        line: currentLine(),
        onChange: (c, f) => {
          setCall(c);
          setFailed(f);
        },
      }),
    // A new round places the call again.
    [round],
  );
  useEffect(() => {
    placingOf?.(placing);
    setCall(null);
    setFailed(null);
    let gone = false;
    // A call answered on the line is followed, not placed; the sheet's settings still show its caller ID.
    if (answered !== undefined && round === 0) {
      void placing.watch(answered);
      void readSettings().then(setSettings, (err) => reportFailure('call_settings', err));
      return () => {
        gone = true;
        void placing.close();
      };
    }
    // Where the user talks decides the ring, so the settings come first; unread, the server chooses.
    void readSettings()
      .then(
        (s) => {
          via.current = s.callsVia;
          setSettings(s);
        },
        (err) => reportFailure('call_settings', err),
      )
      .then(() => {
        if (!gone) void placing.place(to, name);
      });
    return () => {
      gone = true;
      void placing.close();
    };
  }, [placing]);
  const connected = call?.status === 'connected';
  useEffect(() => {
    if (!connected) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [connected]);
  const shown = name ?? formatNumber(to);
  const words = failed !== null ? { text: 'callFailed' as const, vars: { why: failed }, hint: null } : call ? statusWords(call.status, { name: shown, app: placing.viaLine, muted, error: call.error }) : { text: 'callConnecting' as const, hint: null };
  const buttons = failed !== null ? { main: 'callClose' as const, again: true } : call ? callButtons(call.status) : null;
  const since = connected && call?.connectedAt ? Math.max(0, Math.floor((now - Date.parse(call.connectedAt)) / 1000)) : null;
  const final = failed !== null || (call !== null && isFinal(call.status));
  return (
    <section class="screen call-screen" data-testid="screen-call">
      <ScreenHead title={uiText('callSheetTitle')} onBack={() => ctx.nav.back()} />
      <div class="call-body" data-status={failed !== null ? 'failed' : (call?.status ?? 'placing')}>
        <span class="call-face" aria-hidden="true">
          {name ? name.trim().charAt(0).toUpperCase() : <Icon name="phone" size={28} />}
        </span>
        <h2 class="call-name" data-testid="call-name">
          {shown}
        </h2>
        {name && <p class="call-number">{formatNumber(to)}</p>}
        {since !== null && words.text && (
          <p class="call-clock" data-testid="call-clock">
            {clock(since)}
          </p>
        )}
        <p class="call-status" role="status" aria-live="polite" data-testid="call-status">
          {words.text ? fillPlaceholders(uiText(words.text as UiKey), words.vars ?? {}) : clock(since ?? 0)}
        </p>
        {words.hint && (
          <p class="call-hint" data-testid="call-hint">
            {fillPlaceholders(uiText(words.hint as UiKey), words.vars ?? {})}
          </p>
        )}
        {failed !== null && <p class="call-hint">{failed}</p>}
        {settings && !final && <CallerId s={settings} />}
        {call?.fellBack === 'lapsed' && <p class="call-hint">{uiText('ownLapsed')}</p>}
        {placing.fellBack && (
          <p class="call-hint" data-testid="call-fell-back">
            {uiText('callMicFellBack')}
          </p>
        )}
        {connected && placing.viaLine && <LineControls muted={muted} setMuted={setMuted} />}
        {connected && (
          <p class="call-rec" data-testid="call-rec">
            <span class="rec-dot" aria-hidden="true" />
            {uiText('callYou')} · {shown}
          </p>
        )}
        <div class="call-buttons">
          {buttons?.again && (
            <button type="button" class="btn btn-primary" data-testid="call-again" onClick={() => setRound((r) => r + 1)}>
              <Icon name="phone" size={16} />
              <span>{uiText('callAgain')}</span>
            </button>
          )}
          <button
            type="button"
            class={final ? 'btn' : 'btn btn-danger'}
            data-testid="call-main"
            disabled={!buttons}
            onClick={() => {
              if (final || !call) ctx.nav.back();
              else void placing.end();
            }}
          >
            {uiText(buttons?.main ?? 'callCancel')}
          </button>
        </div>
      </div>
    </section>
  );
}

/** The own number: a number, then the code sent to it. */
export function PhoneScreen({ ctx }: { ctx: ScreenCtx }) {
  const [s, setS] = useState<PhoneSettings | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [number, setNumber] = useState('');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [other, setOther] = useState(false);
  const load = () => {
    setLoadError(null);
    readSettings().then(setS, (err) => {
      reportFailure('call_settings', err);
      setLoadError(err);
    });
  };
  useEffect(load, []);
  const run = async (f: () => Promise<unknown>, area: string, wrong?: 'ownCodeWrong') => {
    setBusy(true);
    setError(null);
    try {
      setS(phoneSettingsOf(await f()));
      setOther(false);
      setCode('');
    } catch (err) {
      reportFailure(area, err);
      setError(wrong && err instanceof ApiError && err.status === 400 ? uiText(wrong) : `${uiText('ownProofFailed')} ${whyOf(err)}`);
    } finally {
      setBusy(false);
    }
  };
  const send = (n: string) => run(() => apiCall('mePhoneProof', 'POST', {}, { json: { number: n } }), 'own_proof');
  const digits = code.replace(/\s/g, '');
  const codeOk = /^\d{4,8}$/.test(digits);
  const pending = s?.proofPending && !other ? s.proofPending : null;
  return (
    <section class="screen phone-screen" data-testid="screen-phone">
      <ScreenHead title={uiText('ownTitle')} onBack={() => ctx.nav.back()} />
      {!s && !loadError && <Loading />}
      {loadError !== null && <Failed text={fillPlaceholders(uiText('callFailed'), { why: whyOf(loadError) })} onRetry={load} />}
      {s && (
        <div class="phone-body">
          {s.own && !pending && !other ? (
            <>
              <p data-testid="own-number">{fillPlaceholders(uiText('ownFromOwn'), { number: formatNumber(s.own) })}</p>
              <button type="button" class="btn" data-testid="own-other" onClick={() => setOther(true)}>
                {uiText('ownOther')}
              </button>
            </>
          ) : pending ? (
            <form
              class="phone-form"
              onSubmit={(e) => {
                e.preventDefault();
                if (codeOk) void run(() => apiCall('mePhoneProofCode', 'POST', {}, { json: { code: digits } }), 'own_proof_code', 'ownCodeWrong');
              }}
            >
              <label class="field">
                <span>{fillPlaceholders(uiText('ownCodeSent'), { number: formatNumber(pending) })}</span>
                <input class="code-input" inputMode="numeric" autoComplete="one-time-code" maxLength={10} data-testid="own-code" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
              </label>
              <div class="phone-actions">
                <button type="submit" class="btn btn-primary" data-testid="own-code-send" disabled={!codeOk || busy}>
                  {uiText('ownConfirm')}
                </button>
                <button type="button" class="btn" data-testid="own-resend" disabled={busy} onClick={() => void send(pending)}>
                  {uiText('ownResend')}
                </button>
                <button type="button" class="btn" data-testid="own-other" disabled={busy} onClick={() => setOther(true)}>
                  {uiText('ownOther')}
                </button>
              </div>
            </form>
          ) : (
            <form
              class="phone-form"
              onSubmit={(e) => {
                e.preventDefault();
                if (validNumber(number.trim())) void send(number.trim());
              }}
            >
              <label class="field">
                <span>{uiText('ownAsk')}</span>
                <input type="tel" autoComplete="tel" maxLength={24} data-testid="own-number-field" value={number} onInput={(e) => setNumber((e.target as HTMLInputElement).value)} />
              </label>
              <div class="phone-actions">
                <button type="submit" class="btn btn-primary" data-testid="own-send" disabled={!validNumber(number.trim()) || busy}>
                  {uiText('ownSend')}
                </button>
              </div>
            </form>
          )}
          {error && (
            <p class="set-failed" role="alert" data-testid="own-error">
              {error}
            </p>
          )}
        </div>
      )}
    </section>
  );
}
