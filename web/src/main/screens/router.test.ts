import { describe, expect, it, vi } from 'vitest';
import { Router, placeOf, type RouterDeps, type ScreenArgs } from './router';

function setup(over: Partial<RouterDeps> = {}) {
  const usage: [string, Record<string, unknown>][] = [];
  const stops: string[] = [];
  const built: ScreenArgs[] = [];
  let scroll = 0;
  let status: (() => void) | null = null;
  const starts: unknown[] = [];
  const state = { signedIn: true, account: 'u-1' as string | null, recording: null as string | null, wide: true };
  const deps: RouterDeps = {
    build: (args) => {
      built.push(args);
      return { name: args.name, node: null, stop: () => stops.push(args.name) };
    },
    usage: (e, p) => usage.push([e, p]),
    wide: () => state.wide,
    recordBuilt: () => state.recording !== null,
    recorderStatus: () =>
      new Promise<void>((r) => {
        status = r;
      }),
    startRecording: (press) => {
      starts.push(press);
      state.recording = 'm-rec';
    },
    recordingId: () => state.recording,
    currentId: (id) => (id === 'old' ? 'new' : id),
    signedIn: () => state.signedIn,
    account: () => state.account,
    scrollTop: () => scroll,
    scrollTo: (t) => {
      scroll = t;
    },
    now: () => 0,
    ...over,
  };
  const nav = new Router(deps);
  return { nav, usage, stops, built, starts, state, answerStatus: () => status?.(), setScroll: (n: number) => (scroll = n), scroll: () => scroll };
}

describe('router', () => {
  it('mounts one screen at a time: stops the one left, tells "screen_viewed", scrolls to the top', () => {
    const t = setup();
    t.nav.toList();
    t.setScroll(400);
    t.nav.toPeople();
    expect(t.stops).toEqual(['meetings']);
    expect(t.scroll()).toBe(0);
    expect(t.usage.filter(([e]) => e === 'screen_viewed').map(([, p]) => p.screen)).toEqual(['meetings', 'people']);
    expect(t.nav.screenName).toBe('people');
    expect(t.nav.place).toBe('people');
  });

  it('opens settings over the list on a wide window and closes it with the list and its scroll position kept', () => {
    const t = setup();
    t.nav.toList();
    t.setScroll(750);
    const list = t.nav.current;
    t.nav.toProfile();
    expect(t.nav.current).toBe(list);
    expect(t.nav.overlay?.name).toBe('profile');
    expect(t.stops).toEqual([]);
    expect(t.nav.screenName).toBe('profile');
    t.nav.closeOverlay();
    expect(t.nav.overlay).toBeNull();
    expect(t.nav.current).toBe(list);
    expect(t.scroll()).toBe(750);
    expect(t.nav.screenName).toBe('meetings');
  });

  it('shows settings as a screen on a narrow window; back returns to the list where it was', () => {
    const t = setup();
    t.state.wide = false;
    t.nav.toList();
    t.setScroll(300);
    t.nav.toProfile({ place: 'devices' });
    expect(t.nav.current?.name).toBe('profile');
    expect(t.built.at(-1)).toEqual({ name: 'profile', place: 'devices', inOverlay: false });
    t.nav.back();
    expect(t.nav.current?.name).toBe('meetings');
    expect(t.scroll()).toBe(300);
  });

  it('refuses an unknown settings place with the exact error', () => {
    const t = setup();
    t.nav.toList();
    expect(() => t.nav.toProfile({ place: 'nowhere' })).toThrowError('Настройки has no place named nowhere');
    expect(t.nav.overlay).toBeNull();
  });

  it('starts one recording when record is pressed twice while the first asks the recorder', async () => {
    const t = setup();
    t.nav.toList();
    const skipped = vi.fn();
    const first = t.nav.toRecord();
    const second = t.nav.toRecord({ skipped });
    t.answerStatus();
    expect(await first).toBe('shown');
    expect(await second).toBe('already_starting');
    expect(t.starts).toHaveLength(1);
    expect(skipped).toHaveBeenCalledWith('already_starting');
    expect(t.nav.current?.name).toBe('record');
    // Once it runs, another press shows the same screen.
    t.nav.toList();
    expect(await t.nav.toRecord()).toBe('already_open');
    expect(t.starts).toHaveLength(1);
    expect(t.nav.current?.name).toBe('record');
  });

  it('brings the running recording screen up from under the settings', async () => {
    const t = setup();
    const first = t.nav.toRecord();
    t.answerStatus();
    await first;
    const rec = t.nav.current;
    t.nav.toProfile();
    expect(t.nav.overlay?.name).toBe('profile');
    expect(await t.nav.toRecord()).toBe('already_open');
    expect(t.nav.overlay).toBeNull();
    expect(t.nav.current).toBe(rec);
    expect(t.nav.screenName).toBe('record');
    expect(t.starts).toHaveLength(1);
  });

  it('keeps the running recording screen when another screen mounts', async () => {
    const t = setup();
    t.nav.toList();
    const p = t.nav.toRecord();
    t.answerStatus();
    await p;
    t.nav.toPeople();
    expect(t.stops).not.toContain('record');
  });

  it('opens the recording screen for the meeting being recorded, after following renames', async () => {
    const t = setup();
    t.state.recording = 'new';
    t.nav.toList();
    t.nav.toDetail('old');
    await Promise.resolve();
    expect(t.nav.current?.name).toBe('record');
    t.nav.toDetail('other');
    expect(t.nav.current?.name).toBe('meeting');
    expect(t.nav.current?.meetingId).toBe('other');
  });

  it('sends a signed-out press to sign-in and gives up when the account changed while starting', async () => {
    const t = setup();
    t.nav.toList();
    t.state.signedIn = false;
    const out = t.nav.toRecord();
    t.answerStatus();
    expect(await out).toBe('signed_out');
    expect(t.nav.current?.name).toBe('signin');
    expect(t.usage.find(([e]) => e === 'record_refused_signed_out')?.[1]).toEqual({ waited_ms: 0, screen: 'meetings' });
    t.state.signedIn = true;
    t.nav.toList();
    const changed = t.nav.toRecord();
    t.state.account = 'u-2';
    t.answerStatus();
    expect(await changed).toBe('gave_up');
    expect(t.starts).toHaveLength(0);
  });

  it('moves a shown meeting to its new id', () => {
    const t = setup();
    t.nav.toList();
    t.nav.toDetail('m-1');
    t.nav.renamed('m-1', 'm-2');
    expect(t.nav.current?.meetingId).toBe('m-2');
  });

  it.each([
    ['meetings', 'meetings'],
    ['meeting', 'meetings'],
    ['shared', 'meetings'],
    ['assistant', 'meetings'],
    ['apps', 'meetings'],
    ['person', 'people'],
    ['people', 'people'],
    ['scripts', 'scripts'],
    ['profile', 'profile'],
    ['ask', null],
    ['signin', null],
  ] as const)('highlights %s under %s', (screen, place) => {
    expect(placeOf(screen)).toBe(place);
  });
});
