import { describe, expect, it } from 'vitest';
import { initialPillState, pillView, type PillState } from './pill-view';

const MEETING = { token: 'm1', mode: 'live' as const };
const CARD = { text: 'Hello', copied: false };
const TROUBLE = { why: 'lost' as const, device: null };
const HEARD = { state: 'heard', destroys: false };
const CONFIRM = { state: 'confirm', destroys: true, question: 'Delete it?' };

describe('pill view', () => {
  it.each<[string, Partial<PillState>, string, Record<string, unknown>?]>([
    ['at rest', {}, 'rest'],
    ['dictation off and hovered without a meeting', { dictationOn: false, hovered: true }, 'rest'],
    ['dictation off, hovered, with a meeting', { dictationOn: false, hovered: true, meeting: MEETING }, 'hover', { meetingOnly: true }],
    ['dictation off, meeting, floating not allowed', { dictationOn: false, hovered: true, meeting: MEETING, floatingAllowed: false }, 'rest'],
    ['dictation off hides even a card', { dictationOn: false, copyCard: CARD }, 'rest'],
    ['a copy card at rest', { copyCard: CARD }, 'card'],
    ['a copy card while writing', { copyCard: CARD, phase: 'writing' }, 'card'],
    ['listening hides the card', { copyCard: CARD, phase: 'listening' }, 'listening'],
    ['opening hides the card', { copyCard: CARD, phase: 'opening' }, 'opening'],
    ['card before deaf', { copyCard: CARD, deaf: true }, 'card'],
    ['deaf before trouble', { deaf: true, trouble: TROUBLE }, 'deaf'],
    ['trouble', { trouble: TROUBLE }, 'trouble'],
    ['a heard conversation while listening', { conversation: HEARD, phase: 'listening' }, 'hey', { state: 'heard' }],
    ['a heard conversation after listening shows connecting', { conversation: HEARD }, 'hey', { state: 'connecting' }],
    ['a confirming conversation', { conversation: CONFIRM }, 'hey-confirm'],
    ['a confirming conversation while listening yields to listening', { conversation: CONFIRM, phase: 'listening' }, 'listening'],
    ['a talking conversation', { conversation: { state: 'talking', destroys: false } }, 'hey', { state: 'talking' }],
    ['writing', { phase: 'writing' }, 'writing'],
    ['hovered', { hovered: true }, 'hover', { meetingOnly: false, menu: null, dragging: false }],
    ['a menu open without the pointer', { menu: 'mic' }, 'hover', { menu: 'mic' }],
    ['dragging closes the menu', { hovered: true, menu: 'lang', drag: 3 }, 'hover', { menu: null, dragging: true }],
    ['hovered but floating not allowed', { hovered: true, floatingAllowed: false }, 'rest'],
    ['hover yields to a dictation', { hovered: true, phase: 'opening' }, 'opening'],
  ])('%s', (_what, patch, kind, more) => {
    const view = pillView({ ...initialPillState(false), ...patch }, 0);
    expect(view.kind).toBe(kind);
    if (more) expect(view).toMatchObject(more);
  });

  it('listening counts whole seconds and keeps the last 12 levels and the style', () => {
    const levels = Array.from({ length: 15 }, (_, i) => i / 15);
    const view = pillView({ ...initialPillState(false), phase: 'listening', listeningSince: 1_000, levels, styleName: 'Casual' }, 4_999);
    expect(view).toEqual({ kind: 'listening', seconds: 3, levels: levels.slice(3), style: 'Casual' });
  });

  it('a meeting boot starts with dictation off', () => {
    expect(initialPillState(true).dictationOn).toBe(false);
    expect(pillView(initialPillState(true), 0).kind).toBe('rest');
  });
});
