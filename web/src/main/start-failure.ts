// What the record screen says when a recording could not start.
import { textOf } from '../core/page-links';

export const MUTED_TEXT = 'The microphone is muted. Unmute it in the sound settings and Nupi records you too.';
export const NO_MIC_TEXT = 'Nupi cannot find a microphone on this computer. Plug in a microphone or a headset and try again.';
export const NO_ACCESS_TEXT = 'No microphone access — Allow Nupi to use the microphone in the sound settings, then try again.';
export const ALREADY_TEXT = 'Nupi is already recording a meeting. It is still running.';
export const IN_CALL_TEXT = 'A call is using the microphone — Nupi cannot record while a call is in progress. End it, then try again.';
export const OTHER_TEXT = 'Could not start recording — Close anything else that is listening, then try again.';

export interface StartFailure {
  text: string;
  /** Report kind. */
  kind: 'record_permission' | 'record_start';
  /** The screen reopens once and attaches to the running recording. */
  reopen: boolean;
}

export function startFailure(err: unknown): StartFailure {
  const t = textOf(err);
  const denied = /permission denied: (\S+)/.exec(t);
  if (denied?.[1] === 'linux-mic-muted') return { text: MUTED_TEXT, kind: 'record_permission', reopen: false };
  if (denied?.[1] === 'linux-no-mic') return { text: NO_MIC_TEXT, kind: 'record_permission', reopen: false };
  if (t.includes('permission denied')) return { text: NO_ACCESS_TEXT, kind: 'record_permission', reopen: false };
  if (/already.{0,20}(recording|open)/.test(t)) return { text: ALREADY_TEXT, kind: 'record_start', reopen: true };
  if (t.includes('a call is using the microphone')) return { text: IN_CALL_TEXT, kind: 'record_start', reopen: false };
  return { text: OTHER_TEXT, kind: 'record_start', reopen: false };
}
