import { describe, expect, it } from 'vitest';
import { callButtons, decideInvite, formatNumber, keypadInput, retryDelay, ringFor, sameContact, statusWords, validNumber, type InviteChoice } from './phone';

describe('phone numbers', () => {
  it.each<[string, boolean]>([
    ['+49 30 1234567', true],
    ['(030) 123-45.67', true],
    ['0301234567', true],
    ['123456', false],
    ['+49 30 12a4567', false],
    ['49+301234567', false],
    ['-4930123456', false],
    ['', false],
  ])('%j is valid: %s', (n, want) => expect(validNumber(n)).toBe(want));

  it.each<[string, string]>([
    ['+14155550123', '+1 415 555 0123'],
    ['+141555501234', '+141555501234'],
    ['+4930123456', '+4930123456'],
    ['4155550123', '4155550123'],
  ])('%s shows as %j', (n, want) => expect(formatNumber(n)).toBe(want));

  it.each<[string, string, boolean]>([
    ['+49 30 1234567', '+49301234567', true],
    ['030 123456789', '+4930123456789', true],
    ['0 1234 5678', '+49 1234 5678', false],
    ['12345678', '12345678', true],
    ['', '', false],
    ['+1 415 555 0123', '+1 415 555 0124', false],
  ])('%j and %j are one contact: %s', (a, b, want) => expect(sameContact(a, b)).toBe(want));

  it('the keypad takes 20 characters and a "+" only first', () => {
    let t = '';
    for (const k of ['+', '4', '+', '9', 'a', '#', '*']) t = keypadInput(t, k);
    expect(t).toBe('+49#*');
    for (let i = 0; i < 30; i++) t = keypadInput(t, '1');
    expect(t).toHaveLength(20);
    expect(keypadInput(t, '2')).toBe(t);
    expect(keypadInput(t, 'Backspace')).toHaveLength(19);
    expect(keypadInput('', 'Backspace')).toBe('');
  });
});

describe('call screen words', () => {
  it.each<[string, boolean, boolean, unknown]>([
    ['ringing_you', false, false, { text: 'callRingingYou', hint: 'callRingingYouHint', vars: { name: 'Ana' } }],
    ['ringing_you', true, false, { text: 'callConnecting', hint: null }],
    ['ringing_them', false, false, { text: 'callRingingThem', vars: { name: 'Ana' }, hint: 'callRingingThemHint' }],
    ['ringing_them', true, false, { text: 'callRingingThem', vars: { name: 'Ana' }, hint: null }],
    ['connected', false, false, { text: null, hint: 'callTalkHint' }],
    ['connected', true, true, { text: 'callMuted', hint: 'callAppTalkHint' }],
    ['ringing', false, false, { text: 'callConnecting', hint: null }],
    ['missed', false, false, { text: 'callMissed', hint: null }],
    ['unanswered', false, false, { text: 'callUnanswered', hint: null }],
    ['cancelled', false, false, { text: 'callCancelled', hint: null }],
    ['forwarded', false, false, { text: 'callCancelled', hint: null }],
    ['declined', false, false, { text: 'callCancelled', hint: null }],
    ['failed', false, false, { text: 'callFailed', vars: { why: 'busy line' }, hint: null }],
    ['ended', false, false, { text: 'callEndedFiling', hint: null }],
    ['filed', false, false, { text: 'callEndedFiling', hint: null }],
  ])('%s (app %s, muted %s)', (status, app, muted, want) => {
    expect(statusWords(status, { name: 'Ana', app, muted, error: 'busy line' })).toEqual(want);
  });

  it.each<[string, string, boolean]>([
    ['ringing_you', 'callCancel', false],
    ['connected', 'callEnd', false],
    ['missed', 'callClose', true],
    ['unanswered', 'callClose', true],
    ['failed', 'callClose', true],
    ['filed', 'callClose', false],
  ])('%s: main button %s, call again %s', (status, main, again) => expect(callButtons(status)).toEqual({ main, again }));

  it.each<[boolean, string | null, string | undefined]>([
    [true, 'app', 'app'],
    [false, 'app', 'phone'],
    [false, 'phone', 'phone'],
    [false, null, undefined],
  ])('line ready %s, talking via %s: ring %s', (ready, via, want) => expect(ringFor(ready, via)).toBe(want));
});

describe('the in-app line', () => {
  const base = { callActive: false, recording: false, windowEnd: 30_000 as number | null, placedId: null as string | null, now: 1_000 };
  it.each<[string, { callId: string | null; kind: string | null }, Partial<typeof base>, InviteChoice]>([
    ['no call id', { callId: null, kind: null }, {}, { act: 'refuse', why: 'not_nupi' }],
    ['during another call', { callId: 'c1', kind: null }, { callActive: true }, { act: 'refuse', why: 'busy' }],
    ['during a recording', { callId: 'c1', kind: 'incoming' }, { recording: true }, { act: 'refuse', why: 'recording' }],
    ['a call to the product number', { callId: 'c1', kind: 'incoming' }, { windowEnd: null }, { act: 'ring' }],
    ['before the placing answered', { callId: 'c1', kind: null }, {}, { act: 'hold' }],
    ['the placed call', { callId: 'c1', kind: null }, { placedId: 'c1' }, { act: 'answer' }],
    ['another call than the placed one', { callId: 'c2', kind: null }, { placedId: 'c1' }, { act: 'refuse', why: 'not_ours' }],
    ['after the answer window', { callId: 'c1', kind: null }, { placedId: 'c1', now: 30_001 }, { act: 'refuse', why: 'not_armed' }],
    ['without a placed call', { callId: 'c1', kind: null }, { windowEnd: null }, { act: 'refuse', why: 'not_armed' }],
  ])('%s', (_name, inv, s, want) => expect(decideInvite(inv, { ...base, ...s })).toEqual(want));

  it('retries wait 2 s, doubling, up to 5 minutes', () => {
    expect([0, 1, 2, 3, 7, 8, 20, 40].map(retryDelay)).toEqual([2_000, 4_000, 8_000, 16_000, 256_000, 300_000, 300_000, 300_000]);
  });
});
