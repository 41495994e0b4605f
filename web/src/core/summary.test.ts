import { describe, expect, it } from 'vitest';
import { escapeMarkdown, initials, parseSummary, parseTranscript, replaceSpeakers, speakerName, stampSeconds, type Block } from './summary';

const kinds = (blocks: Block[]): string[] => blocks.map((b) => b.kind);

describe('summary parsing', () => {
  it('a line that is only bold is a heading; bold, a dash and more text is a paragraph with a bold span', () => {
    const blocks = parseSummary('**Decisions**\n\n**Budget** — we keep it\n\n**Risks** —');
    expect(blocks).toEqual([
      { kind: 'h', spans: [{ kind: 'text', text: 'Decisions' }] },
      { kind: 'p', spans: [{ kind: 'bold', text: 'Budget' }, { kind: 'text', text: ' — we keep it' }] },
      { kind: 'h', spans: [{ kind: 'text', text: 'Risks' }] },
    ]);
  });

  it('reads stamps as base-60 fields; three digits before the colon stay text', () => {
    expect(stampSeconds('[75:00]')).toBe(4500);
    expect(stampSeconds('[1:02:03]')).toBe(3723);
    expect(stampSeconds('[7:05]')).toBe(425);
    expect(stampSeconds('[100:00]')).toBeNull();
    expect(parseSummary('Started [75:00], then [100:00].')).toEqual([
      {
        kind: 'p',
        spans: [
          { kind: 'text', text: 'Started ' },
          { kind: 'at', text: '75:00', seconds: 4500 },
          { kind: 'text', text: ', then [100:00].' },
        ],
      },
    ]);
  });

  it('a line beginning with a number and ")" after a list item starts a new paragraph', () => {
    const blocks = parseSummary('- first item\n  still the first\nand more of it\n2) a new paragraph');
    expect(blocks).toEqual([
      { kind: 'list', items: [[{ kind: 'text', text: 'first item still the first and more of it' }]] },
      { kind: 'p', spans: [{ kind: 'text', text: '2) a new paragraph' }] },
    ]);
  });

  it('items of "-", "*" and "•" form one list; a blank line, heading or rule ends it', () => {
    const blocks = parseSummary('* one\n- two\n• three\n\n- four\n## Next\n- five\n---\ntext\nmore text');
    expect(kinds(blocks)).toEqual(['list', 'list', 'h', 'list', 'p']);
    expect((blocks[0] as Extract<Block, { kind: 'list' }>).items).toHaveLength(3);
    expect(blocks[4]).toEqual({ kind: 'p', spans: [{ kind: 'text', text: 'text more text' }] });
  });

  it('takes thought markers out and puts them at the end of their block', () => {
    const blocks = parseSummary('Ask about pricing <!-- thought:q_1-a:question --> soon\n\n**Plan**<!--thought:t2:thought-->\n- item <!-- thought:x:thought -->');
    expect(blocks).toEqual([
      { kind: 'p', spans: [{ kind: 'text', text: 'Ask about pricing soon' }, { kind: 'thought', id: 'q_1-a', question: true }] },
      { kind: 'h', spans: [{ kind: 'text', text: 'Plan' }, { kind: 'thought', id: 't2', question: false }] },
      { kind: 'list', items: [[{ kind: 'text', text: 'item' }, { kind: 'thought', id: 'x', question: false }]] },
    ]);
    // Not a marker: a wrong word, or an id of more than 80 characters.
    const odd = `<!-- thought:a:maybe --> <!-- thought:${'x'.repeat(81)}:thought -->`;
    expect(parseSummary(odd)[0]).toEqual({ kind: 'p', spans: [{ kind: 'text', text: odd }] });
  });

  it('keeps markup-looking text as text', () => {
    const text = '<img src=x onerror=alert(1)> and <script>alert(2)</script>';
    expect(parseSummary(text)).toEqual([{ kind: 'p', spans: [{ kind: 'text', text }] }]);
  });
});

describe('transcripts', () => {
  it('splits at blank lines and reads a speaker label before ":"', () => {
    expect(parseTranscript('speaker_0: Hello\nthere\n\nAnna: Hi\n\nno label here\n\n' + 'x'.repeat(41) + ': long')).toEqual([
      { label: 'speaker_0', text: 'Hello\nthere' },
      { label: 'Anna', text: 'Hi' },
      { label: null, text: 'no label here' },
      { label: null, text: 'x'.repeat(41) + ': long' },
    ]);
  });
});

describe('speakers, initials and escaping', () => {
  it.each([
    ['speaker_0', { speaker_0: '  Anna ' }, 'Anna'],
    ['speaker_2', {}, 'Speaker 3'],
    ['speaker_2', { speaker_2: '  ' }, 'Speaker 3'],
    ['Bob', null, 'Bob'],
    ['', null, 'Speaker'],
    [null, null, 'Speaker'],
  ])('speakerName(%j)', (label, names, want) => {
    expect(speakerName(label, names)).toBe(want);
  });

  it.each([
    ['speaker_0 said hi to speaker_12.', '[speaker_0=1] said hi to [speaker_12=13].'],
    ['xspeaker_1 speaker_1x speaker_1_ _speaker_1 éspeaker_1', 'xspeaker_1 speaker_1x speaker_1_ _speaker_1 éspeaker_1'],
    ['(speaker_3)', '([speaker_3=4])'],
  ])('replaceSpeakers(%j)', (text, want) => {
    expect(replaceSpeakers(text, (label, n) => `[${label}=${n}]`)).toBe(want);
  });

  it.each([
    ['ada lovelace king', null, 'AL'],
    ['  émile ', null, 'É'],
    ['', 'zed@example.org', 'Z'],
    [null, '', '?'],
  ])('initials(%j, %j)', (name, fallback, want) => {
    expect(initials(name, fallback)).toBe(want);
  });

  it.each([
    ['a  b\n\tc', 'a b c'],
    ['\\ ` * _ [ ] < ~ |', '\\\\ \\` \\* \\_ \\[ \\] \\< \\~ \\|'],
    ['> quoted', '\\> quoted'],
    ['# heading', '\\# heading'],
    ['###### deep', '\\###### deep'],
    ['+ plus', '\\+ plus'],
    ['- minus', '\\- minus'],
    ['-minus', '-minus'],
    ['--- rule', '\\--- rule'],
    ['12. item', '12\\. item'],
    ['3) item', '3\\) item'],
    ['3.5 units', '3.5 units'],
    ['  # after spaces', '\\# after spaces'],
  ])('escapeMarkdown(%j)', (text, want) => {
    expect(escapeMarkdown(text)).toBe(want);
  });
});
