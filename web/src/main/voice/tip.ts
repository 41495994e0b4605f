// The tip after a pasted dictation: that a double tap talks to the
// assistant, with an example question about someone the user met. Three at
// most per user, once a day, and never again once dismissed or learned.
import { prefixedKey } from '../../core/keys';
import { readJson, writeJson } from '../../core/storage';
import { fillPlaceholders, uiText } from '../../i18n/index';

export const TIP_MAX = 3;
export const TIP_DELAY_MS = 1_000;
export const EXAMPLE_CACHE_MS = 10 * 60_000;
const TOPIC_CHARS = 40;

export interface TipRecord {
  shown: number;
  gone: 'x' | 'max' | 'learned' | null;
  day: string | null;
  sinceTip: number | null;
  sinceLine: number | null;
}

export interface ExampleMeeting {
  title: string | null;
  speakers: Array<{ name: string | null; tentative?: boolean }>;
}

export interface TipDeps {
  user(): string | null;
  /** Dictation switched on and permitted on this desktop. */
  allowed(): boolean;
  /** Whether the profile says the assistant was used; null while the profile is unknown. */
  usedAssistant(): boolean | null;
  me(): { name: string; email: string } | null;
  /** The user's finished meetings, newest first. */
  meetings(): Promise<ExampleMeeting[]>;
  keyLabel(): string;
  emit(name: string, payload: unknown): Promise<void>;
  usage(name: string, props: Record<string, unknown>): void;
  report(area: string, err: unknown): void;
  now?: () => number;
}

const fresh = (): TipRecord => ({ shown: 0, gone: null, day: null, sinceTip: null, sinceLine: null });

/** The example of the tip: the first named speaker who is not the user. */
export function chooseExample(meetings: readonly ExampleMeeting[], me: { name: string; email: string } | null): { say: 'hdSayWith'; name: string; topic: string } | { say: 'hdSayName' } {
  const mine = (me?.name ?? '').trim().split(/\s+/u)[0]?.toLowerCase() ?? '';
  const email = (me?.email ?? '').trim().toLowerCase();
  for (const m of meetings) {
    for (const s of m.speakers) {
      const name = (s.name ?? '').trim();
      if (s.tentative || name === '' || name.includes('@') || name.toLowerCase() === email) continue;
      const first = name.split(/\s+/u)[0]!;
      if (mine !== '' && first.toLowerCase() === mine) continue;
      const title = (m.title ?? '').trim();
      return title !== '' && [...title].length <= TOPIC_CHARS ? { say: 'hdSayWith', name: first, topic: title } : { say: 'hdSayName' };
    }
  }
  return { say: 'hdSayName' };
}

function today(t: number): string {
  const d = new Date(t);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

export class HeyTip {
  private readonly now: () => number;
  private readonly examples = new Map<string, { at: number; say: string; topic: boolean }>();
  private lastShownTopic = false;

  constructor(private readonly d: TipDeps) {
    this.now = d.now ?? (() => Date.now());
  }

  read(user: string): TipRecord {
    const v = readJson(prefixedKey('nupi.heyDiscover.', user)) as Partial<TipRecord> | null;
    if (!v || typeof v !== 'object') return fresh();
    const num = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : null);
    return {
      shown: num(v.shown) ?? 0,
      gone: v.gone === 'x' || v.gone === 'max' || v.gone === 'learned' ? v.gone : null,
      day: typeof v.day === 'string' ? v.day : null,
      sinceTip: num(v.sinceTip),
      sinceLine: num(v.sinceLine),
    };
  }

  private write(user: string, r: TipRecord): void {
    writeJson(prefixedKey('nupi.heyDiscover.', user), r);
  }

  private may(user: string): boolean {
    const r = this.read(user);
    return this.d.allowed() && this.d.usedAssistant() === false && r.gone === null && r.shown < TIP_MAX && r.day !== today(this.now());
  }

  /** A dictation was pasted: counts it, and may show the tip a second later. */
  pasted(): void {
    const user = this.d.user();
    if (user === null) return;
    const r = this.read(user);
    if (r.sinceTip !== null) r.sinceTip += 1;
    if (r.sinceLine !== null) r.sinceLine += 1;
    this.write(user, r);
    if (!this.may(user)) return;
    void this.example(user).then((ex) => {
      setTimeout(() => {
        if (this.d.user() !== user || !this.may(user)) return;
        this.lastShownTopic = ex.topic;
        void this.d.emit('nupi://pill-tip', { say: ex.say, key: this.d.keyLabel() }).catch((err) => this.d.report('hey_tip', err));
      }, TIP_DELAY_MS);
    });
  }

  /** The counters the "hey_nupi" event carries. */
  counters(): Record<string, unknown> {
    const user = this.d.user();
    const r = user === null ? fresh() : this.read(user);
    return { tip_shown: r.shown, tip_gone: r.gone, since_tip: r.sinceTip, since_line: r.sinceLine };
  }

  /** A phrase began a conversation: the user knows the way. */
  learned(): void {
    const user = this.d.user();
    if (user === null) return;
    const r = this.read(user);
    if (r.gone === null) this.write(user, { ...r, gone: 'learned' });
  }

  shown(): void {
    const user = this.d.user();
    if (user === null) return;
    const r = this.read(user);
    r.shown += 1;
    r.day = today(this.now());
    r.sinceTip = 0;
    if (r.shown >= TIP_MAX && r.gone === null) r.gone = 'max';
    this.write(user, r);
    this.d.usage('hey_tip_shown', { count: r.shown, topic: this.lastShownTopic, already_done: this.d.usedAssistant() === true });
  }

  gone(why: unknown): void {
    const user = this.d.user();
    if (user === null) return;
    const r = this.read(user);
    if (why === 'x') {
      r.gone = 'x';
      this.write(user, r);
    }
    this.d.usage('hey_tip_gone', { why: typeof why === 'string' ? why : null, count: r.shown });
  }

  private async example(user: string): Promise<{ say: string; topic: boolean }> {
    const cached = this.examples.get(user);
    if (cached && this.now() - cached.at < EXAMPLE_CACHE_MS) return cached;
    let meetings: ExampleMeeting[] = [];
    try {
      meetings = await this.d.meetings();
    } catch (err) {
      this.d.report('hey_tip_example', err);
    }
    const ex = chooseExample(meetings, this.d.me());
    const say = ex.say === 'hdSayWith' ? fillPlaceholders(uiText('hdSayWith'), { name: ex.name, topic: ex.topic }) : uiText('hdSayName');
    const entry = { at: this.now(), say, topic: ex.say === 'hdSayWith' };
    this.examples.set(user, entry);
    return entry;
  }
}
