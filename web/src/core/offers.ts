// Meeting offers from the calendar: per calendar event, when it was offered
// and answered, so an event is offered once, an answer anywhere withdraws it
// everywhere, and offers nobody answered are counted once.
import { platform, type PagePlatform } from './platform';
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

const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** The stored records; anything that is not a record reads as absent. */
export function offers(): OfferStore {
  const v = readJson('nupi.offers');
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return {};
  const out: OfferStore = {};
  for (const [id, r] of Object.entries(v as Record<string, unknown>)) {
    if (r === null || typeof r !== 'object' || Array.isArray(r)) continue;
    const x = r as Record<string, unknown>;
    if (!isNum(x.startsAt) || !isNum(x.endsAt)) continue;
    const rec: OfferRecord = { startsAt: x.startsAt, endsAt: x.endsAt };
    if (isNum(x.offeredAt)) rec.offeredAt = x.offeredAt;
    if (isNum(x.answeredAt)) rec.answeredAt = x.answeredAt;
    if (x.ignored === true) rec.ignored = true;
    out[id] = rec;
  }
  return out;
}

export function saveOffers(store: OfferStore): boolean {
  return writeJson('nupi.offers', store);
}

const events = (store: OfferStore): OfferEvent[] => Object.entries(store).map(([id, r]) => ({ id, ...r }));

/** The records whose end is less than 24 hours ago. */
export function pruneOffers(store: OfferStore, now: number): OfferStore {
  const out: OfferStore = {};
  for (const [id, r] of Object.entries(store)) if (now - r.endsAt < KEEP_AFTER_END_MS) out[id] = r;
  return out;
}

/** The first offered, unanswered event whose window from `lead` before its start to its end holds now. */
export function activeOffer(store: OfferStore, now: number, lead: number = OFFER_LEAD_MS): OfferEvent | null {
  return events(store).find((e) => e.offeredAt !== undefined && e.answeredAt === undefined && e.startsAt - lead <= now && now < e.endsAt) ?? null;
}

/** The unanswered events from 15 minutes before their start to their end, soonest first. */
export function comingUp(store: OfferStore, now: number): OfferEvent[] {
  return events(store)
    .filter((e) => e.answeredAt === undefined && e.startsAt - COMING_UP_MS <= now && now < e.endsAt)
    .sort((a, b) => a.startsAt - b.startsAt);
}

/**
 * The offered events that ended without an answer and were not counted
 * yet; they carry `ignored` afterwards (saved), so each is told once.
 */
export function ignoredOffers(store: OfferStore, now: number): OfferEvent[] {
  const found = events(store).filter((e) => e.offeredAt !== undefined && e.answeredAt === undefined && !e.ignored && e.endsAt <= now);
  if (found.length === 0) return [];
  for (const e of found) store[e.id] = { ...store[e.id]!, ignored: true };
  saveOffers(store);
  return found.map((e) => ({ ...e }));
}

/** Marks the unanswered ones answered, saves, and withdraws their notices. */
export function answerOffers(ids: readonly string[], now: number): void {
  const store = offers();
  const marked: string[] = [];
  for (const id of ids) {
    const r = store[id];
    if (!r || r.answeredAt !== undefined) continue;
    store[id] = { ...r, answeredAt: now };
    marked.push(id);
  }
  if (marked.length === 0) return;
  saveOffers(store);
  void withdrawOffers(marked);
}

/** Answers one event, writing its record when there was none. */
export function answerOffer(id: string, starts: number, ends: number, now: number): void {
  const store = offers();
  const had = store[id];
  if (had?.answeredAt !== undefined) return;
  store[id] = { ...had, startsAt: starts, endsAt: ends, answeredAt: now };
  saveOffers(store);
  void withdrawOffers([id]);
}

let withdrawFailed: ((err: unknown, count: number) => void) | null = null;

/** Where a failed withdrawal goes (the main page reports it). */
export function onWithdrawFailed(handler: ((err: unknown, count: number) => void) | null): void {
  withdrawFailed = handler;
}

/** Asks the platform to withdraw the scheduled notices of the events. */
export async function withdrawOffers(ids: readonly string[]): Promise<void> {
  if (ids.length === 0) return;
  let native: PagePlatform['meetingOffers'];
  try {
    native = platform().meetingOffers;
  } catch {
    return;
  }
  if (!native) return;
  try {
    await (native.withdraw as (ids: string[]) => Promise<unknown>)([...ids]);
  } catch (err) {
    withdrawFailed?.(err, ids.length);
  }
}

const shown = new Set<string>();

/** Withdraws every stored event, forgets the shown ones and removes the key (on every session change). */
export function clearOffers(): void {
  const ids = Object.keys(offers());
  shown.clear();
  removeKey('nupi.offers');
  void withdrawOffers(ids);
}

export function markShown(id: string): void {
  shown.add(id);
}

export function isShown(id: string): boolean {
  return shown.has(id);
}

export function shownIds(): string[] {
  return [...shown];
}

export function unmarkShown(id: string): void {
  shown.delete(id);
}

/** For tests. */
export function resetOffers(): void {
  shown.clear();
  withdrawFailed = null;
}
