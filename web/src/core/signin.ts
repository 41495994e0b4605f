// Sign-in as state and actions for the screens: provider attempts, the
// error-text mapping, the e-mail and join code lanes, sign-in links, and
// the account's sign-in methods (identities).
import { apiRequest, ApiError, networkKind } from './api';
import { platform } from './platform';
import { postDiag, report } from './reports';
import { adoptSessionNow, sessionToken, sessionUserId, type Session } from './session';
import { readJson, removeKey, writeJson } from './storage';
import { isSuperseded, runTrip, signInTrip, deviceName, type SignInResult } from './trips';
import { uiLanguage } from '../i18n/index';
import { track } from './usage';

export const PROVIDER_NAMES: Record<string, string> = { apple: 'Apple', google: 'Google', microsoft: 'Microsoft', email: 'Email' };
export const providerName = (p: string): string => PROVIDER_NAMES[p] ?? p;

// ---- error texts -----------------------------------------------------------------

export interface SignInMessage {
  /** UI string key, or null when the text is shown as it is. */
  key: string | null;
  /** Provider names the message takes. */
  args: string[];
  /** A second line: the details after "|", or the text itself. */
  detail: string | null;
  /** The text as it is, for texts without a code. */
  text: string;
}

const CODE = /^[a-z][a-z0-9_-]*(:[a-z]+)?$/;

export function signInMessage(text: string, lane: 'signin' | 'calendar' | 'link' = 'signin'): SignInMessage {
  const bar = text.indexOf('|');
  const code = bar >= 0 ? text.slice(0, bar) : text;
  const detail = bar >= 0 ? text.slice(bar + 1) : null;
  const cal = lane === 'calendar';
  const fixed: Record<string, string> = {
    'sheet-failed': cal ? 'calendarSheetFailed' : 'signInSheetFailed',
    'web-auth': cal ? 'calendarSheetFailed' : 'signInSheetFailed',
    'sheet-interrupted': cal ? 'calendarSheetInterrupted' : 'signInSheetInterrupted',
    'sheet-died': cal ? 'calendarSheetDied' : 'signInSheetDied',
    'page-failed': 'signInPageFailed',
    'no-browser': 'signInNoBrowser',
    'net-blocked': 'netBlocked',
    'too-old': 'signInTooOld',
    'stale-return': 'signInStaleReturn',
    'bad-url': 'signInFailed',
    'no-auth-code': 'signInFailed',
    'no-access-token': 'signInFailed',
    'no-identity': 'signInFailed',
  };
  const mk = (key: string | null, args: string[] = [], d: string | null = detail): SignInMessage => ({ key, args, detail: d, text });
  if (Object.hasOwn(fixed, code)) return mk(fixed[code]!);
  const colon = /^(declined|account_exists|account_unreachable):([a-z]+)$/.exec(code);
  if (colon) {
    const provider = colon[2]!;
    const name = providerName(provider);
    const others = ['apple', 'google', 'microsoft'].filter((p) => p !== provider).map(providerName);
    if (colon[1] === 'declined') return mk('signInDeclined', [name, ...others]);
    if (colon[1] === 'account_exists') return mk(provider === 'email' ? 'signInAccountExistsEmail' : 'signInAccountExists', [name]);
    return mk('signInAccountUnreachable', [name]);
  }
  if (detail !== null && CODE.test(code)) return mk('signInFailed', [], text);
  return mk(null, [], null);
}

/** A quiet end: the user declined or closed the sheet (never a network failure). */
export function isSignInCancel(text: string): boolean {
  if (networkKind(text) !== null) return false;
  const code = text.split('|', 1)[0];
  if (code === 'prompt-declined') return true;
  if (code !== 'canceled') return false;
  return !/(^|[|&,\s])presented=no(\b|$)/.test(text);
}

// ---- provider attempts --------------------------------------------------------------

export type ProviderOutcome =
  | { kind: 'done'; adopted: number; result: SignInResult }
  | { kind: 'superseded' }
  | { kind: 'cancel' }
  | { kind: 'declined'; message: SignInMessage }
  | { kind: 'failed'; message: SignInMessage };

let attempts = 0;

export function signInAttempts(): number {
  return attempts;
}

/** One press of a provider button; a result of an older press is ignored. */
export async function providerSignIn(provider: string, trip: (p: string) => Promise<SignInResult> = signInTrip): Promise<ProviderOutcome> {
  const mine = ++attempts;
  const step = `provider=${provider} attempt=${mine}`;
  track('signin_started', { provider, attempt: mine });
  void postDiag('signin-start', step);
  const superseded = (): ProviderOutcome => {
    track('signin_superseded', { provider, attempt: mine });
    void postDiag('signin-superseded', step);
    return { kind: 'superseded' };
  };
  try {
    const result = await trip(provider);
    if (mine !== attempts) return superseded();
    track('signin_succeeded', { provider, attempt: mine, adopted: result.adopted });
    void postDiag('signin-ok', step);
    return { kind: 'done', adopted: result.adopted, result };
  } catch (err) {
    const text = typeof err === 'string' ? err : err instanceof Error ? err.message : String(err);
    if (mine !== attempts || isSuperseded(err)) return superseded();
    if (isSignInCancel(text)) {
      track('signin_cancelled', { provider });
      void postDiag('signin-cancel', step);
      return { kind: 'cancel' };
    }
    void postDiag('signin', `${step} ${text}`);
    const message = signInMessage(text);
    if (message.key === 'signInDeclined') {
      track('signin_declined', { provider });
      return { kind: 'declined', message };
    }
    track('signin_failed', { provider, reason: text.slice(0, 200) });
    return { kind: 'failed', message };
  }
}

// ---- the code lanes --------------------------------------------------------------------

export interface CodeFailure {
  code: string;
  error: string;
  /** Shown in the calm style. */
  calm: boolean;
}

export class CodeLaneError extends Error {
  override readonly name = 'CodeLaneError';
  constructor(readonly failure: CodeFailure) {
    super(`${failure.code}: ${failure.error}`);
  }
}

const CALM = new Set(['email_code_expired', 'email_too_many', 'join_code_expired', 'join_expired', 'join_too_many', 'join_gone']);

/** A plain JSON POST to the API base, outside the client (no token). */
async function postCode<T>(path: string, body: Record<string, unknown>): Promise<T> {
  const base = platform().apiBase;
  if (!base) throw new CodeLaneError({ code: 'not_configured', error: 'no API address is configured', calm: false });
  const res = await fetch(base + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  const text = await res.text();
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = undefined;
  }
  if (!res.ok) {
    const o = parsed !== null && typeof parsed === 'object' ? (parsed as { code?: unknown; error?: unknown }) : {};
    const code = typeof o.code === 'string' ? o.code : `http_${res.status}`;
    throw new CodeLaneError({ code, error: typeof o.error === 'string' ? o.error : text.slice(0, 200), calm: CALM.has(code) });
  }
  return (parsed ?? {}) as T;
}

/** The six digits of a typed code (other characters dropped), or null. */
export function codeDigits(typed: string): string | null {
  const digits = typed.replace(/\D/g, '');
  return /^\d{6}$/.test(digits) ? digits : null;
}

export const EMAIL_PATTERN = /^[^@\s]+@[^@\s]+\.[^@\s.]+$/;
const ASKED_MS = 10 * 60_000;
const ASKED_CAP = 5;

interface Asked {
  email: string;
  handles: Array<{ handle: string; at: number }>;
}

function asked(now: number): Asked | null {
  const v = readJson('nupi.emailAsked') as { email?: unknown; handles?: unknown } | undefined;
  if (!v || typeof v.email !== 'string' || !Array.isArray(v.handles)) return null;
  const handles = v.handles.filter(
    (h): h is { handle: string; at: number } => h !== null && typeof h === 'object' && typeof h.handle === 'string' && typeof h.at === 'number' && now - h.at < ASKED_MS,
  );
  return { email: v.email, handles };
}

export function emailAskedHandles(now = Date.now()): string[] {
  return asked(now)?.handles.map((h) => h.handle) ?? [];
}

const failStep = (step: string, err: unknown): never => {
  if (!(err instanceof CodeLaneError)) {
    track(`signin_email_${step}_unsent`, { reason: (err instanceof Error ? err.message : String(err)).slice(0, 200), net_kind: networkKind(err) });
  }
  throw err;
};

/** Asks the server to mail a code; answers the handle. */
export async function emailSend(email: string, now = Date.now()): Promise<string> {
  const address = email.trim();
  if (!EMAIL_PATTERN.test(address)) throw new CodeLaneError({ code: 'email_invalid', error: 'the address is not valid', calm: false });
  let answer: { handle?: unknown };
  try {
    answer = await postCode('/v1/auth/email/send', { email: address, lang: uiLanguage, link: false, surface: platform().surface });
  } catch (err) {
    return failStep('send', err);
  }
  if (typeof answer.handle !== 'string' || answer.handle === '') throw new CodeLaneError({ code: 'http_200', error: 'the answer held no handle', calm: false });
  const had = asked(now);
  const handles = had && had.email.toLowerCase() === address.toLowerCase() ? had.handles : [];
  handles.push({ handle: answer.handle, at: now });
  writeJson('nupi.emailAsked', { email: address, handles: handles.slice(-ASKED_CAP) });
  track('signin_email_sent', {});
  return answer.handle;
}

function adoptAnswer(answer: unknown): number {
  const a = (answer ?? {}) as { token?: unknown; user?: unknown; adoptedRecordings?: unknown; adopted?: unknown };
  const adopted = typeof a.adoptedRecordings === 'number' ? a.adoptedRecordings : typeof a.adopted === 'number' ? a.adopted : 0;
  return adoptSessionNow({ token: a.token, user: a.user, adoptedRecordings: adopted } as Session);
}

/** Checks the typed code with the newest handle of this address; stores the session. */
export async function emailVerify(email: string, typed: string, opts: { personalFirst?: boolean; handle?: string } = {}, now = Date.now()): Promise<number> {
  const code = codeDigits(typed);
  if (code === null) throw new CodeLaneError({ code: 'email_code_wrong', error: 'the code has six digits', calm: false });
  const had = asked(now);
  const handles = had && (opts.handle !== undefined || had.email.toLowerCase() === email.trim().toLowerCase()) ? had.handles.map((h) => h.handle) : [];
  const handle = opts.handle ?? handles[handles.length - 1];
  if (handle === undefined) throw new CodeLaneError({ code: 'email_code_expired', error: 'no code was asked for this address lately', calm: true });
  const earlier = handles.filter((h) => h !== handle);
  const body: Record<string, unknown> = { handle, code, deviceName: deviceName(), lang: uiLanguage };
  if (earlier.length > 0) body.earlier = earlier;
  if (opts.personalFirst) body.personalFirst = true;
  let answer: unknown;
  try {
    answer = await postCode('/v1/auth/email', body);
  } catch (err) {
    return failStep('code', err);
  }
  const adopted = adoptAnswer(answer);
  removeKey('nupi.emailAsked');
  return adopted;
}

// ---- sign-in links ---------------------------------------------------------------------

export interface SignInLink {
  handle: string;
  code: string;
  /** Whether this device asked for that handle. */
  asked: boolean;
}

/**
 * Reads a sign-in link: an address on the product's web site with the path
 * "/auth/email" (its origin exactly `siteOrigin`), or a bare fragment.
 */
export function parseSignInLink(link: string, siteOrigin: string, now = Date.now()): SignInLink | null {
  let fragment: string;
  if (link.startsWith('#')) fragment = link.slice(1);
  else {
    let url: URL;
    try {
      url = new URL(link);
    } catch {
      return null;
    }
    if (siteOrigin === '' || url.origin !== siteOrigin || url.pathname !== '/auth/email') return null;
    fragment = url.hash.slice(1);
  }
  const p = new URLSearchParams(fragment);
  const handle = p.get('h') ?? '';
  const code = p.get('c') ?? '';
  if (!/^[A-Za-z0-9_-]{20,100}$/.test(handle) || !/^\d{6}$/.test(code)) return null;
  return { handle, code, asked: emailAskedHandles(now).includes(handle) };
}

/** Signs in with a link; refused unless this device asked for its handle. */
export async function useSignInLink(link: SignInLink, opts: { personalFirst?: boolean } = {}, now = Date.now()): Promise<number> {
  if (!emailAskedHandles(now).includes(link.handle)) {
    track('signin_email_link_elsewhere', {});
    throw new CodeLaneError({ code: 'link_elsewhere', error: 'the link was opened on another device', calm: true });
  }
  const had = asked(now)!;
  return emailVerify(had.email, link.code, { ...opts, handle: link.handle }, now);
}

// ---- join code lane -------------------------------------------------------------------

export interface JoinOffer {
  /** The failure text before the separator. */
  text: string;
  join: string;
  to: string;
  door: string;
}

/** A sign-in failure that offers a join code (after U+001F), or null. */
export function joinOfferOf(failure: string): JoinOffer | null {
  const at = failure.indexOf('\u001f');
  if (at < 0) return null;
  const p = new URLSearchParams(failure.slice(at + 1));
  const join = p.get('join');
  const to = p.get('join_to');
  const door = p.get('join_door');
  if (!join || !to || door === null) return null;
  return { text: failure.slice(0, at), join, to, door };
}

/** Whether a failure of the join lane hides the whole offer. */
export const hidesJoinOffer = (code: string): boolean => code === 'join_expired' || code === 'join_gone';

export async function joinSend(offer: JoinOffer): Promise<void> {
  await postCode('/v1/auth/join/send', { join: offer.join, lang: uiLanguage });
  track('signin_code_sent', {});
}

export async function joinVerify(offer: JoinOffer, typed: string, opts: { personalFirst?: boolean } = {}): Promise<number> {
  const code = codeDigits(typed);
  if (code === null) throw new CodeLaneError({ code: 'join_code_wrong', error: 'the code has six digits', calm: false });
  const body: Record<string, unknown> = { join: offer.join, code, deviceName: deviceName(), lang: uiLanguage };
  if (opts.personalFirst) body.personalFirst = true;
  const adopted = adoptAnswer(await postCode('/v1/auth/join', body));
  track('signin_code_joined', {});
  return adopted;
}

// ---- sign-in methods ---------------------------------------------------------------------

export interface Identity {
  id: string;
  provider: string;
  email?: string;
  created_at?: string;
}

let listedOnce = false;

/** The account's identities, without those of provider "admin". */
export async function listIdentities(): Promise<Identity[]> {
  const answer = await apiRequest<{ identities?: unknown }>('/v1/identities');
  const all = (Array.isArray(answer.identities) ? answer.identities : []).filter(
    (i): i is Identity => i !== null && typeof i === 'object' && typeof i.id === 'string' && typeof i.provider === 'string',
  );
  const shown = all.filter((i) => i.provider !== 'admin');
  if (!listedOnce) {
    listedOnce = true;
    track('identities_listed', { count: shown.length, providers: [...new Set(shown.map((i) => i.provider))].sort().join(',') });
  }
  return shown;
}

export type UnlinkOutcome = 'removed' | 'last_way_in' | 'gone' | 'failed';

export async function removeIdentity(identity: Identity): Promise<UnlinkOutcome> {
  try {
    await apiRequest(`/v1/identities/${encodeURIComponent(identity.id)}`, { method: 'DELETE' });
    track('identity_unlinked', { provider: identity.provider });
    return 'removed';
  } catch (err) {
    if (err instanceof ApiError && err.status === 409) {
      track('identity_unlink_refused', { provider: identity.provider });
      return 'last_way_in';
    }
    if (err instanceof ApiError && err.status === 404) {
      track('identity_unlink_gone', { provider: identity.provider });
      return 'gone';
    }
    report('identity_unlink', err);
    return 'failed';
  }
}

export type LinkOutcome =
  | { kind: 'linked'; provider: string }
  | { kind: 'elsewhere'; provider: string }
  | { kind: 'failed'; message: string; code?: string }
  | { kind: 'ignored' }
  | { kind: 'dismissed' };

/** Reads the query a "link" trip came home with. */
export async function readLinkQuery(query: URLSearchParams, provider: string, signinAccount: string | null): Promise<LinkOutcome> {
  const account = query.get('link_account');
  if (account !== null && account !== sessionUserId() && account !== signinAccount) return { kind: 'ignored' };
  let error: { message: string; code?: string } | null = null;
  const claim = query.get('link_claim');
  if (claim !== null) {
    try {
      const answer = await apiRequest<{ linked?: unknown }>('/v1/identities/claim', { method: 'POST', body: JSON.stringify({ code: claim }) });
      if (answer.linked === false) error = { message: 'the link was not claimed' };
    } catch (err) {
      const detail = err instanceof ApiError && err.detail !== null && typeof err.detail === 'object' ? (err.detail as { code?: unknown }).code : undefined;
      error = { message: err instanceof Error ? err.message : String(err), ...(typeof detail === 'string' ? { code: detail } : {}) };
    }
  } else if (query.has('linked')) {
    error = null;
  } else if (query.has('link_error')) {
    const code = query.get('link_error_code');
    error = { message: query.get('link_error') ?? '', ...(code ? { code } : {}) };
  } else {
    error = { message: query.get('error_description') ?? query.get('error') ?? 'the link came home saying nothing' };
  }
  if (error === null) {
    track('identity_linked', { provider });
    return { kind: 'linked', provider };
  }
  const elsewhere = /^linked_elsewhere:([a-z]+)$/.exec(error.code ?? '');
  if (elsewhere) {
    track('identity_link_refused', { provider: elsewhere[1]! });
    return { kind: 'elsewhere', provider: elsewhere[1]! };
  }
  report('identity_link', new Error(error.message), error.code ? { code: error.code } : {});
  return { kind: 'failed', ...error };
}

/** Adds a sign-in method through a trip of the "link" lane. */
export async function linkIdentity(provider: string, signinAccount: string | null, workOrgId: string | null = null): Promise<LinkOutcome> {
  track('identity_link_started', { provider });
  const started = Date.now();
  let answer: { query?: unknown };
  try {
    answer = await runTrip<{ query?: unknown }>('link', 'link', 'link_authorize', {
      apiBase: platform().apiBase,
      token: sessionToken(),
      provider,
      workOrgId,
    });
  } catch (err) {
    const text = typeof err === 'string' ? err : err instanceof Error ? err.message : String(err);
    if (isSuperseded(err) || isSignInCancel(text)) {
      track('identity_link_dismissed', { provider, promptDeclined: text.startsWith('prompt-declined') ? 1 : 0, ms: Date.now() - started });
      return { kind: 'dismissed' };
    }
    report('identity_link', err);
    return { kind: 'failed', message: text };
  }
  return readLinkQuery(new URLSearchParams(typeof answer.query === 'string' ? answer.query : ''), provider, signinAccount);
}

/** For tests. */
export function resetSignIn(): void {
  attempts = 0;
  listedOnce = false;
}
