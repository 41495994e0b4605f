import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Placing, type Line, type PlacingDeps } from './placing';

interface Rig {
  p: Placing;
  places: unknown[];
  hangUps: string[];
  reads: number;
  usage: Array<[string, Record<string, unknown>]>;
  reports: string[];
  shown: Array<string | null>;
  line: string[];
}

const call = (status: string, extra: Record<string, unknown> = {}) => ({ call: { id: 'c1', status, to: '+491701234567', name: 'Ana', ring: 'phone', catchUpId: null, ...extra } });

function rig(o: { statuses?: Array<Record<string, unknown>>; placeDelay?: number; via?: string | null; line?: boolean | 'unready'; placed?: () => Promise<unknown> } = {}): Rig {
  const r: Rig = { places: [], hangUps: [], reads: 0, usage: [], reports: [], shown: [], line: [] } as unknown as Rig;
  const statuses = o.statuses ?? [call('ringing_you'), call('ringing_them'), call('connected', { catchUpId: 'rec-1' }), call('connected'), call('filed')];
  const line: Line = {
    ready: async () => (r.line.push('ready'), o.line !== 'unready'),
    placed: (id) => void r.line.push(`placed ${id}`),
    hangUp: () => void r.line.push('hangUp'),
  };
  const deps: PlacingDeps = {
    place: (body) => {
      r.places.push(body);
      if (o.placed) return o.placed();
      const first = body.ring === 'app' ? { call: { ...(statuses[0]!.call as object), ring: 'app' } } : statuses[0];
      return o.placeDelay ? new Promise((res) => setTimeout(() => res(first), o.placeDelay)) : Promise.resolve(first);
    },
    read: async () => statuses[Math.min(++r.reads, statuses.length - 1)],
    hangUp: async (id) => (r.hangUps.push(id), call('cancelled')),
    report: (area) => void r.reports.push(area),
    usage: (name, props) => void r.usage.push([name, props]),
    callsVia: () => (o.via === undefined ? null : o.via),
    line: o.line ? line : null,
    onChange: (c, failed) => void r.shown.push(c ? (c.status as string) : `failed: ${failed}`),
  };
  r.p = new Placing(deps);
  return r;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('placing a call', () => {
  it('follows the call every 1.5 s until it is final, keeping the catch-up recording', async () => {
    const r = rig();
    await r.p.place('+491701234567', 'Ana');
    expect(r.places).toEqual([{ to: '+491701234567', name: 'Ana' }]);
    expect(r.shown).toEqual(['ringing_you']);
    await vi.advanceTimersByTimeAsync(1_499);
    expect(r.reads).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.reads).toBe(1);
    await vi.advanceTimersByTimeAsync(1_500 * 2);
    expect(r.p.call?.catchUpId).toBe('rec-1');
    await vi.advanceTimersByTimeAsync(1_500 * 5);
    expect(r.reads).toBe(4);
    expect(r.shown).toEqual(['ringing_you', 'ringing_them', 'connected', 'connected', 'filed']);
    expect(r.usage.filter(([n]) => n === 'call_screen').map(([, p]) => p.status)).toEqual(['ringing_them', 'connected', 'filed']);
    expect(r.usage[0]).toEqual(['call_app', { action: 'placed', ring: 'phone', fell_back: false, call_id: 'c1', status: 'ringing_you' }]);
  });

  it.each<[string, string | null, boolean | 'unready', unknown, string[]]>([
    ['no place chosen, no line', null, false, { to: '1234567', name: null }, []],
    ['the phone chosen', 'phone', false, { to: '1234567', name: null, ring: 'phone' }, []],
    ['the app chosen, no line on this page', 'app', false, { to: '1234567', name: null, ring: 'phone' }, []],
    ['the app chosen, the line not ready', 'app', 'unready', { to: '1234567', name: null, ring: 'phone' }, ['ready', 'hangUp']],
    ['the app chosen, the line ready', 'app', true, { to: '1234567', name: null, ring: 'app' }, ['ready', 'placed c1']],
  ])('%s', async (_name, via, line, body, lineCalls) => {
    const r = rig({ via, line });
    await r.p.place('1234567', null);
    expect(r.places).toEqual([body]);
    // A line asked for a call the server rang on the phone hangs up.
    expect(r.line).toEqual(lineCalls);
    expect(r.p.fellBack).toBe(line === 'unready');
  });

  it('closing while the call is being placed hangs it up', async () => {
    const r = rig({ placeDelay: 800 });
    const placing = r.p.place('1234567', null);
    await vi.advanceTimersByTimeAsync(100);
    await r.p.close();
    await vi.advanceTimersByTimeAsync(800);
    await placing;
    expect(r.hangUps).toEqual(['c1']);
    expect(r.shown).toEqual([]);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(r.reads).toBe(0);
  });

  it('a refused placing shows the failure; an error that carries a call is that call', async () => {
    const r = rig({ placed: () => Promise.reject(new Error('HTTP 402: no minutes left')) });
    await r.p.place('1234567', null);
    expect([r.shown, r.reports]).toEqual([['failed: HTTP 402: no minutes left'], ['call_place']]);
    const held = rig({ placed: () => Promise.reject(Object.assign(new Error('HTTP 409'), { detail: call('ringing_you') })) });
    await held.p.place('1234567', null);
    expect(held.shown).toEqual(['ringing_you']);
  });

  it('the end button hangs up and shows what the server says', async () => {
    const r = rig({ statuses: [call('ringing_you'), call('ringing_you')] });
    await r.p.place('1234567', null);
    await r.p.end();
    expect([r.hangUps, r.shown.at(-1)]).toEqual([['c1'], 'cancelled']);
    // The ended call is not read again.
    await vi.advanceTimersByTimeAsync(1_500 * 3);
    expect([r.reads, r.shown.at(-1)]).toEqual([0, 'cancelled']);
  });

  it('ending a connected call stops the reads; a failed hang-up keeps following', async () => {
    const r = rig({ statuses: [call('ringing_you'), call('connected')] });
    await r.p.place('1234567', null);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(r.shown).toEqual(['ringing_you', 'connected']);
    await r.p.end();
    await vi.advanceTimersByTimeAsync(1_500 * 2);
    expect(r.shown.at(-1)).toBe('cancelled');
    const reads = r.reads;
    await vi.advanceTimersByTimeAsync(1_500 * 2);
    expect(r.reads).toBe(reads);

    const stuck = rig({ statuses: [call('ringing_you'), call('ringing_you')] });
    await stuck.p.place('1234567', null);
    (stuck.p as unknown as { d: PlacingDeps }).d.hangUp = () => Promise.reject(new Error('HTTP 503'));
    await stuck.p.end();
    expect(stuck.reports).toEqual(['call_hangup']);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(stuck.reads).toBe(1);
  });

  it('an answer without a call is reported and the call is still followed', async () => {
    const r = rig({ statuses: [call('ringing_you'), { nothing: true }, call('filed')] });
    await r.p.place('1234567', null);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(r.reports).toEqual(['call_follow']);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(r.shown).toEqual(['ringing_you', 'filed']);
  });
});
