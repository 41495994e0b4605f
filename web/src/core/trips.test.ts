import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { start, stopPlatform } from './platform';
import { SUPERSEDED, resetSession } from './session';
import { WAITING_OFFER_MS, closeLinkOffer, deviceName, isSuperseded, linkOffer, resetTrips, runTrip, signInTrip } from './trips';

interface Handler {
  event: string;
  handler: (e: { event: string; target: string | null; payload: unknown }) => void;
}

// A bridge whose listen call answers only when the test lets it.
function bridge() {
  const handlers = new Map<number, Handler>();
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const listens: Array<() => void> = [];
  const held: Array<{ cmd: string; args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
  let next = 1;
  vi.stubGlobal('__NUPI_IPC__', {
    label: 'main',
    invoke(cmd: string, args: Record<string, unknown>) {
      calls.push({ cmd, args });
      if (cmd === 'plugin:event|listen') return new Promise<void>((r) => listens.push(() => r()));
      if (cmd === 'plugin:event|unlisten') return Promise.resolve();
      return new Promise((resolve, reject) => held.push({ cmd, args, resolve, reject }));
    },
    on(event: string, _t: string | null, handler: Handler['handler']) {
      handlers.set(next, { event, handler });
      return next++;
    },
    off(id: number) {
      handlers.delete(id);
    },
  });
  const deliver = (payload: unknown, event = 'nupi://signin-link'): void => {
    for (const h of handlers.values()) if (h.event === event) h.handler({ event: h.event, target: null, payload });
  };
  return { calls, listens, held, deliver, handlers };
}

beforeEach(() => {
  vi.stubGlobal('localStorage', new FakeStorage());
  start({ apiBase: 'https://api.example.test', build: 'dev', surface: 'linux', analytics: { key: '' } });
});
afterEach(() => {
  resetTrips();
  resetSession();
  stopPlatform();
  vi.unstubAllGlobals();
});

describe('browser-trip lanes', () => {
  it('a trip whose lane moved while its listener was set up ends as superseded without starting', async () => {
    const b = bridge();
    const first = runTrip('signin', 'signin', 'sign_in', { provider: 'google' });
    const second = runTrip('signin', 'signin', 'sign_in', { provider: 'apple' });
    b.listens.forEach((go) => go());
    await expect(first).rejects.toBe(SUPERSEDED);
    await vi.waitFor(() => expect(b.held).toHaveLength(1));
    expect(b.held[0]!.args.provider).toBe('apple');
    b.held[0]!.resolve({ query: 'x' });
    await expect(second).resolves.toEqual({ query: 'x' });
    // Both listeners are gone once the trips ended.
    expect(b.handlers.size).toBe(0);
  });

  it('another lane\'s trip does not supersede, and the offer ends with its trip', async () => {
    const b = bridge();
    const cal = runTrip('calendar', 'calendar', 'calendar_authorize', {});
    const link = runTrip('link', 'link', 'link_authorize', {});
    b.listens.forEach((go) => go());
    await vi.waitFor(() => expect(b.held).toHaveLength(2));
    b.deliver({ ticket: b.held[0]!.args.ticket, url: 'https://idp.example/c' });
    b.deliver({ ticket: b.held[1]!.args.ticket, url: 42 });
    expect(linkOffer()).toMatchObject({ lane: 'calendar', url: 'https://idp.example/c', why: '' });
    b.held[0]!.reject('sheet-failed');
    await expect(cal).rejects.toBe('sheet-failed');
    expect(linkOffer()).toBeNull();
    b.held[1]!.resolve({ query: '' });
    await link;
  });

  it('a browser that opened but shows nothing: the address is offered after a few seconds, and only while the trip is current', async () => {
    vi.useFakeTimers();
    try {
      const b = bridge();
      const first = runTrip('signin', 'signin', 'sign_in', { provider: 'google' });
      b.listens.forEach((go) => go());
      await vi.waitFor(() => expect(b.held).toHaveLength(1));
      const ticket = b.held[0]!.args.ticket;
      b.deliver({ ticket: 'another', url: 'https://idp.example/other' }, 'nupi://signin-waiting');
      b.deliver({ ticket, url: 'https://idp.example/a' }, 'nupi://signin-waiting');
      await vi.advanceTimersByTimeAsync(WAITING_OFFER_MS - 1);
      expect(linkOffer()).toBeNull();
      await vi.advanceTimersByTimeAsync(1);
      expect(linkOffer()).toMatchObject({ lane: 'signin', url: 'https://idp.example/a', waiting: true });
      // A newer press: its own trip, the old offer goes with the old trip.
      const second = runTrip('signin', 'signin', 'sign_in', { provider: 'apple' });
      b.listens.forEach((go) => go());
      await vi.waitFor(() => expect(b.held).toHaveLength(2));
      b.held[0]!.reject(SUPERSEDED);
      await expect(first).rejects.toBe(SUPERSEDED);
      expect(linkOffer()).toBeNull();
      // The newer trip's waiting address, then its return before the offer: nothing shown.
      b.deliver({ ticket: b.held[1]!.args.ticket, url: 'https://idp.example/b' }, 'nupi://signin-waiting');
      b.held[1]!.resolve({ query: '' });
      await second;
      await vi.advanceTimersByTimeAsync(WAITING_OFFER_MS * 2);
      expect(linkOffer()).toBeNull();
      expect(b.handlers.size).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it('closing a waiting offer does not give its trip up; closing a no-browser offer does', async () => {
    vi.useFakeTimers();
    try {
      const b = bridge();
      const trip = runTrip('calendar', 'calendar', 'calendar_authorize', {});
      b.listens.forEach((go) => go());
      await vi.waitFor(() => expect(b.held).toHaveLength(1));
      const ticket = b.held[0]!.args.ticket;
      b.deliver({ ticket, url: 'https://idp.example/w' }, 'nupi://signin-waiting');
      await vi.advanceTimersByTimeAsync(WAITING_OFFER_MS);
      expect(linkOffer()?.waiting).toBe(true);
      await closeLinkOffer();
      expect(b.calls.some((c) => c.cmd === 'stop_browser_trip')).toBe(false);
      b.deliver({ ticket, url: 'https://idp.example/n', why: 'no browser' });
      expect(linkOffer()).toMatchObject({ waiting: false, url: 'https://idp.example/n' });
      void closeLinkOffer();
      await vi.waitFor(() => expect(b.held.map((h) => h.cmd)).toContain('stop_browser_trip'));
      b.held.find((h) => h.cmd === 'stop_browser_trip')!.resolve(null);
      b.held[0]!.reject(SUPERSEDED);
      await expect(trip).rejects.toBe(SUPERSEDED);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a sign-in answer without a token is refused, not stored', async () => {
    const b = bridge();
    const trip = signInTrip('google');
    b.listens.forEach((go) => go());
    await vi.waitFor(() => expect(b.held).toHaveLength(1));
    b.held[0]!.resolve({ user: { id: 'u' } });
    await expect(trip).rejects.toThrow('the sign-in answered without a token and user');
  });

  it.each([
    ['linux', 'Desktop · 2026-01-02'],
    ['windows', 'Windows · 2026-01-02'],
    ['macos', 'Mac · 2026-01-02'],
  ] as const)('device name on %s', (surface, want) => {
    start({ apiBase: 'https://api.example.test', build: 'dev', surface, analytics: { key: '' } });
    expect(deviceName(new Date('2026-01-02T00:30:00Z'))).toBe(want);
  });

  it.each([
    ['canceled|why=superseded', true],
    [new Error('canceled|why=superseded'), true],
    ['canceled|presented=no', false],
    ['superseded', false],
  ])('%s is superseded: %s', (err, want) => {
    expect(isSuperseded(err)).toBe(want);
  });
});
