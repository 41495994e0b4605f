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

const notYet = (what: string): never => {
  throw new Error(`${what}: not yet`);
};

export class Episodes {
  /** Runs when a source's episode ends (after two missed polls). */
  constructor(
    readonly onUntell: (id: string) => void = () => {},
    readonly onEnd: (id: string) => void = () => {},
  ) {}
  poll(inCall: Iterable<string>): string[] {
    return notYet(`poll ${typeof inCall}`);
  }
  settle(id: string): void {
    notYet(`settle ${id}`);
  }
  tell(id: string): void {
    notYet(`tell ${id}`);
  }
  untell(id: string): void {
    notYet(`untell ${id}`);
  }
  count(id: string): void {
    notYet(`count ${id}`);
  }
  answered(id: string): boolean {
    return notYet(`answered ${id}`);
  }
  told(id: string): boolean {
    return notYet(`told ${id}`);
  }
  counted(id: string): boolean {
    return notYet(`counted ${id}`);
  }
  note(id: string): OfferNote | undefined {
    return notYet(`note ${id}`);
  }
  jot(id: string, note: OfferNote): void {
    notYet(`jot ${id} ${typeof note}`);
  }
  keep(id: string, expected: OfferNote | undefined, next: OfferNote): boolean {
    return notYet(`keep ${id} ${typeof expected} ${typeof next}`);
  }
  forget(): void {
    notYet('forget');
  }
  end(id: string): void {
    notYet(`end ${id}`);
  }
  ids(): string[] {
    return notYet('ids');
  }
}

/** A factory in the shape the card page also uses. */
export function episodes(onUntell?: (id: string) => void, onEnd?: (id: string) => void): Episodes {
  return new Episodes(onUntell, onEnd);
}

export function verdict(source: Pick<SoundSource, 'id' | 'micOpen'>, facts: VerdictFacts): Verdict {
  return notYet(`verdict ${source.id} ${typeof facts}`);
}

export const KNOWN_APPS: readonly string[] = [];

export function appKind(name: string): string | null {
  return notYet(`appKind ${name}`);
}

export function fitsApp(meeting: Pick<CalendarMeeting, 'kind'> | null | undefined, appName: string): boolean {
  return notYet(`fitsApp ${typeof meeting} ${appName}`);
}

export function choose<T extends Pick<SoundSource, 'micOpen'>>(candidates: readonly T[], accept?: (c: T) => boolean): T | null {
  return notYet(`choose ${candidates.length} ${typeof accept}`);
}
