// Error reports, diagnostics and the page-wide error handlers. In a release
// build a report becomes a usage event, an "$exception" event, a breadcrumb
// and a diagnostic posted to "/v1/diag"; elsewhere one console line.
import { ApiError, NOT_SIGNED_IN, networkKind, sessionRegion } from './api';
import { breadcrumb } from './breadcrumbs';
import { isReleaseBuild, platform, type PagePlatform } from './platform';
import { scrubProps, scrubText } from './scrub';
import { flushUsage, together, track, trackWhole } from './usage';

export const DETAIL_LIMIT = 4_000;

const EVENTS: Record<string, string> = {
  upload: 'upload_failed',
  upload_pending: 'upload_retry_failed',
  record_permission: 'recording_permission_denied',
  record_start: 'recording_start_failed',
  record_stop: 'recording_stop_failed',
  capture_lost: 'recording_lost_audio',
  watch_capture_lost: 'watch_recording_lost_audio',
  capture_stalled: 'recording_capture_stalled',
  capture_half_died: 'recording_capture_half_died',
  record_pause: 'recording_pause_failed',
  notes_save: 'notes_save_failed',
  import: 'import_failed',
  crash: 'app_crashed',
  calendar_connect: 'calendar_connect_sheet_failed',
};

export function reportEvent(kind: string): string {
  return EVENTS[kind] ?? `${kind}_failed`;
}

function plain(v: unknown): boolean {
  return (typeof v === 'string' && v !== '') || typeof v === 'number' || typeof v === 'boolean' || typeof v === 'bigint';
}

function jsonOf(v: unknown): string | undefined {
  try {
    return JSON.stringify(v, (_k, x: unknown) => (typeof x === 'bigint' ? x.toString() : x));
  } catch {
    return undefined;
  }
}

/** The text of anything thrown. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message !== '' ? err.message : String(err);
  if (err !== null && typeof err === 'object') {
    const o = err as Record<string, unknown>;
    const parts = [typeof o.constructor === 'function' && o.constructor.name ? o.constructor.name : 'Object'];
    for (const k of ['name', 'message', 'code', 'type']) if (plain(o[k])) parts.push(`${k}=${String(o[k])}`);
    const j = jsonOf(err);
    if (j !== undefined && j !== '{}') parts.push(j);
    return parts.join(' ');
  }
  return jsonOf(err) ?? String(err);
}

// ---- current screen ------------------------------------------------------

let screen = '';
export const currentScreen = (): string => screen;
export function setCurrentScreen(name: string): void {
  screen = name;
}

// ---- ids and stacks ---------------------------------------------------------

export function newReportId(): string {
  const bytes = new Uint8Array(8);
  globalThis.crypto.getRandomValues(bytes);
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

export interface StackFrame {
  platform: string;
  lang?: string;
  function: string;
  filename?: string;
  lineno?: number;
  colno?: number;
  in_app: true;
  resolved: false;
}

// "fn (file:1:2)", "fn@file:1:2", and chromium's bare "file:1:2" of an anonymous function.
const FRAME = /^(?:(.*?)\s*[@(])?\s*(.+?):(\d+):(\d+)\)?$/;

function fileOf(address: string): string {
  try {
    return new URL(address).pathname;
  } catch {
    return address.slice(0, 300);
  }
}

/** The frames of a stack text: lines after the first, at most 30. */
export function stackFrames(stack: string): StackFrame[] {
  const out: StackFrame[] = [];
  for (const raw of stack.split('\n').slice(1, 31)) {
    const line = raw.trim().replace(/^at /, '');
    if (line === '') continue;
    const m = FRAME.exec(line);
    if (m) {
      out.push({
        platform: 'web:javascript',
        lang: 'javascript',
        function: ((m[1] ?? '').trim() || '?').slice(0, 200),
        filename: fileOf(m[2]!),
        lineno: Number(m[3]),
        colno: Number(m[4]),
        in_app: true,
        resolved: false,
      });
    } else {
      out.push({ platform: 'web:javascript', function: line.slice(0, 200), in_app: true, resolved: false });
    }
  }
  return out;
}

// ---- diagnostics ------------------------------------------------------------

function page(): PagePlatform | null {
  try {
    return platform();
  } catch {
    return null;
  }
}

/** Posts a plain diagnostic; true when the server accepted it. */
export async function postDiag(kind: string, detail: string, build?: string): Promise<boolean> {
  const p = page();
  const b = build ?? p?.build ?? '';
  const clean = scrubText(detail);
  if (!p || !isReleaseBuild(b)) {
    console.warn(`[nupi] diag (${b || 'no'} build, not sent) ${kind}: ${clean}`);
    return true;
  }
  if (!p.apiBase) return false;
  const body: Record<string, unknown> = { kind, detail: clean.slice(0, DETAIL_LIMIT), build: b };
  const region = (() => {
    try {
      return sessionRegion();
    } catch {
      return null;
    }
  })();
  if (region) body.region = region;
  try {
    const res = await fetch(`${p.apiBase}/v1/diag`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
    if (!res.ok) return false;
    const answer = JSON.parse(await res.text()) as unknown;
    return !(answer !== null && typeof answer === 'object' && (answer as { ok?: unknown }).ok === false);
  } catch {
    return false;
  }
}

// ---- reports ------------------------------------------------------------------

function pairs(props: Record<string, unknown>): string {
  return Object.entries(props)
    .filter(([, v]) => v !== null && v !== undefined)
    .map(([k, v]) => `${k}=${typeof v === 'string' ? v : jsonOf(v) ?? String(v)}`)
    .join(' ');
}

/** The detail of a diagnostic: the text, then the facts ending with the report id. */
export function reportDetail(text: string, surface: string, props: Record<string, unknown>, id: string): string {
  const tail = ` report_id=${id}`;
  const facts = [`surface=${surface}`, pairs(props)].filter((x) => x !== '').join(' ');
  const second = facts.slice(0, Math.max(0, 1_000 - tail.length)) + tail;
  const first = text.slice(0, Math.max(0, DETAIL_LIMIT - second.length - 1));
  return `${first}\n${second}`;
}

interface Prepared {
  text: string;
  props: Record<string, unknown>;
  /** quiet: a lost session, not an error; dev: a console line only. */
  how: 'quiet' | 'dev' | 'send';
}

function prepare(kind: string, err: unknown, given: Record<string, unknown>, build?: string): Prepared {
  const raw = errorText(err);
  if ((err instanceof ApiError && err.status === 401) || raw === NOT_SIGNED_IN) return { text: raw, props: {}, how: 'quiet' };
  const text = scrubText(raw);
  const props = scrubProps({ ...given });
  const net = networkKind(text);
  if (net) props.net_kind = net;
  if (build !== undefined) props.build = build;
  const b = build ?? page()?.build ?? '';
  if (!isReleaseBuild(b)) {
    const shown = pairs(props);
    console.warn(`[nupi] ${kind}: ${text}${shown ? ` (${shown})` : ''}`);
    return { text, props, how: 'dev' };
  }
  return { text, props, how: 'send' };
}

function events(kind: string, err: unknown, text: string, props: Record<string, unknown>, id: string, detail: string): void {
  together(() => queueReport(kind, err, text, props, id, detail));
  if (props.handled === false) void flushUsage(true);
}

function queueReport(kind: string, err: unknown, text: string, props: Record<string, unknown>, id: string, detail: string): void {
  const handled = props.handled !== false;
  track(reportEvent(kind), { ...props, reason: text.slice(0, DETAIL_LIMIT), report_id: id });
  breadcrumb(`${kind}!`, { reason: text });
  const exception: Record<string, unknown> = {
    type: err instanceof Error ? err.constructor.name || err.name : kind,
    value: text.slice(0, DETAIL_LIMIT),
    mechanism: { handled, synthetic: false },
  };
  const stack = err instanceof Error && typeof err.stack === 'string' ? scrubText(err.stack) : '';
  if (stack) exception.stacktrace = { type: 'raw', frames: stackFrames(stack) };
  trackWhole('$exception', {
    ...props,
    kind,
    report_id: id,
    detail,
    $exception_list: [exception],
    $exception_fingerprint: `nupi:${kind}`,
    $exception_level: handled ? 'warning' : 'error',
  });
}

/** Reports a failure; answers its text. */
export function report(kind: string, err: unknown, props: Record<string, unknown> = {}): string {
  let text = '';
  try {
    const p = prepare(kind, err, props);
    text = p.text;
    if (p.how !== 'send') return text;
    const id = newReportId();
    const detail = reportDetail(text, page()?.surface ?? '', p.props, id);
    events(kind, err, text, p.props, id, detail);
    void postDiag(kind, detail);
  } catch (e) {
    console.error(`[nupi] ${kind}: ${scrubText(text || errorText(err))}`, e instanceof Error ? scrubText(e.message) : '');
  }
  return text;
}

/** A report that must be confirmed: the diagnostic first, the events only when it was accepted. */
export async function reportAndWait(kind: string, err: unknown, props: Record<string, unknown>, id: string, build: string): Promise<boolean> {
  try {
    const p = prepare(kind, err, props, build);
    if (p.how !== 'send') return p.how === 'dev';
    const detail = reportDetail(p.text, page()?.surface ?? '', p.props, id);
    const ok = await postDiag(kind, detail, build);
    if (ok) events(kind, err, p.text, p.props, id, detail);
    return ok;
  } catch (e) {
    console.error(`[nupi] ${kind}: ${scrubText(errorText(err))}`, e instanceof Error ? scrubText(e.message) : '');
    return false;
  }
}

// ---- page-wide handlers --------------------------------------------------------

let installed = false;

export function installErrorHandlers(): void {
  if (installed || typeof addEventListener !== 'function') return;
  installed = true;
  addEventListener('error', (e: ErrorEvent) => {
    const where = e.filename ? `${e.filename}:${e.lineno}:${e.colno}` : 'unknown';
    report('crash', e.error ?? e.message, { where, handled: false });
  });
  addEventListener('unhandledrejection', (e: PromiseRejectionEvent) => {
    const reason: unknown = e.reason;
    const name = reason !== null && typeof reason === 'object' ? (reason as { name?: unknown }).name : undefined;
    if (name === 'RequestTimeoutError' || name === 'StaleRequestError') {
      report('call_app_socket', reason, { where: 'promise', handled: true });
      return;
    }
    report('crash', reason, { where: 'promise', handled: false });
  });
}
