// Phone calls placed through the product's server: the numbers the user
// types, the call's status words, and the in-app line's choice of what to do
// with an invitation. The line itself sits behind `Line`, so the logic runs
// the same on a fake line; Debian's WebKitGTK has no RTCPeerConnection, so
// there the in-app line is absent and calls ring the user's phone.

export const POLL_MS = 1_500;
export const ANSWER_WINDOW_MS = 30_000;
export const KEYPAD_MAX = 20;
export const PLUS_HOLD_MS = 500;

const ACTIVE = new Set(['ringing_you', 'ringing_them', 'connected', 'ringing']);

export const isFinal = (status: string): boolean => !ACTIVE.has(status);

/** A typed number: "+", "(" or a digit first, only digits, spaces, brackets, dots and hyphens, 7 digits at least. */
export function validNumber(text: string): boolean {
  return /^[+(\d][\d\s().-]*$/u.test(text) && text.replace(/\D/g, '').length >= 7;
}

/** "+1" and ten digits in groups; other numbers as they are. */
export function formatNumber(n: string): string {
  const m = /^\+1(\d{3})(\d{3})(\d{4})$/.exec(n);
  return m ? `+1 ${m[1]} ${m[2]} ${m[3]}` : n;
}

/** Equal digits, or the shorter (without leading zeros, 9 digits at least) ends the longer. */
export function sameContact(a: string, b: string): boolean {
  const da = a.replace(/\D/g, '');
  const db = b.replace(/\D/g, '');
  if (da === '' || db === '') return false;
  if (da === db) return true;
  const [short, long] = da.length <= db.length ? [da, db] : [db, da];
  const bare = short.replace(/^0+/, '');
  return bare.length >= 9 && long.endsWith(bare);
}

/** The keypad's text after one key; a key it refuses leaves the text. */
export function keypadInput(typed: string, key: string): string {
  if (key === 'Backspace') return typed.slice(0, -1);
  if (!/^[\d*#+]$/.test(key) || typed.length >= KEYPAD_MAX) return typed;
  if (key === '+' && typed !== '') return typed;
  return typed + key;
}

export interface StatusWords {
  /** Null while connected and not muted: the clock speaks then. */
  text: string | null;
  vars?: Record<string, string>;
  hint: string | null;
}

/** What the call screen says of a call's status. */
export function statusWords(status: string, o: { name: string; app: boolean; muted: boolean; error?: string | null }): StatusWords {
  switch (status) {
    case 'ringing_you':
      return o.app ? { text: 'callConnecting', hint: null } : { text: 'callRingingYou', hint: 'callRingingYouHint', vars: { name: o.name } };
    case 'ringing_them':
      return { text: 'callRingingThem', vars: { name: o.name }, hint: o.app ? null : 'callRingingThemHint' };
    case 'connected':
      return { text: o.muted ? 'callMuted' : null, hint: o.app ? 'callAppTalkHint' : 'callTalkHint' };
    case 'ringing':
      return { text: 'callConnecting', hint: null };
    case 'missed':
      return { text: 'callMissed', hint: null };
    case 'unanswered':
      return { text: 'callUnanswered', hint: null };
    case 'cancelled':
    case 'forwarded':
    case 'declined':
      return { text: 'callCancelled', hint: null };
    case 'failed':
      return { text: 'callFailed', vars: { why: o.error ?? '' }, hint: null };
    default:
      return { text: 'callEndedFiling', hint: null };
  }
}

/** The screen's main button, and whether "call again" shows. */
export function callButtons(status: string): { main: 'callClose' | 'callEnd' | 'callCancel'; again: boolean } {
  return {
    main: isFinal(status) ? 'callClose' : status === 'connected' ? 'callEnd' : 'callCancel',
    again: status === 'missed' || status === 'unanswered' || status === 'failed',
  };
}

/** `ring` of the placing request: the line when ready, the phone when a place was chosen, else none. */
export function ringFor(lineReady: boolean, callsVia: string | null | undefined): 'app' | 'phone' | undefined {
  if (lineReady) return 'app';
  return callsVia === 'app' || callsVia === 'phone' ? 'phone' : undefined;
}

/** Wait before the next sign-in after the line was lost `tries` times. */
export function retryDelay(tries: number): number {
  return Math.min(300_000, 2_000 * 2 ** Math.min(tries, 20));
}

export interface Invitation {
  callId: string | null;
  kind: string | null;
}

export type InviteChoice = { act: 'refuse'; why: 'not_nupi' | 'busy' | 'recording' | 'not_armed' | 'not_ours' } | { act: 'ring' } | { act: 'hold' } | { act: 'answer' };

/** What the line does with an invitation. */
export function decideInvite(
  inv: Invitation,
  s: { callActive: boolean; recording: boolean; windowEnd: number | null; placedId: string | null; now: number },
): InviteChoice {
  if (!inv.callId) return { act: 'refuse', why: 'not_nupi' };
  if (s.callActive) return { act: 'refuse', why: 'busy' };
  if (s.recording) return { act: 'refuse', why: 'recording' };
  if (inv.kind === 'incoming') return { act: 'ring' };
  if (s.windowEnd === null || s.now > s.windowEnd) return { act: 'refuse', why: 'not_armed' };
  if (s.placedId === null) return { act: 'hold' };
  return s.placedId === inv.callId ? { act: 'answer' } : { act: 'refuse', why: 'not_ours' };
}

/** Whether this page can carry the in-app line at all. */
export function lineAvailable(w: { RTCPeerConnection?: unknown } = globalThis as never): boolean {
  return typeof w.RTCPeerConnection === 'function';
}
