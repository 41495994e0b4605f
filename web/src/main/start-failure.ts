// What the record screen says when a recording could not start.
import { textOf } from '../core/page-links';
import { uiText, type UiKey } from '../i18n/index';

export interface StartFailure {
  /** The key of the shown text, in the UI language through `text`. */
  key: UiKey;
  text: string;
  /** The native text, shown under a failure no class names. */
  details: string | null;
  /** Report kind. */
  kind: 'record_permission' | 'record_start';
  /** The screen reopens once and attaches to the running recording. */
  reopen: boolean;
}

// Native failures that name their cause, beside the classes above them.
const NO_SERVER = /sound server (did not|would not) answer/;
const NO_INPUT = /no input named /;
const NO_OUTPUT = /no sound output on this machine/;

export function startFailure(err: unknown): StartFailure {
  const t = textOf(err);
  const shown = (key: UiKey, kind: StartFailure['kind'] = 'record_start', reopen = false, details: string | null = null): StartFailure => ({
    key,
    text: uiText(key),
    details,
    kind,
    reopen,
  });
  const denied = /permission denied: (\S+)/.exec(t);
  if (denied?.[1] === 'linux-mic-muted') return shown('startMuted', 'record_permission');
  if (denied?.[1] === 'linux-no-mic') return shown('startNoMic', 'record_permission');
  if (t.includes('permission denied')) return shown('startNoAccess', 'record_permission');
  if (/already.{0,20}(recording|open)/.test(t)) return shown('startAlready', 'record_start', true);
  if (t.includes('a call is using the microphone')) return shown('startInCall');
  if (NO_SERVER.test(t)) return shown('startNoServer');
  if (NO_INPUT.test(t)) return shown('startNoInput');
  if (NO_OUTPUT.test(t)) return shown('startNoOutput');
  return shown('startOther', 'record_start', false, t.trim() === '' ? null : t);
}
