// Stand-ins for the API client's surroundings: a scripted fetch that records
// every request, a small session/account state behind the client's hooks,
// and a seeded random source.
import { vi } from 'vitest';
import { connectApi } from '../../src/core/api';

export interface SeenRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

export type Scripted = Response | Error | ((req: SeenRequest) => Response | Promise<Response>);

export function json(status: number, body: unknown, headers: Record<string, string> = {}): Response {
  return new Response(status === 204 ? null : JSON.stringify(body), { status, headers: { 'content-type': 'application/json', ...headers } });
}

export function text(status: number, body: string, headers: Record<string, string> = {}): Response {
  return new Response(status === 204 ? null : body, { status, headers });
}

export const busy = (extra: Record<string, unknown> = {}): Response =>
  json(503, { code: 'busy', error: 'the server is busy', ...extra });

/** A fetch that answers from a script, in order, and records each request. */
export function scriptFetch(script: Scripted[]) {
  const seen: SeenRequest[] = [];
  const fake = vi.fn(async (url: string | URL | Request, init: RequestInit = {}) => {
    const headers: Record<string, string> = {};
    new Headers(init.headers).forEach((v, k) => (headers[k] = v));
    const req: SeenRequest = { url: String(url), method: init.method ?? 'GET', headers, body: init.body };
    seen.push(req);
    if (init.signal?.aborted) throw init.signal.reason;
    const next = script.shift();
    if (next === undefined) throw new Error(`unexpected request ${req.method} ${req.url}`);
    if (next instanceof Error) throw next;
    return typeof next === 'function' ? next(req) : next;
  });
  vi.stubGlobal('fetch', fake);
  return { seen, fake };
}

/** mulberry32: a small seeded generator, so delays repeat exactly. */
export function seeded(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export interface FakeAccounts {
  token: string | null;
  user: string | null;
  held: Map<string, string>;
  owners: Map<string, string>;
  accountIds: string[] | null;
  queued: Set<string>;
  usage: Array<[string, Record<string, unknown>]>;
  reports: Array<[string, unknown]>;
  lost: number;
}

/** Wires the client to a plain state; a refused token follows the session store's rule. */
export function fakeAccounts(random: () => number = () => 0.5): FakeAccounts {
  const s: FakeAccounts = {
    token: 'tok-session-0123456789abcdef',
    user: 'u-me',
    held: new Map(),
    owners: new Map(),
    accountIds: null,
    queued: new Set(),
    usage: [],
    reports: [],
    lost: 0,
  };
  connectApi({
    sessionToken: () => s.token,
    sessionUserId: () => s.user,
    tokenOf: (a) => s.held.get(a) ?? null,
    holdsOtherTokens: () => s.held.size > 0,
    ownerOf: (id) => s.owners.get(id) ?? null,
    recordOwner: (id, a) => void s.owners.set(id, a),
    accountIds: () => s.accountIds,
    isQueued: (id) => s.queued.has(id),
    tokenRefused: (t) => {
      if (t === s.token) {
        s.token = null;
        s.user = null;
        s.held.clear();
        s.lost++;
        return;
      }
      for (const [a, held] of [...s.held]) if (held === t) s.held.delete(a);
    },
    usage: (e, p) => void s.usage.push([e, p]),
    report: (a, e) => void s.reports.push([a, e]),
    uiLanguage: () => 'de',
    random,
  });
  return s;
}
