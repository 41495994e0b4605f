import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import {
  activeOffer,
  answerOffer,
  answerOffers,
  clearOffers,
  comingUp,
  ignoredOffers,
  isShown,
  markShown,
  offers,
  onWithdrawFailed,
  pruneOffers,
  resetOffers,
  saveOffers,
  shownIds,
  unmarkShown,
  type OfferStore,
} from './offers';
import { start, stopPlatform } from './platform';

const at = (hhmm: string, day = '2026-05-04'): number => Date.parse(`${day}T${hhmm}:00Z`);
const MIN = 60_000;
let store: FakeStorage;
let withdraw: ReturnType<typeof vi.fn<(ids: string[]) => Promise<unknown>>>;

beforeEach(() => {
  store = new FakeStorage();
  vi.stubGlobal('localStorage', store);
  withdraw = vi.fn<(ids: string[]) => Promise<unknown>>(async () => null);
  start({ apiBase: '', build: 'b', surface: 'linux', analytics: { key: '' }, meetingOffers: { schedule: async () => null, withdraw } });
  resetOffers();
});

afterEach(() => {
  stopPlatform();
  vi.unstubAllGlobals();
});

describe('meeting offers', () => {
  it('offered at 9:55 for 10:00–10:30: active until 10:30; answered at 10:05 it stops and is withdrawn', async () => {
    saveOffers({ standup: { startsAt: at('10:00'), endsAt: at('10:30'), offeredAt: at('09:55') } });
    expect(activeOffer(offers(), at('09:54'))).toBeNull();
    for (const t of ['09:55', '10:00', '10:29']) expect(activeOffer(offers(), at(t))?.id).toBe('standup');
    expect(activeOffer(offers(), at('10:30'))).toBeNull();
    answerOffers(['standup'], at('10:05'));
    await vi.waitFor(() => expect(withdraw).toHaveBeenCalledWith(['standup']));
    expect(activeOffer(offers(), at('10:06'))).toBeNull();
    expect(offers().standup!.answeredAt).toBe(at('10:05'));
    // A second answer (another window) changes nothing and withdraws nothing again.
    answerOffers(['standup'], at('10:07'));
    expect(offers().standup!.answeredAt).toBe(at('10:05'));
    expect(withdraw).toHaveBeenCalledTimes(1);
  });

  it('coming up from 15 minutes before the start to the end, unanswered only, soonest first', () => {
    const s: OfferStore = {
      late: { startsAt: at('10:10'), endsAt: at('10:40') },
      early: { startsAt: at('10:00'), endsAt: at('10:30') },
      done: { startsAt: at('10:00'), endsAt: at('10:30'), answeredAt: at('09:50') },
    };
    expect(comingUp(s, at('09:44')).map((e) => e.id)).toEqual([]);
    expect(comingUp(s, at('09:45')).map((e) => e.id)).toEqual(['early']);
    expect(comingUp(s, at('09:56')).map((e) => e.id)).toEqual(['early', 'late']);
    expect(comingUp(s, at('10:35')).map((e) => e.id)).toEqual(['late']);
  });

  it('pruning drops a record whose meeting ended 25 hours ago and keeps one of 23 hours', () => {
    const now = at('12:00', '2026-05-05');
    const s: OfferStore = { old: { startsAt: now - 26 * 60 * MIN, endsAt: now - 25 * 60 * MIN }, recent: { startsAt: now - 24 * 60 * MIN, endsAt: now - 23 * 60 * MIN } };
    expect(Object.keys(pruneOffers(s, now))).toEqual(['recent']);
  });

  it('an offered event that ended unanswered is reported once and then carries "ignored"', () => {
    saveOffers({
      missed: { startsAt: at('10:00'), endsAt: at('10:30'), offeredAt: at('09:55') },
      never: { startsAt: at('10:00'), endsAt: at('10:30') },
      taken: { startsAt: at('10:00'), endsAt: at('10:30'), offeredAt: at('09:55'), answeredAt: at('10:01') },
    });
    expect(ignoredOffers(offers(), at('10:29'))).toEqual([]);
    expect(ignoredOffers(offers(), at('10:31')).map((e) => e.id)).toEqual(['missed']);
    expect(offers().missed!.ignored).toBe(true);
    expect(ignoredOffers(offers(), at('10:32'))).toEqual([]);
  });

  it('answering one event writes its record even when it was never stored', async () => {
    answerOffer('cal-1', at('11:00'), at('11:30'), at('10:58'));
    expect(offers()['cal-1']).toEqual({ startsAt: at('11:00'), endsAt: at('11:30'), answeredAt: at('10:58') });
    await vi.waitFor(() => expect(withdraw).toHaveBeenCalledWith(['cal-1']));
  });

  it('a stored value that is not an object reads as empty; broken records are left out', () => {
    for (const raw of ['[1,2]', '"x"', 'null', 'not json']) {
      store.setItem('nupi.offers', raw);
      expect(offers()).toEqual({});
    }
    store.setItem('nupi.offers', JSON.stringify({ a: 5, b: { startsAt: 'soon', endsAt: 2 }, c: { startsAt: 1, endsAt: 2, offeredAt: 'x' } }));
    expect(offers()).toEqual({ c: { startsAt: 1, endsAt: 2 } });
  });

  it('a failed withdrawal goes to the handler with its count', async () => {
    const failed = vi.fn();
    onWithdrawFailed(failed);
    withdraw.mockRejectedValueOnce(new Error('no notices here'));
    saveOffers({ a: { startsAt: 1, endsAt: 2 }, b: { startsAt: 1, endsAt: 2 } });
    answerOffers(['a', 'b'], 3);
    await vi.waitFor(() => expect(failed).toHaveBeenCalledWith(expect.any(Error), 2));
  });

  it('clearing withdraws every stored event, forgets the shown ones and removes the key', async () => {
    saveOffers({ a: { startsAt: 1, endsAt: 2 }, b: { startsAt: 1, endsAt: 2 } });
    markShown('a');
    markShown('b');
    unmarkShown('b');
    expect([isShown('a'), isShown('b'), shownIds()]).toEqual([true, false, ['a']]);
    clearOffers();
    expect(store.getItem('nupi.offers')).toBeNull();
    expect(shownIds()).toEqual([]);
    await vi.waitFor(() => expect(withdraw).toHaveBeenCalledWith(['a', 'b']));
  });
});
