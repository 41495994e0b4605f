// Meeting offers from the calendar: per calendar event, when it was offered
// and answered, so an event is offered once, an answer anywhere withdraws it
// everywhere, and offers nobody answered are counted once.
import { platform } from './platform';
import { readJson, removeKey, writeJson } from './storage';

export interface OfferRecord {
  startsAt: number;
  endsAt: number;
  offeredAt?: number;
  answeredAt?: number;
  ignored?: boolean;
}

export type OfferStore = Record<string, OfferRecord>;

export interface OfferEvent extends OfferRecord {
  id: string;
}

export const OFFER_LEAD_MS = 5 * 60_000;
export const COMING_UP_MS = 15 * 60_000;
export const KEEP_AFTER_END_MS = 24 * 3600_000;

const notYet = (what: string): never => {
  throw new Error(`${what}: not yet`);
};

export function offers(): OfferStore {
  return notYet('offers');
}

export function saveOffers(store: OfferStore): boolean {
  return notYet(`saveOffers ${Object.keys(store).length}`);
}

export function pruneOffers(store: OfferStore, now: number): OfferStore {
  return notYet(`pruneOffers ${Object.keys(store).length} ${now}`);
}

export function activeOffer(store: OfferStore, now: number, lead: number = OFFER_LEAD_MS): OfferEvent | null {
  return notYet(`activeOffer ${Object.keys(store).length} ${now} ${lead}`);
}

export function comingUp(store: OfferStore, now: number): OfferEvent[] {
  return notYet(`comingUp ${Object.keys(store).length} ${now}`);
}

export function ignoredOffers(store: OfferStore, now: number): OfferEvent[] {
  return notYet(`ignoredOffers ${Object.keys(store).length} ${now}`);
}

export function answerOffers(ids: readonly string[], now: number): void {
  notYet(`answerOffers ${ids.length} ${now}`);
}

export function answerOffer(id: string, starts: number, ends: number, now: number): void {
  notYet(`answerOffer ${id} ${starts} ${ends} ${now}`);
}

export function withdrawOffers(ids: readonly string[]): Promise<void> {
  return Promise.reject(new Error(`withdrawOffers ${ids.length}: not yet`));
}

/** Where a failed withdrawal goes (the main page reports it). */
export function onWithdrawFailed(handler: ((err: unknown, count: number) => void) | null): void {
  notYet(`onWithdrawFailed ${typeof handler}`);
}

export function clearOffers(): void {
  notYet('clearOffers');
}

export function markShown(id: string): void {
  notYet(`markShown ${id}`);
}

export function isShown(id: string): boolean {
  return notYet(`isShown ${id}`);
}

export function shownIds(): string[] {
  return notYet('shownIds');
}

export function unmarkShown(id: string): void {
  notYet(`unmarkShown ${id}`);
}

void platform;
void readJson;
void removeKey;
void writeJson;
