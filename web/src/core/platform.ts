// The record the main page hands to the shared core at start. Nothing of
// the core that needs it may run before `start`.

export interface PagePlatform {
  /** Base address of the product's API server, without trailing slashes. */
  apiBase: string;
  /** Web build id, e.g. "0.2.302-3f2a9d22". */
  build: string;
  surface: 'linux' | 'windows' | 'macos';
  analytics: { key: string };
  upload?: (recordingId: string, capture: unknown) => Promise<unknown>;
  discard?: (capture: unknown) => Promise<unknown>;
  live?: { push: (recordingId: string) => Promise<unknown>; abandon: (recordingId: string) => Promise<unknown> };
  meterShare?: (level: number) => number;
  signIn?: (...args: never[]) => Promise<unknown>;
  signInProviders?: readonly string[];
  linkIdentity?: (...args: never[]) => Promise<unknown>;
  calendars?: { connect: (...args: never[]) => Promise<unknown> };
  meetingOffers?: { schedule: (...args: never[]) => Promise<unknown>; withdraw: (...args: never[]) => Promise<unknown> };
  /** The main page's own members are its business. */
  [member: string]: unknown;
}

export const NO_PLATFORM = 'no platform: start() was not called';

let current: PagePlatform | null = null;

/** A host name of this machine. */
export function isLoopback(host: string): boolean {
  const h = host.toLowerCase();
  return h === 'localhost' || h.endsWith('.localhost') || h === '[::1]' || /^127(\.\d{1,3}){3}$/.test(h);
}

/**
 * The API base as the pages may use it: it receives the bearer token, so
 * only https, or plain http to this machine; anything else counts as not
 * configured ("") with one console line saying why.
 */
export function usableApiBase(base: string): string {
  const bare = base.replace(/\/+$/, '');
  if (bare === '') return '';
  let url: URL;
  try {
    url = new URL(bare);
  } catch {
    console.error('[nupi] API address ignored: it is not an address');
    return '';
  }
  if (url.protocol === 'https:') return bare;
  if (url.protocol === 'http:' && isLoopback(url.hostname)) return bare;
  console.error(`[nupi] API address ignored: ${url.origin} is not https (plain http only to this machine)`);
  return '';
}

/** Sets the platform record; the main page strips trailing slashes first, and so do we. */
export function start(record: PagePlatform): void {
  current = { ...record, apiBase: usableApiBase(record.apiBase) };
}

export function platform(): PagePlatform {
  if (!current) throw new Error(NO_PLATFORM);
  return current;
}

/** The surface named by a user agent. */
export function surfaceOf(userAgent: string): PagePlatform['surface'] {
  if (userAgent.includes('Windows')) return 'windows';
  if (userAgent.includes('Linux')) return 'linux';
  return 'macos';
}

/** Release builds are the only ones that send error reports and diagnostics. */
export function isReleaseBuild(build: string): boolean {
  return /^\d+$/.test(build) || /^\d+\.\d+\.\d+-[0-9a-f]{7,40}$/.test(build);
}

/** For tests: forget the record. */
export function stopPlatform(): void {
  current = null;
}
