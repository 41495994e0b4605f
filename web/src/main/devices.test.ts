import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { installBridge, type FakeBridge } from '../../tests/unit/fake-bridge';
import { linkPage, unlinkPage } from '../core/page-links';
import { DeviceMenu } from './devices';

let b: FakeBridge;
let reports: Array<[string, string]>;

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('localStorage', new FakeStorage());
  b = installBridge();
  reports = [];
  linkPage({ report: (a, e) => void reports.push([a, String(e)]) });
  b.answer('plugin:capture|list_devices', { value: { inputs: [{ uid: 'a', name: 'A' }, { uid: 'b', name: 'B' }, { uid: 'c', name: 'C' }], outputs: [] } });
  b.answer('offer_state', { value: { recording: true } });
});

afterEach(() => {
  unlinkPage();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const menuOf = () => new DeviceMenu({ invoke: (c, a) => b.invoke(c, a) });

describe('device menu', () => {
  it('polls the lists every 2 s while shown and redraws only on a change', async () => {
    const m = menuOf();
    let draws = 0;
    m.onChange(() => draws++);
    m.show();
    await vi.advanceTimersByTimeAsync(6100);
    expect(b.named('plugin:capture|list_devices').length).toBe(4);
    expect(draws).toBe(1);
    b.answer('offer_state', { value: { recording: false } });
    await vi.advanceTimersByTimeAsync(2000);
    expect(draws).toBe(2);
    m.hide();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(b.named('plugin:capture|list_devices').length).toBe(5);
    expect(b.named('plugin:capture|mic_levels')).toEqual([{ uids: [] }]);
  });

  it('a pick saves the choice, the default removes it, and a refused switch counts as false', async () => {
    const m = menuOf();
    b.answer('plugin:capture|choose_device', { value: true });
    expect(await m.pick('mic', { uid: 'b', name: 'B' })).toBe(true);
    expect(JSON.parse(localStorage.getItem('nupi.desktop.mic')!)).toEqual({ uid: 'b', name: 'B' });
    b.answer('plugin:capture|choose_device', { error: 'no such device to choose: z' });
    expect(await m.pick('mic', null)).toBe(false);
    expect(localStorage.getItem('nupi.desktop.mic')).toBeNull();
    expect(b.named('plugin:capture|choose_device')).toEqual([
      { which: 'mic', uid: 'b' },
      { which: 'mic', uid: null },
    ]);
    expect(reports).toEqual([['choose_device', 'no such device to choose: z']]);
  });

  it('meters ask for the other inputs and fall by 0.55 a tick without new sound', async () => {
    const m = menuOf();
    m.show();
    await vi.advanceTimersByTimeAsync(10);
    b.answer('plugin:capture|mic_levels', { seq: [{ value: { levels: { b: 0.8, c: 0.1 } } }, { value: { levels: { b: 0.1, c: 0.5 } } }] });
    await m.tickLevels('a');
    await m.tickLevels('a');
    expect(b.named('plugin:capture|mic_levels')[0]).toEqual({ uids: ['b', 'c'] });
    expect(m.view.levels.b).toBeCloseTo(0.44, 10);
    expect(m.view.levels.c).toBeCloseTo(0.5, 10);
  });
});
