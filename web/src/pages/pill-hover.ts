// The hover bar's pure parts: the trigger key's label, the rows of its
// language and microphone menus, and the readers of the native side's
// pointer and drop payloads.
import type { DictateTriggers } from '../core/settings';
import type { PillMeeting, PillSpot } from './pill-view';

const KEY_NAMES: Record<string, string> = { ctrl: 'Ctrl', opt: 'Option', alt: 'Alt', shift: 'Shift', cmd: 'Cmd', win: 'Win', super: 'Super', fn: 'Fn' };
const keyName = (k: string): string => KEY_NAMES[k] ?? k;
export const DEFAULT_TRIGGER_LABEL = 'Ctrl + Super';

/** The label of the key that starts a dictation; `rightKey` is the "Right {key}" text. */
export function triggerLabel(t: DictateTriggers, rightKey: string): string {
  if (t.fn) return DEFAULT_TRIGGER_LABEL;
  const first = t.shortcuts[0];
  if (first === undefined) return DEFAULT_TRIGGER_LABEL;
  if (first.startsWith('right-')) return rightKey.split('{key}').join(keyName(first.slice(6)));
  return first.split('-').map(keyName).join(' + ');
}

export interface MicList {
  default: string | null;
  devices: string[];
}

/** A `dictate_mics` answer; anything unreadable is an empty list. */
export function readMics(v: unknown): MicList {
  if (!v || typeof v !== 'object') return { default: null, devices: [] };
  const o = v as { default?: unknown; devices?: unknown };
  const devices = Array.isArray(o.devices) ? o.devices.filter((d): d is string => typeof d === 'string' && d.trim() !== '') : [];
  return { default: typeof o.default === 'string' && o.default.trim() !== '' ? o.default : null, devices: [...new Set(devices)] };
}

export interface MicRow {
  /** null: the system default. */
  name: string | null;
  label: string;
  detail: string | null;
  checked: boolean;
}

/** The default row, then one per device; the chosen one is checked only when it is in the list. */
export function micRows(list: MicList, chosen: string | null, defaultLabel: string): MicRow[] {
  const listed = chosen !== null && list.devices.includes(chosen);
  return [
    { name: null, label: defaultLabel, detail: list.default, checked: !listed },
    ...list.devices.map((d) => ({ name: d, label: d, detail: null, checked: listed && d === chosen })),
  ];
}

/** What the language button shows. */
export function languageBadge(code: string): string {
  return code === 'auto' ? 'AUTO' : code.toUpperCase();
}

const SPOTS: readonly PillSpot[] = ['bottom', 'top', 'left', 'right'];
export function isSpot(v: unknown): v is PillSpot {
  return typeof v === 'string' && (SPOTS as readonly string[]).includes(v);
}

export interface PointerAt {
  x: number;
  y: number;
  arrival: boolean;
}

/** A "nupi://pill-pointer" payload: null (left), a point, or undefined when unreadable. */
export function readPointer(v: unknown): PointerAt | null | undefined {
  if (v === null) return null;
  if (!v || typeof v !== 'object') return undefined;
  const o = v as { x?: unknown; y?: unknown; arrival?: unknown };
  if (typeof o.x !== 'number' || typeof o.y !== 'number' || !Number.isFinite(o.x) || !Number.isFinite(o.y)) return undefined;
  return { x: o.x, y: o.y, arrival: o.arrival === true };
}

/** A "nupi://pill-drop" payload: the drag's revision and the spot, null when not an edge. */
export function readDrop(v: unknown): { revision: number; spot: PillSpot | null } | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as { revision?: unknown; spot?: unknown };
  if (typeof o.revision !== 'number') return null;
  return { revision: o.revision, spot: isSpot(o.spot) ? o.spot : null };
}

/** Minutes, a colon and two-digit seconds. */
export function clockText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export interface MeetingFrame {
  revision: number;
  meeting: PillMeeting | null;
  dictation: boolean;
  floatingDots?: boolean;
}

/** A "nupi://pill-meeting" payload, or null when it cannot be read. */
export function readMeetingFrame(v: unknown): MeetingFrame | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as { revision?: unknown; meeting?: unknown; dictation?: unknown; floatingDots?: unknown };
  if (typeof o.revision !== 'number' || !Number.isFinite(o.revision) || typeof o.dictation !== 'boolean') return null;
  let meeting: PillMeeting | null = null;
  if (o.meeting !== null && o.meeting !== undefined) {
    const m = o.meeting as { token?: unknown; mode?: unknown; screen?: unknown };
    if (typeof m !== 'object' || typeof m.token !== 'string' || m.token === '') return null;
    const mode = m.mode === 'held' || m.mode === 'warning' ? m.mode : 'live';
    meeting = { token: m.token, mode };
    const sc = m.screen as { token?: unknown; kind?: unknown; disabled?: unknown } | null | undefined;
    if (sc && typeof sc === 'object' && typeof sc.token === 'string' && typeof sc.kind === 'string') meeting.screen = { token: sc.token, kind: sc.kind, disabled: sc.disabled === true };
  }
  return { revision: o.revision, meeting, dictation: o.dictation, ...(typeof o.floatingDots === 'boolean' ? { floatingDots: o.floatingDots } : {}) };
}

export interface MeetingChange {
  token: boolean;
  floating: boolean;
  mode: boolean;
  disabled: boolean;
  layout: boolean;
}

/** What a frame changes against the pill's meeting, dictation and floating state. */
export function meetingChange(old: PillMeeting | null, dictationOn: boolean, floating: boolean, f: MeetingFrame): MeetingChange {
  const next = f.meeting;
  const token = (old?.token ?? null) !== (next?.token ?? null);
  const same = !token && old !== null && next !== null;
  const screenKind = (m: PillMeeting | null): string | null => m?.screen?.kind ?? null;
  return {
    token,
    floating: f.floatingDots !== undefined && f.floatingDots !== floating,
    mode: same && old.mode !== next.mode,
    disabled: same && old.screen !== undefined && next.screen !== undefined && old.screen.kind === next.screen.kind && old.screen.disabled !== next.screen.disabled,
    layout: token || f.dictation !== dictationOn || screenKind(old) !== screenKind(next),
  };
}

export interface DictationStyle {
  id: string;
  name: string;
  about: string;
  builtIn: boolean;
}

export interface StyleRecord {
  list: DictationStyle[];
  defaultStyle: string | null;
  pendingStyle?: string;
  account: string | null;
}

/** A styles record; null for null and for a payload without a `list` array. */
export function readStyles(v: unknown): StyleRecord | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as { list?: unknown; defaultStyle?: unknown; pendingStyle?: unknown; account?: unknown };
  if (!Array.isArray(o.list)) return null;
  const list = o.list
    .filter((x): x is Record<string, unknown> => !!x && typeof x === 'object' && typeof (x as { id?: unknown }).id === 'string')
    .map((x) => ({ id: x.id as string, name: typeof x.name === 'string' ? x.name : '', about: typeof x.about === 'string' ? x.about : '', builtIn: x.builtIn === true }));
  return {
    list,
    defaultStyle: typeof o.defaultStyle === 'string' ? o.defaultStyle : null,
    ...(typeof o.pendingStyle === 'string' ? { pendingStyle: o.pendingStyle } : {}),
    account: typeof o.account === 'string' ? o.account : null,
  };
}

/** The chosen style: the pending one, else the default, when it is in the list. */
export function chosenStyle(s: StyleRecord | null): DictationStyle | null {
  if (!s) return null;
  const id = s.pendingStyle ?? s.defaultStyle;
  return s.list.find((x) => x.id === id) ?? null;
}

/** The style after the chosen one, wrapping round; the first when none is chosen. */
export function nextStyle(s: StyleRecord | null): DictationStyle | null {
  if (!s || s.list.length === 0) return null;
  const at = s.list.findIndex((x) => x.id === chosenStyle(s)?.id);
  return s.list[(at + 1) % s.list.length] ?? null;
}
