// The three browser-trip lanes ("signin", "calendar", "link"): a newer trip
// in a lane cancels the older one, and when the native side could not open
// a browser its "nupi://signin-link" address is offered to the user. A
// browser that opened may still show nothing: after a few seconds without
// a return the trip's address ("nupi://signin-waiting") is offered too.
import { invokeCommand, listenEvent, type Unlisten } from '../shell/event';
import { platform } from './platform';
import { SUPERSEDED, adoptSession, sessionToken, signInGeneration, type Session } from './session';
import { track } from './usage';

export type Lane = 'signin' | 'calendar' | 'link';

const counters: Record<Lane, number> = { signin: 0, calendar: 0, link: 0 };

export function laneCounter(lane: Lane): number {
  return counters[lane];
}

function ticketOf(): string {
  const c = globalThis.crypto;
  if (typeof c.randomUUID === 'function') return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// ---- link offers (view-free: the screens draw them) ------------------------

export interface LinkOffer {
  lane: Lane;
  errand: string;
  url: string;
  why: string;
  copied: boolean;
  /** The lane's counter when the offer came. */
  counter: number;
  /** A browser was opened, but nothing came back yet. */
  waiting: boolean;
}

/** How long a trip waits for the browser before its address is offered. */
export const WAITING_OFFER_MS = 5000;

let offer: LinkOffer | null = null;
const offerListeners = new Set<(o: LinkOffer | null) => void>();

function tellOffer(): void {
  for (const f of [...offerListeners]) {
    try {
      f(offer);
    } catch (err) {
      console.error('[nupi] link offer listener failed', err);
    }
  }
}

export function linkOffer(): LinkOffer | null {
  return offer;
}

export function onLinkOffer(f: (o: LinkOffer | null) => void): () => void {
  offerListeners.add(f);
  return () => offerListeners.delete(f);
}

/** The screen showed the dialog; `held` when it first waited for another sheet. */
export function linkOfferShown(held: boolean): void {
  if (offer) track('connect_no_browser', { errand: offer.errand, why: offer.why.slice(0, 200), held: held ? 1 : 0 });
}

export function linkOfferCopied(): void {
  if (!offer) return;
  offer.copied = true;
  track('connect_link_copied', { errand: offer.errand });
}

/** The user closed the dialog: an uncopied address gives the trip up. */
export async function closeLinkOffer(): Promise<void> {
  const o = offer;
  if (!o) return;
  offer = null;
  tellOffer();
  track('connect_link_closed', { errand: o.errand, copied: o.copied ? 1 : 0 });
  // The browser of a waiting trip may still come back: only a trip that
  // never had one is given up.
  if (!o.copied && !o.waiting && counters[o.lane] === o.counter) {
    try {
      await invokeCommand('stop_browser_trip', { lane: o.lane });
    } catch (err) {
      console.error('[nupi] stop_browser_trip failed', err);
    }
  }
}

// ---- trips ---------------------------------------------------------------------

interface LinkPayload {
  ticket?: unknown;
  url?: unknown;
  why?: unknown;
}

/** Runs one trip of a lane with its native command; the ticket is added to `args`. */
export async function runTrip<T>(lane: Lane, errand: string, cmd: string, args: Record<string, unknown>): Promise<T> {
  const mine = ++counters[lane];
  const ticket = ticketOf();
  const stops: Unlisten[] = [];
  let later: ReturnType<typeof setTimeout> | null = null;
  const ours = (p: LinkPayload | null | undefined): p is LinkPayload & { url: string } =>
    counters[lane] === mine && !!p && p.ticket === ticket && typeof p.url === 'string';
  try {
    // Both listeners at once; one that did start is ended whatever the other did.
    const listening = await Promise.allSettled([
      listenEvent<LinkPayload>('nupi://signin-link', (e) => {
        const p = e.payload;
        if (!ours(p)) return;
        // A new offer in the lane takes the place of the one before.
        offer = { lane, errand, url: p.url, why: typeof p.why === 'string' ? p.why : '', copied: false, counter: mine, waiting: false };
        tellOffer();
      }),
      listenEvent<LinkPayload>('nupi://signin-waiting', (e) => {
        const p = e.payload;
        if (!ours(p)) return;
        if (later !== null) clearTimeout(later);
        later = setTimeout(() => {
          later = null;
          if (counters[lane] !== mine || (offer && offer.lane === lane && offer.counter === mine)) return;
          offer = { lane, errand, url: p.url, why: 'waiting', copied: false, counter: mine, waiting: true };
          tellOffer();
        }, WAITING_OFFER_MS);
      }),
    ]);
    for (const l of listening) if (l.status === 'fulfilled') stops.push(l.value);
    for (const l of listening) if (l.status === 'rejected') throw l.reason;
    if (counters[lane] !== mine) throw SUPERSEDED;
    return await invokeCommand<T>(cmd, { ...args, ticket });
  } finally {
    if (later !== null) clearTimeout(later);
    for (const stop of stops) stop();
    if (offer && offer.lane === lane && offer.counter === mine) {
      offer = null;
      tellOffer();
    }
  }
}

/** Whether a trip's failure is the quiet end of a superseded trip. */
export function isSuperseded(err: unknown): boolean {
  const t = typeof err === 'string' ? err : err instanceof Error ? err.message : '';
  return t === SUPERSEDED || t.startsWith('canceled|') && t.includes('why=superseded');
}

/** "Desktop · 2026-12-19" (UTC day); "Windows" or "Mac" on those systems. */
export function deviceName(now: Date = new Date()): string {
  let surface = 'linux';
  try {
    surface = platform().surface;
  } catch {
    // the default name is fine before start
  }
  const head = surface === 'windows' ? 'Windows' : surface === 'macos' ? 'Mac' : 'Desktop';
  return `${head} · ${now.toISOString().slice(0, 10)}`;
}

export interface SignInResult {
  adopted: number;
  user: Session['user'];
}

/** A provider trip: its session adopted with the generation read before it. */
export async function signInTrip(provider: string): Promise<SignInResult> {
  const gen = signInGeneration();
  const answer = await runTrip<{ token?: unknown; user?: unknown; adopted?: unknown }>('signin', 'signin', 'sign_in', {
    apiBase: platform().apiBase,
    deviceName: deviceName(),
    provider,
  });
  const session = {
    token: answer?.token,
    user: answer?.user,
    adoptedRecordings: typeof answer?.adopted === 'number' ? answer.adopted : 0,
  } as Session;
  const adopted = adoptSession(session, gen);
  return { adopted, user: session.user };
}

export interface CalendarErrand {
  provider: string;
  hint?: string | null;
  /** "calendar" or "mailbox" (null when the errand has no kind). */
  kind?: string | null;
  /** What a mailbox connection asks for. */
  want?: string | null;
}

/** A calendar or mailbox connection: the callback's query as URL parameters. */
export async function calendarTrip(errand: CalendarErrand): Promise<URLSearchParams> {
  const kind = errand.kind ?? null;
  const answer = await runTrip<{ query?: unknown }>('calendar', kind ?? 'calendar', 'calendar_authorize', {
    apiBase: platform().apiBase,
    token: sessionToken(),
    provider: errand.provider,
    hint: errand.hint ?? null,
    purpose: kind,
    want: kind === 'mailbox' ? (errand.want ?? null) : null,
  });
  return new URLSearchParams(typeof answer?.query === 'string' ? answer.query : '');
}

/** For tests. */
export function resetTrips(): void {
  counters.signin = counters.calendar = counters.link = 0;
  offer = null;
  offerListeners.clear();
}
