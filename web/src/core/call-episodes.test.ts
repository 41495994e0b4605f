import { describe, expect, it, vi } from 'vitest';
import { appKind, choose, episodes, fitsApp, verdict } from './call-episodes';

describe('call episodes', () => {
  it('two missed polls end an episode and withdraw its notice; one does not', () => {
    const untold = vi.fn();
    const ended = vi.fn();
    const t = episodes(untold, ended);
    t.count('zoom');
    t.tell('zoom');
    expect(t.poll([])).toEqual([]);
    expect(t.told('zoom')).toBe(true);
    // Back in the call: the miss is forgotten.
    t.poll(['zoom']);
    t.poll([]);
    expect(ended).not.toHaveBeenCalled();
    expect(t.poll([])).toEqual(['zoom']);
    expect(untold).toHaveBeenCalledWith('zoom');
    expect(ended).toHaveBeenCalledWith('zoom');
    expect([t.told('zoom'), t.counted('zoom'), t.ids()]).toEqual([false, false, []]);
  });

  it('settling answers, withdraws the notice and stays told', () => {
    const untold = vi.fn();
    const t = episodes(untold);
    t.tell('a');
    t.settle('a');
    expect(untold).toHaveBeenCalledTimes(1);
    expect([t.answered('a'), t.told('a')]).toEqual([true, true]);
  });

  it('keep writes only over the expected note', () => {
    const t = episodes();
    const blank = { meeting: null, kind: null, account: 'u', calendar: 1 };
    t.jot('a', blank);
    const newer = { ...blank, calendar: 2 };
    t.jot('a', newer);
    expect(t.keep('a', blank, { ...blank, kind: 'zoom' })).toBe(false);
    expect(t.keep('a', newer, { ...newer, kind: 'zoom' })).toBe(true);
    expect(t.note('a')?.kind).toBe('zoom');
  });

  it.each([
    [{ recording: true, front: false, told: false, mayInterrupt: true }, true, 'recording'],
    [{ recording: false, front: true, told: false, mayInterrupt: true }, true, 'bar'],
    [{ recording: false, front: false, told: true, mayInterrupt: true }, true, 'bar'],
    [{ recording: false, front: false, told: false, mayInterrupt: true }, false, 'bar'],
    [{ recording: false, front: false, told: false, mayInterrupt: false }, true, 'bar'],
    [{ recording: false, front: false, told: false, mayInterrupt: true }, true, 'banner'],
  ] as const)('verdict %j with the mic open %s is %s', (facts, micOpen, want) => {
    expect(verdict({ id: 'x', micOpen }, facts)).toBe(want);
  });

  it('kinds, fitting meetings and the choice among calls', () => {
    expect([appKind('Zoom'), appKind('Microsoft Teams'), appKind('Slack')]).toEqual(['zoom', 'teams', null]);
    expect(fitsApp({ kind: 'zoom' }, 'Zoom')).toBe(true);
    expect(fitsApp({ kind: 'teams' }, 'Zoom')).toBe(false);
    expect(fitsApp({ kind: 'other' }, 'Zoom')).toBe(true);
    expect(fitsApp({ kind: 'teams' }, 'Slack')).toBe(true);
    expect(fitsApp(null, 'Slack')).toBe(false);
    const a = { id: 'a', micOpen: false };
    const b = { id: 'b', micOpen: false };
    const c = { id: 'c', micOpen: true };
    expect(choose([a, b, c])).toBe(c);
    expect(choose([a, b], (x) => x.id === 'b')).toBe(b);
    expect(choose([a, b])).toBe(a);
    expect(choose([])).toBeNull();
  });
});
