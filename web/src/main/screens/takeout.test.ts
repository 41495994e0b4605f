import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { linkPage, unlinkPage } from '../../core/page-links';
import { summaryFileName, takeOut, takeoutBase, transcriptFileName } from './takeout';

describe('take-out file names', () => {
  it.each([
    ['con', 'con_'],
    ['CON', 'CON_'],
    ['Lpt1', 'Lpt1_'],
    ['com9', 'com9_'],
    ['console', 'console'],
    ['a/b\\c:d*e?f"g<h>i|j', 'a b c d e f g h i j'],
    ['  ..hidden plan  ', 'hidden plan'],
    ['tabs\tand\nlines\u0007', 'tabs and lines'],
    ['ends with dots...', 'ends with dots'],
    ['', 'Nupi'],
    ['...', 'Nupi'],
  ])('%j gives %j', (title, want) => {
    expect(takeoutBase(title)).toBe(want);
  });

  it('saves "CON" as "CON_.md"', () => {
    expect(summaryFileName('CON')).toBe('CON_.md');
  });

  it('cuts a 200-character title to 80 characters before the extension', () => {
    const name = summaryFileName('x'.repeat(200));
    expect(name).toBe(`${'x'.repeat(80)}.md`);
    // A cut that ends in a space or dot drops them.
    expect(takeoutBase(`${'y'.repeat(79)} tail`)).toBe('y'.repeat(79));
    // Characters, not UTF-16 units.
    expect([...takeoutBase('😀'.repeat(100))].length).toBe(80);
  });

  it('names the transcript with the UI word', () => {
    expect(transcriptFileName('Weekly sync')).toBe('Weekly sync — transcript.md');
  });
});

describe('take-out', () => {
  const usage = vi.fn();
  const report = vi.fn();
  beforeEach(() => {
    usage.mockReset();
    report.mockReset();
    linkPage({ usage, report });
  });
  afterEach(() => unlinkPage());
  const o = { tab: 'summary' as const, status: 'done', title: 'Plan', text: '# Plan\n\nhello' };

  it('a save the user cancelled says nothing', async () => {
    const out = await takeOut({ copyText: vi.fn(), saveText: async () => false }, { ...o, action: 'download' });
    expect(out).toEqual({ result: 'cancelled', message: null });
    expect(usage).not.toHaveBeenCalled();
    expect(report).not.toHaveBeenCalled();
  });

  it('a save sends the usage event with the file name it asked for', async () => {
    const saveText = vi.fn(async () => true);
    const out = await takeOut({ copyText: vi.fn(), saveText }, { ...o, action: 'download', tab: 'transcript' });
    expect(out.result).toBe('done');
    expect(saveText).toHaveBeenCalledWith('Plan — transcript.md', o.text);
    expect(usage).toHaveBeenCalledWith('summary_taken', { tab: 'transcript', status: 'done', action: 'download', chars: o.text.length });
  });

  it('a failed copy or save is reported as "share" and shows its text', async () => {
    const copy = await takeOut({ copyText: async () => Promise.reject(new Error('denied')) }, { ...o, action: 'copy' });
    expect(copy).toEqual({ result: 'failed', message: 'Could not copy.' });
    const save = await takeOut({ copyText: vi.fn(), saveText: async () => Promise.reject(new Error('disk full')) }, { ...o, action: 'download' });
    expect(save.result).toBe('failed');
    expect(save.message).toBe('This setting was not saved.');
    expect(report.mock.calls.map((c) => c[0])).toEqual(['share', 'share']);
    expect(usage).not.toHaveBeenCalled();
  });
});
