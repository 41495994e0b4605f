import { afterEach, describe, expect, it, vi } from 'vitest';
import { emitEvent, invokeCommand } from '../shell/event';
import { installBridge } from '../../tests/unit/fake-bridge';
import { PillSizeReporter } from './pill-size';

const REST = { width: 44, height: 8, spot: 'bottom', meter: { x: 0, y: 0, w: 44, h: 8 }, bar: null, grip: null };

describe('pill size reports', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('sends a changed measurement once, with a new revision each time', async () => {
    const b = installBridge('pill');
    const r = new PillSizeReporter({ invoke: invokeCommand, emit: emitEvent });
    expect(await r.report(REST)).toBe(true);
    expect(await r.report({ ...REST })).toBe(false);
    expect(await r.report({ ...REST, spot: 'left', width: 8, height: 44 })).toBe(true);
    expect(b.named('pill_size')).toEqual([
      { width: 44, height: 8, layout: { spot: 'bottom', meter: REST.meter, bar: null, grip: null, revision: 1 } },
      { width: 8, height: 44, layout: { spot: 'left', meter: REST.meter, bar: null, grip: null, revision: 2 } },
    ]);
  });

  it('after a refused report the same measurement goes again and the error text is told', async () => {
    const b = installBridge('pill');
    b.answer('pill_size', { seq: [{ error: 'window gone' }, { value: null }] });
    const r = new PillSizeReporter({ invoke: invokeCommand, emit: emitEvent });
    await expect(r.report(REST)).rejects.toBe('window gone');
    expect(b.named('plugin:event|emit')).toEqual([{ event: 'nupi://pill-error', payload: 'window gone' }]);
    expect(await r.report(REST)).toBe(true);
    expect(b.named('pill_size').map((a) => (a.layout as { revision: number }).revision)).toEqual([1, 2]);
  });

  it('nothing to show goes out as 0 × 0 with only the spot', async () => {
    const b = installBridge('pill');
    const r = new PillSizeReporter({ invoke: invokeCommand, emit: emitEvent });
    await r.report({ width: 0, height: 0, spot: 'top' });
    expect(b.named('pill_size')).toEqual([{ width: 0, height: 0, layout: { spot: 'top', revision: 1 } }]);
  });
});
