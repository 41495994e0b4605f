// Call offers of the main page: while a meeting application is in a call,
// offer to record it, on the coming-up bar when the main window is in front
// and as a desktop notice when it is not. Every decision is a usage event.
import { type CalendarMeeting, type OfferNote, type SoundSource } from '../core/call-episodes';

export const POLL_EVERY_MS = 4000;
export const ACCOUNT_GONE = 'The offer’s account is no longer active';
export const ACCOUNT_CHANGED = 'The account changed before the offer could be accepted';

/** What the coming-up bar shows; null while it is hidden. */
export interface ComingUpBar {
  /** The sound source the offer is for. */
  id: string;
  appName: string;
  meeting: CalendarMeeting | null;
  /** The meeting title, or the application name and "looks like it is in a call". */
  text: string;
}

export type Where = 'bar' | 'notice' | 'card';

/** What accepting asks of the router: open the recording screen (and start one without a meeting). */
export interface OpenRecord {
  meeting: CalendarMeeting | null;
  start: boolean;
  where: Where;
  app: string;
}

export interface CallOfferLinks {
  signedInUser(): string | null;
  offersOn(): boolean;
  mutedApps(): ReadonlyArray<{ id: string; name: string }>;
  /** Mutes an application; false when the list would not hold. */
  muteApp(app: { id: string; name: string }): boolean;
  calendarGeneration(): number;
  /** The calendar event happening now that has an online link. */
  currentMeeting(): Promise<CalendarMeeting | null>;
  openRecord(what: OpenRecord): void | Promise<void>;
  openSettings(): void;
  markMeetingTaken(meeting: CalendarMeeting): void;
  isLinux(): boolean;
  uuid(): string;
  setTick(f: () => void, ms: number): unknown;
  clearTick(t: unknown): void;
}

const notYet = (what: string): never => {
  throw new Error(`${what}: not yet`);
};

export function linkCallOffers(parts: Partial<CallOfferLinks>): void {
  notYet(`linkCallOffers ${typeof parts}`);
}

/** Starts the poll and the answer listeners; the answer stops them. */
export function startCallOffers(): Promise<() => void> {
  return Promise.reject(new Error('startCallOffers: not yet'));
}

/** One poll (also run by the timer). */
export function pollCallOffers(): Promise<void> {
  return Promise.reject(new Error('pollCallOffers: not yet'));
}

export function barState(): ComingUpBar | null {
  return notYet('barState');
}

export function onBar(f: (bar: ComingUpBar | null) => void): () => void {
  return notYet(`onBar ${typeof f}`);
}

/** The bar's Record button. */
export function barRecord(): Promise<void> {
  return Promise.reject(new Error('barRecord: not yet'));
}

/** The bar's close button. */
export function barDismiss(): void {
  notYet('barDismiss');
}

/** A calendar change: forget the matching and hide what was offered through it. */
export function calendarInvalidated(): void {
  notYet('calendarInvalidated');
}

/** A change of sign-in: forget everything. */
export function signInChanged(): void {
  notYet('signInChanged');
}

/** The source application of the recording an offer started, while it starts. */
export function offerSourceApp(): string | null {
  return notYet('offerSourceApp');
}

export function resetCallOffers(): void {
  // filled in with the module
}

export type { OfferNote, SoundSource };
