// The dictation history of this computer: the journal's entries newest
// first, their kept sound played in the page or saved, an entry forgotten,
// or its sound transcribed again by the account.
import { apiRequest, apiRequestAs } from '../../core/api';
import { apiPath } from '../../core/paths';
import { invokeCommand, type Invoke } from '../../shell/commands';

export interface HistoryEntry {
  id: string;
  at: string;
  text: string | null;
  heard: string | null;
  language: string | null;
  app: string | null;
  ms: number | null;
  audio: boolean;
  user: string | null;
  /** Made on a phone: listed by the server, nothing of it on this computer. */
  phone?: true;
}

export interface HistoryDeps {
  invoke: Invoke;
  report(area: string, err: unknown, facts?: Record<string, unknown>): void;
  /** Plays Ogg bytes; rejects when they would not play. */
  play(bytes: Uint8Array): Promise<void>;
  requestAs?: typeof apiRequestAs;
  request?: typeof apiRequest;
}

const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);

/** One journal entry as the list shows it; null for a line without an id. */
export function toEntry(raw: unknown): HistoryEntry | null {
  if (raw === null || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.id !== 'string' || r.id === '') return null;
  return {
    id: r.id,
    at: str(r.at) ?? '',
    text: str(r.text),
    heard: str(r.heard),
    language: str(r.language),
    app: str(r.app),
    ms: typeof r.ms === 'number' ? r.ms : null,
    audio: r.audio === true,
    user: str(r.user),
  };
}

const PHONES = new Set(['ios', 'android']);
const PAGE = 100;
const PAGES = 20;

/** A dictation of the server's list made on a phone; null for any other. */
export function toPhoneEntry(raw: unknown): HistoryEntry | null {
  if (raw === null || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.id !== 'string' || r.id === '' || typeof r.surface !== 'string' || !PHONES.has(r.surface)) return null;
  return {
    id: r.id,
    at: str(r.saidAt) ?? '',
    text: str(r.pasted),
    heard: str(r.heard),
    language: str(r.language),
    app: null,
    ms: typeof r.ms === 'number' ? r.ms : null,
    audio: false,
    user: null,
    phone: true,
  };
}

const atOf = (e: HistoryEntry): number => {
  const t = Date.parse(e.at);
  return Number.isNaN(t) ? -Infinity : t;
};

/** The journal's entries and the phone ones in one list, newest first; an id the journal holds stays its own. */
export function mergeHistory(local: readonly HistoryEntry[], phones: readonly HistoryEntry[]): HistoryEntry[] {
  const ids = new Set(local.map((e) => e.id));
  return [...local, ...phones.filter((e) => !ids.has(e.id))].sort((a, b) => atOf(b) - atOf(a));
}

const pad = (n: number) => String(n).padStart(2, '0');

/** "nupi-dictation-YYYY-MM-DD-HHMM.ogg" in local time; the id when the date is unreadable. */
export function soundName(e: Pick<HistoryEntry, 'id' | 'at'>): string {
  const t = new Date(e.at);
  if (e.at === '' || Number.isNaN(t.getTime())) return `nupi-dictation-${e.id}.ogg`;
  return `nupi-dictation-${t.getFullYear()}-${pad(t.getMonth() + 1)}-${pad(t.getDate())}-${pad(t.getHours())}${pad(t.getMinutes())}.ogg`;
}

function bytesOf(v: unknown): Uint8Array {
  if (v instanceof Uint8Array) return v;
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  if (Array.isArray(v)) return Uint8Array.from(v as number[]);
  throw new Error('the sound came back in no known form');
}

export class DictationHistory {
  constructor(private readonly d: HistoryDeps) {}

  /** Newest first. */
  async list(): Promise<HistoryEntry[]> {
    const raw = await invokeCommand(this.d.invoke, 'dictation_history');
    const list = (Array.isArray(raw) ? raw : []).map(toEntry).filter((e): e is HistoryEntry => e !== null);
    return list.sort((a, b) => atOf(b) - atOf(a));
  }

  /** The signed-in account's dictations made on a phone: the server's list, up to 20 pages of 100. */
  async phones(): Promise<HistoryEntry[]> {
    const out: HistoryEntry[] = [];
    let before: string | undefined;
    for (let n = 0; n < PAGES; n++) {
      const answer = await (this.d.request ?? apiRequest)<{ dictations?: unknown }>(apiPath('dictations', {}, { limit: PAGE, before }));
      const rows = Array.isArray(answer?.dictations) ? (answer.dictations as unknown[]) : [];
      for (const r of rows) {
        const e = toPhoneEntry(r);
        if (e) out.push(e);
      }
      // A short page is the last; the next page starts after the last entry.
      const last = rows.at(-1) as { id?: unknown } | undefined;
      if (rows.length < PAGE || typeof last?.id !== 'string' || last.id === '') break;
      before = last.id;
    }
    return out;
  }

  async play(id: string): Promise<boolean> {
    try {
      const bytes = bytesOf(await invokeCommand(this.d.invoke, 'dictation_audio', { id }));
      await this.d.play(bytes);
      return true;
    } catch (err) {
      this.d.report('dictation_history_play', err);
      return false;
    }
  }

  async save(e: Pick<HistoryEntry, 'id' | 'at'>): Promise<boolean> {
    try {
      return (await invokeCommand(this.d.invoke, 'dictation_save_audio', { id: e.id, name: soundName(e) })) === true;
    } catch (err) {
      this.d.report('dictation_history_save', err);
      return false;
    }
  }

  async forget(id: string): Promise<boolean> {
    try {
      await invokeCommand(this.d.invoke, 'dictation_forget', { id });
      return true;
    } catch (err) {
      this.d.report('dictation_history_forget', err);
      return false;
    }
  }

  /** The account's new text for the entry, or null when it failed. */
  async again(e: Pick<HistoryEntry, 'id' | 'user'>): Promise<string | null> {
    const path = apiPath('dictationAgain', { id: e.id });
    try {
      type Again = { dictation?: { again?: { heard?: unknown } }; again?: { heard?: unknown } };
      const answer = e.user
        ? await (this.d.requestAs ?? apiRequestAs)<Again>(e.user, path, { method: 'POST' })
        : await (this.d.request ?? apiRequest)<Again>(path, { method: 'POST' });
      const heard = answer?.dictation?.again?.heard ?? answer?.again?.heard;
      return typeof heard === 'string' ? heard.trim() : '';
    } catch (err) {
      this.d.report('dictation_history_again', err);
      return null;
    }
  }
}

const RESUME_WAIT_MS = 1_500;

/** Decodes and plays Ogg bytes in the page; a suspended output is resumed first. */
export async function playInPage(bytes: Uint8Array): Promise<void> {
  const ctx = new AudioContext();
  if (ctx.state === 'suspended') {
    await Promise.race([ctx.resume(), new Promise((r) => setTimeout(r, RESUME_WAIT_MS))]);
    if ((ctx.state as string) !== 'running') {
      void ctx.close();
      throw new Error('the sound output stayed suspended');
    }
  }
  const copy = bytes.slice().buffer;
  const buffer = await ctx.decodeAudioData(copy);
  const src = ctx.createBufferSource();
  src.buffer = buffer;
  src.connect(ctx.destination);
  src.onended = () => void ctx.close();
  src.start();
}
