// The settings screen: its places in groups on the side, a search over
// them, and the chosen place's rows. In the overlay on a wide window.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { leaveLeftAccount, onAccountsChanged, type SwitchFailure } from '../../core/accounts';
import { isUnsent } from '../../core/api';
import { page } from '../../core/page-links';
import { apiCall } from '../../core/paths';
import { onProfileChanged, onTeamChanged, profile } from '../../core/profile';
import { reminderSetting, recordingLimitSetting, type Reminder, type RecordingLimit } from '../../core/settings';

const LIMITS: readonly RecordingLimit[] = [2, 4, 8, 12];
import { sessionUser } from '../../core/session';
import { languageCodes, languageName, setUiLanguage, uiLanguage, uiText, type UiKey } from '../../i18n/index';
import { fillPlaceholders } from '../../i18n/text';
import { setThemeChoice, themeChoice, type ThemeChoice } from '../../theme/index';
import type { ScreenCtx } from './ctx';
import { Icon, type IconName } from './icons';
import { visiblePlaces, type Place } from './places';
import { SWITCH_WHY } from './account-switch';
import { EMPTY_STATE, openAccountFacts, profileFacts, settingsLoader, teamFacts, type SettingsState } from './settings-state';
import { SignInMethods } from './signin-methods';
import { DictationPlace } from '../dictation/place';
import { Row, ScreenHead, Section } from './ui';

/** In an account the user left: the way back to the sign-in's own. */
function LeftAccount({ ctx }: { ctx: ScreenCtx }) {
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const back = async () => {
    setBusy(true);
    let why: SwitchFailure = 'refused';
    try {
      const out = await leaveLeftAccount({ failed: (w) => (why = w) });
      if (out === 'failed') setFailed(fillPlaceholders(uiText('accountSwitchFailed'), { name: uiText('accountPersonal'), why: uiText(SWITCH_WHY[why]) }));
      // Mounting the list leaves the overlay too.
      else if (out === 'switched') ctx.nav.toList();
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="left-account" role="region" aria-label={uiText('accountLeftTitle')} data-testid="left-account">
      <p class="left-title">{uiText('accountLeftTitle')}</p>
      <p class="left-hint">{uiText('accountLeftHint')}</p>
      <button type="button" class="btn btn-primary" data-testid="left-back" disabled={busy} onClick={() => void back()}>
        {uiText('accountBackHome')}
      </button>
      <Failure text={failed} />
    </div>
  );
}

const GLYPHS: Record<Place, IconName> = {
  app: 'monitor',
  team: 'users',
  spaces: 'folder',
  labels: 'tag',
  signin: 'key-round',
  devices: 'monitor-smartphone',
  apikeys: 'lock',
  calendar: 'calendar',
  teams: 'list-checks',
  eight: 'phone',
  reminders: 'bell',
  recording: 'mic',
  dictation: 'audio-lines',
  shared: 'link',
  privacy: 'shield',
  about: 'info',
};

/**
 * Saves a setting; a failure shows "settingsFailed" and is told as
 * "setting_unsent" (it never reached the server) or reported as "setting".
 */
export async function saveSetting(setting: string, run: () => Promise<unknown>, failed: (text: string | null) => void): Promise<boolean> {
  try {
    await run();
    failed(null);
    return true;
  } catch (err) {
    if (isUnsent(err)) page().usage('setting_unsent', { setting });
    else page().report('setting', err, { setting });
    failed(uiText('settingsFailed'));
    return false;
  }
}

function Select<T extends string | number>({ label, value, options, onChange, testId }: { label: string; value: T; options: readonly { value: T; label: string }[]; onChange(v: T): void; testId?: string }) {
  return (
    <label class="set-row">
      <span class="row-text">
        <span class="row-name">{label}</span>
      </span>
      <select
        class="select"
        data-testid={testId}
        value={String(value)}
        onChange={(e) => {
          const raw = (e.target as HTMLSelectElement).value;
          const found = options.find((o) => String(o.value) === raw);
          if (found) onChange(found.value);
        }}
      >
        {options.map((o) => (
          <option key={String(o.value)} value={String(o.value)}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  );
}

function Failure({ text }: { text: string | null }) {
  return text ? (
    <p class="set-failed" role="alert" data-testid="setting-failed">
      {text}
    </p>
  ) : null;
}

function AppPlace({ ctx }: { ctx: ScreenCtx }) {
  const [theme, setTheme] = useState<ThemeChoice>(themeChoice());
  const [lang, setLang] = useState<string>(uiLanguage);
  return (
    <Section icon="monitor" title={uiText('settingsApp')}>
      <Select
        label={uiText('appearance')}
        value={theme}
        testId="theme"
        options={[
          { value: 'system', label: uiText('appearanceSystem') },
          { value: 'light', label: uiText('appearanceLight') },
          { value: 'dark', label: uiText('appearanceDark') },
        ]}
        onChange={(v) => {
          setThemeChoice(v);
          setTheme(v);
        }}
      />
      <Select
        label={uiText('language')}
        value={lang}
        testId="language"
        options={languageCodes.map((c) => ({ value: c, label: languageName(c) }))}
        onChange={(v) => {
          setUiLanguage(v);
          setLang(v);
          ctx.nav.toProfile({ place: 'app' });
        }}
      />
    </Section>
  );
}

function RemindersPlace() {
  const [r, setR] = useState<Reminder>(reminderSetting.get());
  const [failed, setFailed] = useState<string | null>(null);
  const change = (next: Reminder) => {
    const was = r;
    setR(next);
    void saveSetting('reminder', () => apiCall('meReminder', 'PUT', {}, { json: next }), setFailed).then((ok) => {
      if (ok) reminderSetting.set(next);
      else setR(was);
    });
  };
  return (
    <Section icon="bell" title={uiText('reminderGroup')}>
      <Select
        label={uiText('reminderHow')}
        value={r.how}
        testId="reminder-how"
        options={[
          { value: 'off', label: uiText('reminderOff') },
          { value: 'card', label: uiText('reminderCard') },
          { value: 'alarm', label: uiText('reminderAlarm') },
        ]}
        onChange={(how) => change({ ...r, how })}
      />
      <Select
        label={uiText('reminderLead')}
        value={r.leadMin}
        options={[0, 1, 5].map((n) => ({ value: n as 0 | 1 | 5, label: n === 0 ? uiText('reminderAtStart') : `${n} min` }))}
        onChange={(leadMin) => change({ ...r, leadMin })}
      />
      <Failure text={failed} />
    </Section>
  );
}

function RecordingPlace() {
  const [h, setH] = useState<RecordingLimit>(recordingLimitSetting.get());
  const [failed, setFailed] = useState<string | null>(null);
  return (
    <Section icon="mic" title={uiText('recordingPlace')}>
      <Select
        label={uiText('recordingLimit')}
        value={h}
        testId="recording-limit"
        options={LIMITS.map((n) => ({ value: n, label: `${n} h` }))}
        onChange={(hours) => {
          const was = h;
          setH(hours);
          void saveSetting('recordingLimit', () => apiCall('meRecordingLimit', 'PUT', {}, { json: { hours } }), setFailed).then((ok) => {
            if (ok) recordingLimitSetting.set(hours);
            else setH(was);
          });
        }}
      />
      <Failure text={failed} />
    </Section>
  );
}

const count = (n: number | null): string => (n === null ? '…' : String(n));

function PlaceBody({ place, ctx, state }: { place: Place; ctx: ScreenCtx; state: SettingsState }) {
  const p = profile() ?? {};
  switch (place) {
    case 'app':
      return <AppPlace ctx={ctx} />;
    case 'team': {
      const t = teamFacts();
      const members = Array.isArray((p.team as { members?: unknown } | null)?.members) ? ((p.team as { members: unknown[] }).members.length) : null;
      return (
        <Section icon="users" title={uiText('tmMembers')}>
          <Row name={uiText('teamState')} value={t.known ? (t.has ? uiText('teamYes') : uiText('teamNone')) : '…'} />
          {members !== null && <Row name={uiText('tmMembers')} value={String(members)} />}
        </Section>
      );
    }
    case 'spaces':
      return (
        <Section icon="folder" title={uiText('wsmPlace')}>
          {(Array.isArray(p.workspaces) ? (p.workspaces as { name?: unknown }[]) : []).map((w, i) => (
            <Row key={i} name={typeof w.name === 'string' ? w.name : '—'} />
          ))}
        </Section>
      );
    case 'labels':
      return (
        <Section icon="tag" title={uiText('lblPlace')}>
          <Row name={uiText('labelsHint')} />
        </Section>
      );
    case 'signin':
      return <SignInMethods />;
    case 'devices':
      return (
        <Section icon="monitor-smartphone" title={uiText('devices')}>
          <Row name={uiText('devicesSignedIn')} value={count(state.devices)} />
        </Section>
      );
    case 'apikeys':
      return (
        <Section icon="lock" title={uiText('akPlace')}>
          <Row name={uiText('apiKeysCount')} value={count(state.apiKeys)} />
        </Section>
      );
    case 'calendar':
      return (
        <Section icon="calendar" title={uiText('calendars')}>
          {state.calendars === null && <Row name={uiText('loading')} />}
          {state.calendars?.length === 0 && <Row name={uiText('noCalendars')} />}
          {state.calendars?.map((c) => <Row key={c.id} name={c.provider === 'google' ? 'Google' : c.provider === 'microsoft' ? 'Microsoft' : c.provider} sub={c.email} />)}
        </Section>
      );
    case 'teams':
      return (
        <Section icon="list-checks" title={uiText('tfPlace')}>
          <Row name={uiText('teamsHint')} />
        </Section>
      );
    case 'eight':
      return (
        <Section icon="phone" title={uiText('e8Place')}>
          <Row name={uiText('e8Company')} value={typeof p.eight === 'string' ? p.eight : null} />
        </Section>
      );
    case 'reminders':
      return <RemindersPlace />;
    case 'recording':
      return <RecordingPlace />;
    case 'dictation':
      return <DictationPlace />;
    case 'shared':
      return (
        <Section icon="link" title={uiText('sharedLinks')}>
          <Row name={uiText('sharedLinksCount')} value={count(state.links)} />
        </Section>
      );
    case 'privacy':
      return (
        <Section icon="shield" title={uiText('settingsPrivacy')}>
          <Row name={uiText('privacyHint')} />
        </Section>
      );
    case 'about':
      return (
        <Section icon="info" title={uiText('about')}>
          <Row name={uiText('appName')} value={ctx.build} />
          <Row name={uiText('language')} value={languageName(uiLanguage)} />
          <Row name={uiText('signedInAs')} value={sessionUser()?.email ?? sessionUser()?.name ?? null} />
        </Section>
      );
  }
}

export function SettingsScreen({ ctx, place, inOverlay }: { ctx: ScreenCtx; place: Place | null; inOverlay: boolean }) {
  const [state, setState] = useState<SettingsState>(EMPTY_STATE);
  const [query, setQuery] = useState('');
  const [tick, setTick] = useState(0);
  useEffect(() => {
    void settingsLoader.open((patch) => {
      setState((s) => ({ ...s, ...patch }));
      setTick((n) => n + 1);
    });
    return () => settingsLoader.close();
  }, []);
  // The places follow the accounts list, the profile and the team state.
  useEffect(() => {
    const again = () => setTick((n) => n + 1);
    const offs = [onAccountsChanged(again), onProfileChanged(again), onTeamChanged(again)];
    return () => offs.forEach((off) => off());
  }, []);
  const account = useMemo(openAccountFacts, [tick]);
  const places = useMemo(() => {
    const f = teamFacts();
    return visiblePlaces({ hostsDictation: ctx.hostsDictation, teamKnown: f.known, hasTeam: f.has, ownsTeam: f.owns, ...profileFacts() });
  }, [tick]);
  const [chosen, setChosen] = useState<Place>(place ?? 'app');
  const q = query.trim().toLocaleLowerCase();
  const listed = q === '' ? places : places.filter((p) => uiText(p.label).toLocaleLowerCase().includes(q));
  let group: UiKey | null = null;
  const close = () => (inOverlay ? ctx.nav.closeOverlay() : ctx.nav.back());
  return (
    <section class={inOverlay ? 'screen settings in-overlay' : 'screen settings'} data-testid="screen-settings">
      <ScreenHead title={uiText('settingsTitle')} onBack={inOverlay ? undefined : close}>
        {inOverlay && (
          <button type="button" class="icon-btn" aria-label={uiText('close')} title={uiText('close')} data-testid="settings-close" onClick={close}>
            <Icon name="x" />
          </button>
        )}
      </ScreenHead>
      <div class="settings-body">
        <nav class="settings-places" aria-label={uiText('settingsTitle')}>
          <label class="search-field">
            <Icon name="search" size={16} />
            <input type="search" data-settings-search value={query} placeholder={uiText('searchSettings')} aria-label={uiText('searchSettings')} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
          </label>
          <ul>
            {listed.map((p) => {
              const head = p.group !== group ? p.group : null;
              group = p.group;
              return (
                <li key={p.place}>
                  {head && <h3 class="places-group">{uiText(head)}</h3>}
                  <button type="button" class="set-place" data-place={p.place} aria-current={chosen === p.place ? 'true' : undefined} onClick={() => setChosen(p.place)}>
                    <Icon name={GLYPHS[p.place]} size={16} />
                    <span>{uiText(p.label)}</span>
                  </button>
                </li>
              );
            })}
          </ul>
        </nav>
        <div class="settings-content" data-testid={`place-${chosen}`}>
          {account.left && account.home && <LeftAccount ctx={ctx} />}
          <PlaceBody place={chosen} ctx={ctx} state={state} />
        </div>
      </div>
    </section>
  );
}
