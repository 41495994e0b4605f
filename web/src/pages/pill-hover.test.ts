import { describe, expect, it } from 'vitest';
import { clockText, micRows, readDrop, readMics, readPointer, triggerLabel } from './pill-hover';

describe('trigger key label', () => {
  it.each([
    ['the default chord', { fn: true, mice: [], shortcuts: ['right-alt'] }, 'Ctrl + Super'],
    ['a right-hand key', { fn: false, mice: [], shortcuts: ['right-alt', 'ctrl-shift'] }, 'Right Alt'],
    ['a chord', { fn: false, mice: [], shortcuts: ['ctrl-shift'] }, 'Ctrl + Shift'],
    ['a three-key chord', { fn: false, mice: [3], shortcuts: ['ctrl-alt-super'] }, 'Ctrl + Alt + Super'],
    ['mouse buttons only', { fn: false, mice: [4], shortcuts: [] }, 'Ctrl + Super'],
  ])('%s', (_, t, want) => {
    expect(triggerLabel(t, 'Right {key}')).toBe(want);
  });
  it('puts the key into the translated text', () => {
    expect(triggerLabel({ fn: false, mice: [], shortcuts: ['right-ctrl'] }, '{key} rechts')).toBe('Ctrl rechts');
  });
});

describe('microphone menu', () => {
  const list = { default: 'Built-in Audio', devices: ['Built-in Audio', 'USB Headset'] };
  it.each([
    ['nothing chosen: the default row', null, [true, false, false]],
    ['a listed device', 'USB Headset', [false, false, true]],
    ['a device no longer there: the default row', 'Bluetooth Buds', [true, false, false]],
  ])('%s', (_, chosen, checked) => {
    const rows = micRows(list, chosen, 'System default');
    expect(rows.map((r) => r.checked)).toEqual(checked);
    expect(rows[0]).toMatchObject({ name: null, label: 'System default', detail: 'Built-in Audio' });
  });
  it.each([
    [{ default: 'A', devices: ['A', 'B', 'B', '', 7] }, { default: 'A', devices: ['A', 'B'] }],
    [{ default: null, devices: 'A' }, { default: null, devices: [] }],
    [null, { default: null, devices: [] }],
    ['mics', { default: null, devices: [] }],
  ])('reads %j', (raw, want) => {
    expect(readMics(raw)).toEqual(want);
  });
});

describe('pointer and drop payloads', () => {
  it.each([
    [null, null],
    [{ x: 3, y: 4 }, { x: 3, y: 4, arrival: false }],
    [{ x: 3, y: 4, arrival: true }, { x: 3, y: 4, arrival: true }],
    [{ x: '3', y: 4 }, undefined],
    [{ x: NaN, y: 4 }, undefined],
    ['here', undefined],
  ])('pointer %j', (raw, want) => {
    expect(readPointer(raw)).toEqual(want);
  });
  it.each([
    [{ revision: 3, spot: 'left' }, { revision: 3, spot: 'left' }],
    [{ revision: 3, spot: 'middle' }, { revision: 3, spot: null }],
    [{ revision: 3 }, { revision: 3, spot: null }],
    [{ spot: 'top' }, null],
    [null, null],
  ])('drop %j', (raw, want) => {
    expect(readDrop(raw)).toEqual(want);
  });
  it.each([
    [0, '0:00'],
    [59.9, '0:59'],
    [61, '1:01'],
    [3600, '60:00'],
    [-5, '0:00'],
  ])('clock %d', (s, want) => {
    expect(clockText(s)).toBe(want);
  });
});

import { meetingChange, readMeetingFrame } from './pill-hover';

describe('meeting frames', () => {
  const live = { token: 'm1', mode: 'live' as const };
  const withScreen = (disabled: boolean, kind = 'window') => ({ ...live, screen: { token: 's1', kind, disabled } });
  it.each([
    ['a first meeting', null, true, true, { meeting: live, dictation: true }, { token: true, floating: false, mode: false, disabled: false, layout: true }],
    ['the same frame again', live, true, true, { meeting: live, dictation: true }, { token: false, floating: false, mode: false, disabled: false, layout: false }],
    ['only the mode', live, true, true, { meeting: { ...live, mode: 'held' }, dictation: true }, { token: false, floating: false, mode: true, disabled: false, layout: false }],
    ['dictation switched off', live, true, true, { meeting: live, dictation: false }, { token: false, floating: false, mode: false, disabled: false, layout: true }],
    ['floating dots turned off', live, true, true, { meeting: live, dictation: true, floatingDots: false }, { token: false, floating: true, mode: false, disabled: false, layout: false }],
    ['floating dots as they were', live, true, true, { meeting: live, dictation: true, floatingDots: true }, { token: false, floating: false, mode: false, disabled: false, layout: false }],
    ['a screen appears', live, true, true, { meeting: withScreen(false), dictation: true }, { token: false, floating: false, mode: false, disabled: false, layout: true }],
    ['the screen disabled', withScreen(false), true, true, { meeting: withScreen(true), dictation: true }, { token: false, floating: false, mode: false, disabled: true, layout: false }],
    ['another kind of screen', withScreen(false), true, true, { meeting: withScreen(true, 'tab'), dictation: true }, { token: false, floating: false, mode: false, disabled: false, layout: true }],
    ['the meeting ends', live, true, true, { meeting: null, dictation: true }, { token: true, floating: false, mode: false, disabled: false, layout: true }],
  ] as const)('%s', (_, old, dictationOn, floating, frame, want) => {
    expect(meetingChange(old, dictationOn, floating, { revision: 1, ...frame })).toEqual(want);
  });

  it.each([
    [{ revision: 2, meeting: null, dictation: true }, { revision: 2, meeting: null, dictation: true }],
    [{ revision: 2, meeting: { token: 'm', mode: 'odd' }, dictation: false, floatingDots: true }, { revision: 2, meeting: { token: 'm', mode: 'live' }, dictation: false, floatingDots: true }],
    [{ revision: 2, meeting: { token: 'm', mode: 'warning', screen: { token: 's', kind: 'tab' } }, dictation: true }, { revision: 2, meeting: { token: 'm', mode: 'warning', screen: { token: 's', kind: 'tab', disabled: false } }, dictation: true }],
    [{ revision: '2', meeting: null, dictation: true }, null],
    [{ revision: 2, meeting: { mode: 'live' }, dictation: true }, null],
    [{ revision: 2, meeting: null }, null],
    [null, null],
  ])('reads %j', (raw, want) => {
    expect(readMeetingFrame(raw)).toEqual(want);
  });
});

import { chosenStyle, nextStyle, readStyles } from './pill-hover';

describe('dictation styles', () => {
  const list = [
    { id: 'plain', name: 'Plain', about: 'As said', builtIn: true },
    { id: 'mail', name: 'Email', about: 'Polite', builtIn: false },
    { id: 'notes', name: 'Notes', about: 'Bullets', builtIn: false },
  ];
  it.each([
    ['the default', { list, defaultStyle: 'mail', account: 'u1' }, 'mail', 'notes'],
    ['the pending one first', { list, defaultStyle: 'mail', pendingStyle: 'notes', account: 'u1' }, 'notes', 'plain'],
    ['a default not in the list', { list, defaultStyle: 'gone', account: 'u1' }, null, 'plain'],
    ['an empty list', { list: [], defaultStyle: null, account: null }, null, null],
  ])('%s', (_, raw, chosen, next) => {
    const s = readStyles(raw);
    expect(chosenStyle(s)?.id ?? null).toBe(chosen);
    expect(nextStyle(s)?.id ?? null).toBe(next);
  });
  it.each([null, {}, { list: 'x' }, 'styles'])('refuses %j', (raw) => {
    expect(readStyles(raw)).toBeNull();
  });
});
