// The accounts of the sign-in: the list the server gives, switching between
// them, opening a notification in the account it belongs to, and following
// a merge the server made of the signed-in account.
import { apiRequest, isUnsent, networkKind, serialLane } from './api';
import { merges, mergedInto, moveOwners, ownerOf, recordMerge, recordOwner } from './account-keys';
import { report } from './reports';
import {
  currentToken,
  isStored,
  isUnverified,
  registerSessionCache,
  replaceSessionUser,
  sessionUser,
  sessionUserId,
  switchSession,
  type SessionUser,
} from './session';
import { reidentify, track } from './usage';

export interface AccountEntry {
  id: string;
  kind?: string;
  current?: boolean;
  left?: boolean;
  [field: string]: unknown;
}

export interface AccountsList {
  accounts: AccountEntry[];
  signin?: { id?: string };
}

let list: { user: string; value: AccountsList } | null = null;
let running: Promise<void> | null = null;
let again = false;
const listeners = new Set<(list: AccountsList | null) => void>();
const mergeMovers = new Set<(from: string, to: string) => number>();
let recording: { meetingId: string } | null = null;
let waitingUploads: (account: string) => number = () => 0;

registerSessionCache('accounts', () => {
  list = null;
});

/** The meeting being recorded now (set by the recording flow), or null. */
export function setRecordingMeeting(meetingId: string | null): void {
  recording = meetingId ? { meetingId } : null;
}

/** Upload entries of an account still waiting (the upload queue answers). */
export function connectAccounts(parts: { waitingUploads?: (account: string) => number }): void {
  if (parts.waitingUploads) waitingUploads = parts.waitingUploads;
}

/**
 * Owners of other data (notes drafts, the upload queue) move theirs when an
 * account was merged; the answer counts the moved upload entries.
 */
export function onAccountMerged(mover: (from: string, to: string) => number): () => void {
  mergeMovers.add(mover);
  return () => mergeMovers.delete(mover);
}

// ---- accounts list --------------------------------------------------------------

export function accountsList(): AccountsList | null {
  const id = sessionUserId();
  return list && id && list.user === id ? list.value : null;
}

export function accountIds(): string[] | null {
  return accountsList()?.accounts.map((a) => a.id) ?? null;
}

export function onAccountsChanged(f: (list: AccountsList | null) => void): () => void {
  listeners.add(f);
  return () => listeners.delete(f);
}

function isList(v: unknown): v is AccountsList {
  return (
    v !== null &&
    typeof v === 'object' &&
    Array.isArray((v as { accounts?: unknown }).accounts) &&
    (v as { accounts: unknown[] }).accounts.every((a) => a !== null && typeof a === 'object' && typeof (a as { id?: unknown }).id === 'string')
  );
}

function keepList(forUser: string, value: unknown): void {
  if (sessionUserId() !== forUser || !isList(value)) return;
  const signin = (value as { signin?: unknown }).signin;
  list = {
    user: forUser,
    value: { accounts: value.accounts, ...(signin && typeof signin === 'object' ? { signin: signin as { id?: string } } : {}) },
  };
  for (const f of [...listeners]) {
    try {
      f(list.value);
    } catch (err) {
      report('accounts_watcher', err);
    }
  }
}

async function fetchList(): Promise<void> {
  const forUser = sessionUserId();
  if (!forUser) return;
  try {
    keepList(forUser, await apiRequest('/v1/accounts'));
  } catch (err) {
    if (isUnsent(err)) {
      const reason = err instanceof Error ? err.message : String(err);
      track('accounts_unsent', { reason: reason.slice(0, 200), net_kind: networkKind(err) });
    } else report('accounts_list', err);
  }
}

/** One request at a time; a forced refresh while one runs asks once more after it. */
export function refreshAccounts(force = false): Promise<void> {
  if (running) {
    if (force) again = true;
    return running;
  }
  running = (async () => {
    try {
      do {
        again = false;
        await fetchList();
      } while (again);
    } finally {
      running = null;
    }
  })();
  return running;
}

// ---- switch -------------------------------------------------------------------

export type SwitchOutcome = 'same' | 'switched' | 'failed';

/** Why a switch failed, for the screen that asked; the reports stay as they are. */
export type SwitchFailure = 'recording' | 'unsent' | 'refused' | 'moved' | 'answer' | 'session';

export interface SwitchOptions {
  still?: () => boolean;
  launch?: boolean;
  notice?: boolean;
  failed?: (why: SwitchFailure) => void;
}

function protectRecording(): boolean {
  if (!recording) return true;
  const me = sessionUserId();
  const owner = ownerOf(recording.meetingId) ?? me;
  if (owner && recordOwner(recording.meetingId, owner)) return true;
  report('account_switch', new Error("storage would not keep the running meeting's account"));
  return false;
}

interface SwitchAnswer {
  token?: unknown;
  user?: unknown;
}

const isUser = (v: unknown): v is SessionUser =>
  v !== null && typeof v === 'object' && typeof (v as { id?: unknown }).id === 'string';

export async function switchAccount(account: string, opts: SwitchOptions = {}): Promise<SwitchOutcome> {
  const me = sessionUser();
  const token = currentToken();
  if (!me || !token || account === me.id) return 'same';
  const fail = (why: SwitchFailure): SwitchOutcome => {
    opts.failed?.(why);
    return 'failed';
  };
  if (!protectRecording()) return fail('recording');
  let answer: SwitchAnswer;
  try {
    answer = await apiRequest<SwitchAnswer>('/v1/accounts/switch', { method: 'POST', body: JSON.stringify({ account }) }, 'json', token);
  } catch (err) {
    report('account_switch', err, { accounts: accountsList()?.accounts.length ?? 0 });
    return fail(isUnsent(err) ? 'unsent' : 'refused');
  }
  if (sessionUserId() !== me.id || currentToken() !== token) return fail('moved');
  if (opts.still && !opts.still()) return fail('moved');
  if (!protectRecording()) return fail('recording');
  if (typeof answer.token !== 'string' || answer.token === '') {
    if (isUser(answer.user) && answer.user.id !== me.id) {
      correctAccount(token, answer.user);
      return 'same';
    }
    report('account_switch', new Error('the switch answered without a token'));
    return fail('answer');
  }
  if (!isUser(answer.user) || !switchSession({ token: answer.token, user: answer.user })) {
    report('account_switch', new Error('this device would not keep the new session'));
    return fail('session');
  }
  const by = opts.launch ? 'launch' : opts.notice ? 'notice' : undefined;
  const newUser = answer.user.id;
  await serialLane('accounts_opened', by, async (b) => {
    try {
      const opened = await apiRequest('/v1/accounts/opened', { method: 'POST', body: JSON.stringify(b ? { by: b } : {}) });
      keepList(newUser, opened);
    } catch (err) {
      report('account_opened', err);
    }
  });
  const waiting = waitingUploads(me.id);
  if (recording || waiting > 0) track('account_switched_holding', { recording: recording ? 1 : 0, waiting });
  return 'switched';
}

/** After a refresh: leaves an account the user left for the sign-in's own. */
export async function leaveLeftAccount(opts: Pick<SwitchOptions, 'failed'> = {}): Promise<SwitchOutcome> {
  await refreshAccounts(true);
  const l = accountsList();
  const me = sessionUserId();
  const current = l?.accounts.find((a) => a.id === me);
  const home = l?.signin?.id;
  if (!current?.left || !home || home === me) return 'same';
  return switchAccount(home, opts);
}

/** Opens a meeting or conversation in the account it belongs to. */
export async function openFromNotification(id: string, kind: 'meeting' | 'ask', then: (id: string) => void): Promise<void> {
  let owner: string | null = null;
  try {
    const seg = kind === 'ask' ? 'for-ask' : 'for';
    const found = await apiRequest<{ account?: unknown }>(`/v1/accounts/${seg}/${encodeURIComponent(id)}`);
    owner = typeof found.account === 'string' && found.account !== '' ? found.account : null;
  } catch (err) {
    report('notification_account', err);
  }
  if (owner && owner !== sessionUserId()) {
    const outcome = await switchAccount(owner, { notice: true });
    if (outcome !== 'same') track('notification_switched', { switched: outcome === 'switched' ? 1 : 0 });
  }
  then(id);
}

// ---- correction -------------------------------------------------------------------

let toldCorrection = false;

/** Moves the session to the user the server named for the current token. */
export function correctAccount(token: string, named: unknown): boolean {
  if (token !== currentToken() || !isUser(named)) return false;
  const me = sessionUser();
  if (!me || named.id === me.id) return false;
  if (isUnverified() || !isStored()) return false;
  if (!recordMerge(me.id, named.id) || !replaceSessionUser(named)) {
    if (!toldCorrection) {
      toldCorrection = true;
      report('account_corrected', new Error('this device would not keep the corrected session'));
    }
    return false;
  }
  let queued = 0;
  for (const from of Object.keys(merges())) {
    const to = mergedInto(from);
    if (to === from) continue;
    moveOwners(from, to);
    for (const mover of [...mergeMovers]) {
      try {
        queued += mover(from, to) || 0;
      } catch (err) {
        report('account_corrected', err);
      }
    }
  }
  reidentify(named.id);
  track('account_corrected', { from_account: me.id, queued });
  void refreshAccounts(true);
  return true;
}

/** For tests. */
export function resetAccounts(): void {
  list = null;
  running = null;
  again = false;
  listeners.clear();
  mergeMovers.clear();
  recording = null;
  waitingUploads = () => 0;
  toldCorrection = false;
}

