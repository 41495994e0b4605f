import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge, type FakeBridge } from '../../tests/unit/fake-bridge';
import { linkPage, unlinkPage } from '../core/page-links';
import { releaseAskOnFocus, resetAttention, windowAttention, WindowAttention, type AttentionWhy } from './attention';
import { buildPlatform } from './host';

describe('window attention', () => {
  it.each<[string, Array<[AttentionWhy, boolean]>, boolean[]]>([
    ['one notice asks and lets go', [['still', true], ['still', false]], [true, false]],
    ['a second holder asks nothing more', [['stuck', true], ['still', true]], [true]],
    ['one answered notice keeps the mark another still needs', [['stuck', true], ['still', true], ['still', false]], [true]],
    ['the mark goes only with the last holder', [['stuck', true], ['ask', true], ['stuck', false], ['ask', false]], [true, false]],
    ['repeats and letting go of nothing send nothing', [['ask', false], ['still', true], ['still', true], ['stuck', false]], [true]],
  ])('%s', (_, holds, sent) => {
    const got: boolean[] = [];
    const a = new WindowAttention(async (on) => void got.push(on));
    for (const [why, on] of holds) a.hold(why, on);
    expect(got).toEqual(sent);
  });

  it('a refused request is reported, and the holders stay as they are', async () => {
    const reports: Array<[string, unknown]> = [];
    linkPage({ report: (kind, err) => void reports.push([kind, err]) });
    const a = new WindowAttention(() => Promise.reject('window not found: main'));
    a.hold('stuck', true);
    await vi.waitFor(() => expect(reports).toEqual([['attention', 'window not found: main']]));
    expect(a.holding()).toEqual(['stuck']);
    unlinkPage();
  });
});

describe('the platform notices ask for the window', () => {
  let b: FakeBridge;
  let focused = false;
  const asked = () => b.named('plugin:window|request_user_attention').map((a) => a.value);

  beforeEach(() => {
    resetAttention();
    b = installBridge();
    focused = false;
    vi.stubGlobal('document', { hasFocus: () => focused });
  });
  afterEach(() => vi.unstubAllGlobals());

  it('the ask notice asks until the window comes to the front; the still notice until it is withdrawn', async () => {
    const p = buildPlatform() as unknown as {
      askNotice: { post(id: string, t: string, body: string): Promise<unknown> };
      stillNotice: { post(t: string, body: string): Promise<unknown>; withdraw(): Promise<unknown> };
    };
    const win = new EventTarget();
    releaseAskOnFocus(win as unknown as Window);

    await p.askNotice.post('conv-1', 'Answer ready', 'Your question was answered.');
    expect(b.named('post_ask_notice')).toEqual([{ id: 'conv-1', title: 'Answer ready', body: 'Your question was answered.' }]);
    expect(asked()).toEqual([1]);
    await p.stillNotice.post('Still recording?', 'Keep going?');
    win.dispatchEvent(new Event('focus'));
    // The still notice waits for its answer, so the mark stays.
    expect(asked()).toEqual([1]);
    await p.stillNotice.withdraw();
    expect(b.named('withdraw_still_notice')).toHaveLength(1);
    expect(asked()).toEqual([1, null]);
  });

  it('an ask notice posted while the window is in front asks nothing', async () => {
    focused = true;
    const p = buildPlatform() as unknown as { askNotice: { post(id: string, t: string, body: string): Promise<unknown> } };
    await p.askNotice.post('conv-2', 'T', 'B');
    expect(b.named('post_ask_notice')).toHaveLength(1);
    expect(asked()).toEqual([]);
    expect(windowAttention().holding()).toEqual([]);
  });
});
