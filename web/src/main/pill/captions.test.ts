import { beforeEach, describe, expect, it } from 'vitest';
import { CaptionModel } from '../../pages/captions-layout';
import { CaptionsDriver, LABEL_NAMES, stripFrame, type CaptionsDeps, type StripFrame, type StripLabels } from './captions';

const labels = Object.fromEntries(LABEL_NAMES.map((k) => [k, `L-${k}`])) as StripLabels;

type Sent = { frame: StripFrame | null; start: boolean };
let sent: Sent[];
let reports: Array<[string, string]>;
let wakes: unknown[];
let opened: Array<[string | null, boolean]>;
let pending: Array<{ ok(): void; fail(e: unknown): void }>;
let hold: boolean;
let target: string | null;

function driver(extra: Partial<CaptionsDeps> = {}): CaptionsDriver {
  return new CaptionsDriver({
    invoke: (cmd, args) => {
      expect(cmd).toBe('caption_frame');
      sent.push(args as Sent);
      if (!hold) return Promise.resolve(null);
      return new Promise((ok, fail) => pending.push({ ok: () => ok(null), fail }));
    },
    liveAssist: async (p) => void wakes.push(p),
    report: (area, err) => void reports.push([area, err instanceof Error ? err.message : String(err)]),
    labels: () => labels,
    translationTarget: () => target,
    openCaptions: (id, focus) => void opened.push([id, focus]),
    size: () => 20,
    ...extra,
  });
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};
const tail = (text: string, speaker: string | null = 'a') => ({ text, speaker, segment: 1, epoch: 1 });
const texts = (f: StripFrame | null) => (f === null ? null : f.words.map((w) => w.text).join(' '));

beforeEach(() => {
  sent = [];
  reports = [];
  wakes = [];
  opened = [];
  pending = [];
  hold = false;
  target = null;
});

describe('the captions driver', () => {
  it('ten frames made while one send runs give exactly one more send, the newest', async () => {
    const d = driver();
    d.request('r1');
    hold = true;
    await d.apply({ tail: tail('w0') }); // strip off: nothing goes out
    const first = d.setFloating(true);
    const later = Array.from({ length: 10 }, (_, i) => d.apply({ tail: tail(`w${i + 1}`) }));
    expect(sent.map((s) => texts(s.frame))).toEqual(['w0']);
    pending.shift()!.ok();
    await first;
    await settle();
    expect(sent.map((s) => [texts(s.frame), s.start])).toEqual([
      ['w0', true],
      ['w10', false],
    ]);
    pending.shift()!.ok();
    await Promise.all(later);
    expect(sent).toHaveLength(2);
    expect(reports).toEqual([]);
  });

  it.each([
    ['switched off', (d: CaptionsDriver) => d.setFloating(false)],
    ['the strip says hide', (d: CaptionsDriver) => d.action('hide')],
    ['any other strip text', (d: CaptionsDriver) => d.action('dismissed')],
    ['the recording screen ends', (d: CaptionsDriver) => d.end()],
  ])('%s: a null frame waits its own turn behind the running send, never merged', async (_name, stop) => {
    const d = driver();
    d.request('r1');
    await d.setFloating(true);
    hold = true;
    const a = d.apply({ tail: tail('one') });
    const b = d.apply({ tail: tail('one two') });
    const end = stop(d);
    const c = d.apply({ tail: tail('one two three') });
    pending.shift()!.ok();
    await a;
    await settle();
    pending.shift()!.ok();
    await settle();
    pending.shift()?.ok();
    await Promise.all([b, end, c]);
    await settle();
    pending.shift()?.ok();
    const order = sent.map((s) => texts(s.frame));
    expect(order.slice(0, 4)).toEqual(['', 'one', 'one two', null]);
    // Off stays off; a screen that ended has no model to draw from.
    expect(order.slice(4)).toEqual([]);
  });

  it('start goes with the first frame after switching on, and again after a failed start', async () => {
    const d = driver();
    d.request('r1');
    let refuse = true;
    const dd = driver({
      invoke: async (_c, args) => {
        sent.push(args as Sent);
        if (refuse) throw new Error('captions frame needs the main window');
        return null;
      },
    });
    dd.request('r1');
    await dd.setFloating(true);
    expect(reports).toEqual([['caption_frame', 'captions frame needs the main window']]);
    refuse = false;
    await dd.apply({ tail: tail('hello') });
    await dd.apply({ tail: tail('hello there') });
    expect(sent.map((s) => s.start)).toEqual([true, true, false]);
    // Switching on again while on does not start again; off and on does.
    await d.setFloating(true);
    await d.setFloating(true);
    await d.setFloating(false);
    await d.setFloating(true);
    expect(sent.slice(3).map((s) => [s.frame === null, s.start])).toEqual([
      [false, true],
      [false, false],
      [true, false],
      [false, true],
    ]);
  });

  it('the end of a shown strip sends null once, and the next recording starts the strip again', async () => {
    const d = driver();
    await d.end();
    expect(sent).toEqual([]); // nothing shown, nothing to clear
    d.request('r1');
    await d.setFloating(true);
    await d.end();
    await d.end();
    await d.apply({ tail: tail('lost') }); // no recording: nothing
    d.request('r2');
    await d.apply({ tail: tail('next') });
    expect(sent.map((s) => [texts(s.frame), s.start])).toEqual([
      ['', true],
      [null, false],
      ['next', true],
    ]);
  });

  it('wakes the live copy once per recording; a failed wake is reported', async () => {
    const d = driver({ liveAssist: async (p) => (wakes.push(p), Promise.reject(new Error('no copy'))) });
    d.request('r1');
    d.request('r1');
    d.request('r2');
    d.request('r1');
    await settle();
    expect(wakes).toEqual([{ wake: 'r1' }, { wake: 'r2' }]);
    expect(reports).toEqual([
      ['captions_wake_copy', 'no copy'],
      ['captions_wake_copy', 'no copy'],
    ]);
  });

  it.each([
    ['error', [['captions_window', 'The captions window could not draw']], [], 0],
    ['open', [], [['r1', false]], 0],
    ['show-in', [], [['r1', true]], 0],
    [{ painted: ['1:de', 7] }, [], [], 0],
    [{ other: true }, [], [], 0],
    [42, [], [], 0],
    ['hide', [], [], 1],
  ] as const)('strip action %j', async (payload, wantReports, wantOpened, nulls) => {
    const d = driver();
    d.request('r1');
    await d.setFloating(true);
    await d.action(payload);
    expect(reports).toEqual(wantReports);
    expect(opened).toEqual(wantOpened);
    expect(sent.filter((s) => s.frame === null)).toHaveLength(nulls);
    expect(d.on).toBe(nulls === 0);
    if (typeof payload === 'object' && 'painted' in payload) expect([d.wasShown('1:de'), d.wasShown('7')]).toEqual([true, false]);
  });
});

describe('the strip frame', () => {
  const model = () => {
    const m = new CaptionModel();
    m.apply({ t: 'owner', speaker: 'me' });
    const rows = Array.from({ length: 23 }, (_, i) => ({ cursor: i + 1, text: `p${i + 1}`, speaker: i < 21 ? 'me' : 'them' }));
    m.apply({ t: 'settled', rows, tail: tail('a b c d e f g', 'them') });
    return m;
  };

  it('holds the last 20 settled pieces and the tail, its last five provisional, with labels and size', () => {
    const f = stripFrame(model(), new Map(), labels, 24, false);
    expect(f.words.map((w) => w.text)).toEqual([...Array.from({ length: 20 }, (_, i) => `p${i + 4}`), 'a', 'b', 'c', 'd', 'e', 'f', 'g']);
    expect(f.words.filter((w) => w.provisional).map((w) => w.text)).toEqual(['c', 'd', 'e', 'f', 'g']);
    // The cut keeps the speaker of the piece before it: no break at p4.
    expect(f.words.filter((w) => w.breakBefore).map((w) => [w.text, w.you])).toEqual([['p22', false]]);
    expect(f.size).toBe(24);
    expect(Object.keys(f.labels)).toEqual([...LABEL_NAMES]);
    expect('bilingual' in f).toBe(false);
  });

  it('with a translation target pairs the last 3 pieces (translated when known) and the tail as a draft', () => {
    const f = stripFrame(model(), new Map([[22, { text: 'übersetzt', language: 'de', paintKey: 'k22' }]]), labels, 20, true);
    expect(f.bilingual).toEqual([
      { original: 'p21', draft: false, newSpeaker: false },
      { original: 'p22', draft: false, newSpeaker: true, translation: { text: 'übersetzt', language: 'de', paintKey: 'k22' } },
      { original: 'p23', draft: false, newSpeaker: false },
      { original: 'a b c d e f g', draft: true, newSpeaker: false },
    ]);
  });

  it('the driver keeps translations by piece, with a made paint key when the server gave none', async () => {
    target = 'de';
    const d = driver();
    d.request('r1');
    await d.setFloating(true);
    await d.apply({ t: 'settled', rows: [{ cursor: 5, text: 'hello', speaker: 'x' }], tail: null });
    await d.translated(5, { text: 'hallo', language: 'de' });
    expect(sent.at(-1)!.frame!.bilingual).toEqual([{ original: 'hello', draft: false, newSpeaker: true, translation: { text: 'hallo', language: 'de', paintKey: '5:de' } }]);
  });
});
