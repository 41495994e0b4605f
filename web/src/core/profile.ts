// The signed-in account's profile (GET "/v1/me"), cached per user so a
// restart shows the right screens at once, refreshed, and measured for how
// often the remembered answer was wrong. The team state rides along.
import { apiRequest, isUnsent } from './api';
import { correctAccount } from './accounts';
import { report } from './reports';
import { currentToken, onSessionSwitched, registerSessionCache, sessionUserId } from './session';
import { readJson, writeJson } from './storage';
import { track } from './usage';

export type Profile = Record<string, unknown>;

const LEFT_OUT = ['user', 'device', 'support', 'splitRecorder'];
const LOCAL_SETTINGS = ['callsButton', 'tickSound'] as const;
type LocalSetting = (typeof LOCAL_SETTINGS)[number];
const MAX_CORRECTED = 40;

let current: Profile | null = null;
let remembered: { user: string; me: Profile; ageH: number } | null = null;
let loadedFor: string | null = null;
let checkedOnce = false;
const loadedAt = Date.now();
const listeners = new Set<(p: Profile | null) => void>();
const changes: Record<LocalSetting, number> = { callsButton: 0, tickSound: 0 };

registerSessionCache('profile', () => resetProfile());
onSessionSwitched(() => loadCachedProfile());

function plainObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function cache(): Record<string, { at: number; me: Profile }> {
  const v = readJson('nupi.me');
  return plainObject(v) ? (v as Record<string, { at: number; me: Profile }>) : {};
}

function stripped(answer: Profile): Profile {
  const out: Profile = {};
  for (const [k, v] of Object.entries(answer)) if (!LEFT_OUT.includes(k)) out[k] = v;
  return out;
}

function tell(): void {
  for (const f of [...listeners]) {
    try {
      f(current);
    } catch (err) {
      report('profile_listener', err);
    }
  }
}

export function profile(): Profile | null {
  return current;
}

export function onProfileChanged(f: (p: Profile | null) => void): () => void {
  listeners.add(f);
  return () => listeners.delete(f);
}

/** Notes a local change of a setting the profile also carries. */
export function noteLocalSetting(name: LocalSetting, value: boolean): void {
  changes[name]++;
  changeProfile({ [name]: value });
}

/** Applies the cached answer of the signed-in user, once per session and user. */
export function loadCachedProfile(): void {
  const id = sessionUserId();
  if (!id || loadedFor === `${currentToken()}|${id}`) return;
  loadedFor = `${currentToken()}|${id}`;
  const entry = cache()[id];
  if (!entry || !plainObject(entry.me)) return;
  current = { ...entry.me };
  remembered = { user: id, me: entry.me, ageH: typeof entry.at === 'number' ? (Date.now() - entry.at) / 3_600_000 : 0 };
  if (plainObject(entry.me.team)) setTeam({ team: entry.me.team, invitation: entry.me.invitation }, id);
  tell();
}

/** Dotted paths of the fields that differ, down to three levels. */
export function differingFields(a: unknown, b: unknown, prefix = '', depth = 1): string[] {
  if (!plainObject(a) || !plainObject(b) || depth > 3) {
    return JSON.stringify(a) === JSON.stringify(b) ? [] : [prefix];
  }
  const out: string[] = [];
  for (const k of new Set([...Object.keys(a), ...Object.keys(b)])) {
    out.push(...differingFields(a[k], b[k], prefix ? `${prefix}.${k}` : k, depth + 1));
  }
  return out;
}

function storeCache(userId: string, me: Profile): boolean {
  const all = cache();
  const before = all[userId]?.me;
  all[userId] = { at: Date.now(), me };
  writeJson('nupi.me', all);
  return JSON.stringify(before) !== JSON.stringify(me);
}

let refreshing: Promise<void> | null = null;
let refreshAgain = false;

async function refreshOnce(fetchMe: () => Promise<unknown>): Promise<void> {
  const token = currentToken();
  const userId = sessionUserId();
  if (!token || !userId) return;
  const seen = { ...changes };
  let answer: unknown;
  try {
    answer = await fetchMe();
    if (!plainObject(answer)) throw new Error('the profile answer is not an object');
  } catch (err) {
    if (currentToken() === token && !checkedOnce) {
      checkedOnce = true;
      track('me_answer_checked', { remembered: remembered ? 1 : 0, ok: false, ms: Date.now() - loadedAt, age_h: remembered?.ageH ?? null, wrong: 0 });
    }
    void err;
    return;
  }
  if (currentToken() !== token || sessionUserId() !== userId) return;
  const named = answer.user;
  // The account named by the server comes first: the fields are its own.
  if (plainObject(named) && typeof named.id === 'string' && named.id !== userId) {
    if (!correctAccount(token, named)) return;
  }
  const owner = sessionUserId()!;
  const me = stripped(answer);
  if (remembered && remembered.user === userId) {
    const compared: Profile = { ...remembered.me };
    for (const k of LOCAL_SETTINGS) if (!(k in me)) delete compared[k];
    const wrong = differingFields(compared, me);
    track('me_answer_checked', { remembered: 1, ok: true, ms: Date.now() - loadedAt, age_h: remembered.ageH, wrong: wrong.length });
    for (const field of wrong.slice(0, MAX_CORRECTED)) track('me_answer_corrected', { field, ms: Date.now() - loadedAt, age_h: remembered.ageH });
    remembered = null;
  }
  // A setting switched here while the question was out keeps the local value.
  for (const k of LOCAL_SETTINGS) if (changes[k] !== seen[k] && current && k in current) me[k] = current[k];
  current = me;
  if (storeCache(owner, me)) tell();
}

/** One refresh at a time; a call during one makes it run once more. */
export function refreshProfile(fetchMe: () => Promise<unknown> = () => apiRequest('/v1/me')): Promise<void> {
  if (refreshing) {
    refreshAgain = true;
    return refreshing;
  }
  const token = currentToken();
  refreshing = (async () => {
    try {
      do {
        refreshAgain = false;
        await refreshOnce(fetchMe);
      } while (refreshAgain && currentToken() === token);
    } finally {
      refreshing = null;
    }
  })();
  return refreshing;
}

/** Merges fields into the profile and its cache (a setting changed through its own path). */
export function changeProfile(fields: Profile): void {
  const id = sessionUserId();
  if (!id) return;
  current = { ...(current ?? {}), ...fields };
  storeCache(id, current);
  tell();
}

export function resetProfile(): void {
  current = null;
  remembered = null;
  loadedFor = null;
  refreshAgain = false;
  team = null;
  tell();
}

// ---- team state -------------------------------------------------------------

export interface TeamState {
  team: unknown;
  invitation?: unknown;
}

let team: (TeamState & { user: string }) | null = null;
let teamRunning: Promise<void> | null = null;
const teamListeners = new Set<(t: TeamState | null) => void>();

function setTeam(t: TeamState, userId: string): void {
  team = { ...t, user: userId };
  for (const f of [...teamListeners]) {
    try {
      f(t);
    } catch (err) {
      report('team_listener', err);
    }
  }
}

export function teamState(): TeamState | null {
  return team && team.user === sessionUserId() ? { team: team.team, invitation: team.invitation } : null;
}

export function onTeamChanged(f: (t: TeamState | null) => void): () => void {
  teamListeners.add(f);
  return () => teamListeners.delete(f);
}

/** Single flight; an answer for a session that changed meanwhile is dropped. */
export function refreshTeam(fetchMe: () => Promise<unknown> = () => apiRequest('/v1/me')): Promise<void> {
  if (teamRunning) return teamRunning;
  const token = currentToken();
  const userId = sessionUserId();
  if (!token || !userId) return Promise.resolve();
  teamRunning = (async () => {
    try {
      const answer = await fetchMe();
      if (currentToken() !== token || !plainObject(answer)) return;
      setTeam({ team: answer.team ?? null, invitation: answer.invitation }, userId);
    } catch (err) {
      if (!isUnsent(err)) report('team', err);
    } finally {
      teamRunning = null;
    }
  })();
  return teamRunning;
}

/** Refreshes the team whenever the page becomes visible or gets focus. */
export function watchTeam(): () => void {
  if (typeof addEventListener !== 'function') return () => {};
  const again = (): void => {
    if (typeof document === 'undefined' || document.visibilityState !== 'hidden') void refreshTeam();
  };
  addEventListener('focus', again);
  document.addEventListener('visibilitychange', again);
  return () => {
    removeEventListener('focus', again);
    document.removeEventListener('visibilitychange', again);
  };
}

/** For tests. */
export function resetProfileModule(): void {
  resetProfile();
  checkedOnce = false;
  listeners.clear();
  teamListeners.clear();
  changes.callsButton = 0;
  changes.tickSound = 0;
}
