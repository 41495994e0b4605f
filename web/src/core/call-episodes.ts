// The pure parts of call offers, shared by the main page and the card page:
// the episode tracker per sound source, the verdict on how to offer, the
// application kinds and the choice among several calls.

export interface SoundSource {
  id: string;
  name: string;
  meetingApp: boolean;
  active: boolean;
  inCall: boolean;
  micOpen: boolean;
}

export interface CalendarMeeting {
  id?: string;
  title?: string | null;
  /** Online kind of the meeting's link: "zoom", "teams", "other", … */
  kind?: string | null;
  link?: string | null;
  startsAt?: number;
  endsAt?: number;
  [k: string]: unknown;
}

export interface OfferNote {
  meeting: CalendarMeeting | null;
  kind: string | null;
  account: string | null;
  calendar: number;
  trigger?: string;
  tabKey?: string;
}

export type Verdict = 'recording' | 'bar' | 'banner';

export interface VerdictFacts {
  recording: boolean;
  front: boolean;
  told: boolean;
  mayInterrupt: boolean;
}

/**
 * Per sound source: whether its offer was answered, told (a notice went
 * out), counted (its offer was shown once), the offer record it was made
 * for, and how many polls in a row it was missing from the calls.
 */
export class Episodes {
  private readonly answeredSet = new Set<string>();
  private readonly toldSet = new Set<string>();
  private readonly countedSet = new Set<string>();
  private readonly notes = new Map<string, OfferNote>();
  private readonly misses = new Map<string, number>();

  constructor(
    /** Withdraws the notice of an id that stops being told. */
    readonly onUntell: (id: string) => void = () => {},
    /** Runs when a source's episode ends. */
    readonly onEnd: (id: string) => void = () => {},
  ) {}

  /** Nothing known: no episode, note or miss to count down. */
  empty(): boolean {
    return this.answeredSet.size === 0 && this.toldSet.size === 0 && this.countedSet.size === 0 && this.notes.size === 0 && this.misses.size === 0;
  }

  ids(): string[] {
    return [...new Set([...this.answeredSet, ...this.toldSet, ...this.countedSet, ...this.notes.keys()])];
  }

  /** One poll's calls: a known id missing from two polls in a row ends its episode. Answers the ended ids. */
  poll(inCall: Iterable<string>): string[] {
    const now = new Set(inCall);
    const ended: string[] = [];
    for (const id of this.ids()) {
      if (now.has(id)) {
        this.misses.delete(id);
        continue;
      }
      const n = (this.misses.get(id) ?? 0) + 1;
      if (n >= 2) {
        this.end(id);
        ended.push(id);
      } else this.misses.set(id, n);
    }
    return ended;
  }

  /** Answered: its notice goes, and later verdicts treat it as told. */
  settle(id: string): void {
    this.answeredSet.add(id);
    this.untell(id);
    this.toldSet.add(id);
  }

  tell(id: string): void {
    this.toldSet.add(id);
  }

  untell(id: string): void {
    if (!this.toldSet.delete(id)) return;
    this.onUntell(id);
  }

  count(id: string): void {
    this.countedSet.add(id);
  }

  answered(id: string): boolean {
    return this.answeredSet.has(id);
  }

  told(id: string): boolean {
    return this.toldSet.has(id);
  }

  counted(id: string): boolean {
    return this.countedSet.has(id);
  }

  note(id: string): OfferNote | undefined {
    return this.notes.get(id);
  }

  jot(id: string, note: OfferNote): void {
    this.notes.set(id, note);
  }

  /** Writes only when the current note is still the expected one; answers whether it wrote. */
  keep(id: string, expected: OfferNote | undefined, next: OfferNote): boolean {
    if (this.notes.get(id) !== expected) return false;
    this.notes.set(id, next);
    return true;
  }

  /** Forgets the calendar matching of every id. */
  forgetNotes(): void {
    this.notes.clear();
  }

  forget(): void {
    for (const id of [...this.toldSet]) this.untell(id);
    this.answeredSet.clear();
    this.toldSet.clear();
    this.countedSet.clear();
    this.notes.clear();
    this.misses.clear();
  }

  end(id: string): void {
    this.untell(id);
    this.answeredSet.delete(id);
    this.toldSet.delete(id);
    this.countedSet.delete(id);
    this.notes.delete(id);
    this.misses.delete(id);
    this.onEnd(id);
  }
}

/** A factory in the shape the card page also uses. */
export function episodes(onUntell?: (id: string) => void, onEnd?: (id: string) => void): Episodes {
  return new Episodes(onUntell, onEnd);
}

/** How to offer: not at all while recording, on the bar, or as a notice ("banner"). */
export function verdict(source: Pick<SoundSource, 'id' | 'micOpen'>, facts: VerdictFacts): Verdict {
  if (facts.recording) return 'recording';
  if (facts.front || facts.told || !source.micOpen || !facts.mayInterrupt) return 'bar';
  return 'banner';
}

const KINDS: Readonly<Record<string, string>> = { Zoom: 'zoom', 'Microsoft Teams': 'teams' };

/** The meeting applications the sound sources name. */
export const KNOWN_APPS: readonly string[] = [
  'Zoom',
  'Microsoft Teams',
  'Webex',
  'RingCentral',
  'Chrome',
  'Safari',
  'Firefox',
  'Edge',
  'Discord',
  'Slack',
  'WhatsApp',
  'Telegram',
  'FaceTime',
  'Jitsi',
  '8x8 Work',
];

export function appKind(name: string): string | null {
  return KINDS[name] ?? null;
}

/** A calendar meeting fits an application of no kind, a meeting of kind "other", or the same kind. */
export function fitsApp(meeting: Pick<CalendarMeeting, 'kind'> | null | undefined, appName: string): boolean {
  if (!meeting) return false;
  const kind = appKind(appName);
  return kind === null || meeting.kind === 'other' || meeting.kind === kind;
}

/** The first with an open microphone, else the first the test accepts, else the first. */
export function choose<T extends Pick<SoundSource, 'micOpen'>>(candidates: readonly T[], accept?: (c: T) => boolean): T | null {
  return candidates.find((c) => c.micOpen) ?? (accept ? candidates.find(accept) : undefined) ?? candidates[0] ?? null;
}
