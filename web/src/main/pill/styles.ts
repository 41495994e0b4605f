// The pill's list of dictation styles: read from the account, kept in local
// storage for the pill page, and told to every window. A style picked in the
// pill is saved as the account's default, one save after another.
import { apiCall } from '../../core/paths';
import { readJson, removeKey, writeJson } from '../../core/storage';

const KEY = 'nupi.dictation.styles';
const ABOUT_CAP = 120;

export interface StyleItem {
  id: string;
  name: string;
  about: string;
  builtIn: boolean;
}

export interface StyleList {
  account: string;
  defaultStyle: string | null;
  list: StyleItem[];
  pendingStyle: string | null;
}

export interface StylesDeps {
  report(area: string, err: unknown, facts?: Record<string, unknown>): void;
  /** Emits to every window. */
  emit(name: string, payload: unknown): Promise<void>;
  /** The signed-in account, or null. */
  user(): string | null;
}

function item(raw: unknown): StyleItem | null {
  if (raw === null || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.id !== 'string' || r.id === '') return null;
  const about = typeof r.about === 'string' ? r.about : '';
  return { id: r.id, name: typeof r.name === 'string' ? r.name : r.id, about: [...about].slice(0, ABOUT_CAP).join(''), builtIn: r.builtIn === true };
}

/** The stored list, when it is one. */
export function storedStyles(): StyleList | null {
  const v = readJson(KEY) as StyleList | null;
  return v !== null && typeof v === 'object' && typeof v.account === 'string' && Array.isArray(v.list) ? v : null;
}

export class PillStyles {
  private asked = 0;
  private saving = 0;
  private saves: Promise<void> = Promise.resolve();

  constructor(private readonly d: StylesDeps) {}

  private tell(list: StyleList | null): Promise<void> {
    return this.d.emit('nupi://pill-styles', list).catch((err) => this.d.report('dictation_styles_emit', err));
  }

  /** Dictation became inactive: no list. */
  clear(): Promise<void> {
    this.asked++;
    removeKey(KEY);
    return this.tell(null);
  }

  /** The style picked in the pill, while the list still holds it and it is this account's. */
  picked(): string | null {
    const s = storedStyles();
    if (!s || s.account !== this.d.user() || s.pendingStyle === null) return null;
    return s.list.some((x) => x.id === s.pendingStyle) ? s.pendingStyle : null;
  }

  async refresh(): Promise<void> {
    const user = this.d.user();
    if (user === null) {
      this.asked++;
      return this.tell(null);
    }
    if (this.saving > 0) {
      // A save would be undone by an older answer; only another account's list goes.
      const s = storedStyles();
      if (s && s.account !== user) await this.clear();
      return;
    }
    const n = ++this.asked;
    let answer: Record<string, unknown>;
    try {
      answer = await apiCall<Record<string, unknown>, 'meDictationSettings'>('meDictationSettings', 'GET', {});
    } catch (err) {
      if (n === this.asked) this.d.report('dictation_styles_read', err);
      return;
    }
    if (n !== this.asked || this.d.user() !== user || this.saving > 0) return;
    const raw = Array.isArray(answer.styles) ? answer.styles : Array.isArray(answer.list) ? answer.list : [];
    const before = storedStyles();
    const list: StyleList = {
      account: user,
      defaultStyle: typeof answer.defaultStyle === 'string' ? answer.defaultStyle : null,
      list: raw.map(item).filter((x): x is StyleItem => x !== null),
      pendingStyle: before?.account === user ? (before.pendingStyle ?? null) : null,
    };
    writeJson(KEY, list);
    await this.tell(list);
  }

  /** "style_pick" from the pill: saved only for the signed-in account. */
  pick(p: { id?: unknown; account?: unknown; where?: unknown }): Promise<void> {
    const user = this.d.user();
    if (typeof p.id !== 'string' || p.id === '' || user === null || p.account !== user) return Promise.resolve();
    const json = { defaultStyle: p.id, styleFrom: p.where === 'pill-key' ? 'pill-key' : 'pill' };
    this.saving++;
    const run = this.saves.then(async () => {
      try {
        await apiCall('meDictationSettings', 'PUT', {}, { json });
      } catch (err) {
        this.d.report('dictation_style_pick', err);
      } finally {
        this.saving--;
      }
      if (this.saving === 0) await this.refresh();
    });
    this.saves = run;
    return run;
  }
}
