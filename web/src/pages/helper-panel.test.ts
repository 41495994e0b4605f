import { describe, expect, it } from 'vitest';
import { paneName, panelHeight, readSubject } from './helper-panel';

describe('helper panel', () => {
  it.each([
    [{ which: 'accessibility' }, 'Accessibility'],
    [{ which: 'input' }, 'Input Monitoring'],
    [{ which: 'input', pane: 'Eingabeüberwachung' }, 'Eingabeüberwachung'],
    [{ which: 'accessibility', pane: '' }, 'Accessibility'],
  ])('names the pane of %j', (raw, name) => {
    const s = readSubject(raw);
    expect(s).not.toBeNull();
    expect(paneName(s!)).toBe(name);
  });

  it.each([null, undefined, 'input', 7, {}, { which: 'camera' }])('refuses %j as a subject', (raw) => {
    expect(readSubject(raw)).toBeNull();
  });

  it.each([
    [120.2, 8, 129],
    [100, 0, 100],
    [0, 0, null],
    [-4, 2, null],
    [Number.NaN, 8, null],
  ])('box bottom %d with padding %d reports %j', (bottom, pad, h) => {
    expect(panelHeight(bottom, pad)).toBe(h);
  });
});
