// Summary and transcript text from the server, parsed into blocks and built
// as elements. Nothing here is ever parsed as HTML: every piece of server
// text ends up in a text node.
import { fillPlaceholders, uiText } from '../i18n/index';

export type Span =
  | { kind: 'text'; text: string }
  | { kind: 'bold'; text: string }
  | { kind: 'at'; text: string; seconds: number }
  | { kind: 'thought'; id: string; question: boolean };

export type Block = { kind: 'list'; items: Span[][] } | { kind: 'h'; spans: Span[] } | { kind: 'p'; spans: Span[] };

export type SpeakerNames = Readonly<Record<string, string | null | undefined>> | ReadonlyMap<string, string>;

export interface RenderOptions {
  /** Seeks the player; without it stamps are plain chips. */
  seek?: ((seconds: number) => void) | null;
  names?: SpeakerNames | null;
  /** Renders a text piece (e.g. to mark speaker names); default: a text node. */
  text?: ((text: string) => Node) | null;
  thought?: ((span: { id: string; question: boolean }) => Node | null) | null;
  seekable?: ((seconds: number) => boolean) | null;
}

const THOUGHT = /<!--[ \t]*thought:([A-Za-z0-9_-]{1,80}):(question|thought)[ \t]*-->/g;
const STAMP = /\[(\d{1,2}):(\d{2})(?::(\d{2}))?\]/;
const INLINE = /\*\*(.+?)\*\*|\[(\d{1,2}):(\d{2})(?::(\d{2}))?\]/g;
const ITEM = /^[-*•]\s+(.*)$/;
const HEADING = /^#{1,6} (.*)$/;
const BOLD_LINE = /^\*\*(.+)\*\*(?:\s*—)?$/;
const NEW_BLOCK = /^(?:#{1,6} |\*\*|>|\||\d{1,9}[.)] )/;
const RULE = /^(?:-{3,}|\*{3,}|_{3,})$/;

/** The stamp's seconds (its fields as base-60 digits), or null when it is not a stamp. */
export function stampSeconds(stamp: string): number | null {
  const m = new RegExp(`^${STAMP.source}$`).exec(stamp.trim());
  if (!m) return null;
  const fields = [m[1], m[2], m[3]].filter((x): x is string => x !== undefined).map(Number);
  return fields.reduce((acc, f) => acc * 60 + f, 0);
}

/** Spans of one block's text: thought markers out first and appended, then bold and stamps. */
function spansOf(text: string): Span[] {
  const thoughts: Span[] = [];
  const bare = text.replace(THOUGHT, (_m, id: string, what: string) => {
    thoughts.push({ kind: 'thought', id, question: what === 'question' });
    return '';
  });
  const out: Span[] = [];
  const body = bare.replace(/[ \t]{2,}/g, ' ').trim();
  let last = 0;
  for (const m of body.matchAll(INLINE)) {
    if (m.index > last) out.push({ kind: 'text', text: body.slice(last, m.index) });
    if (m[1] !== undefined) out.push({ kind: 'bold', text: m[1] });
    else out.push({ kind: 'at', text: m[0].slice(1, -1), seconds: stampSeconds(m[0])! });
    last = m.index + m[0].length;
  }
  if (last < body.length) out.push({ kind: 'text', text: body.slice(last) });
  return [...out, ...thoughts];
}

const startsBlock = (t: string): boolean => NEW_BLOCK.test(t) || RULE.test(t) || ITEM.test(t);

/** The server's summary text as blocks; see the rules in each branch. */
export function parseSummary(text: string): Block[] {
  const blocks: Block[] = [];
  let list: string[] | null = null;
  let para: string[] | null = null;
  const end = (): void => {
    if (list) blocks.push({ kind: 'list', items: list.map(spansOf) });
    if (para) blocks.push({ kind: 'p', spans: spansOf(para.join(' ')) });
    list = null;
    para = null;
  };
  for (const raw of String(text ?? '').split(/\r?\n/)) {
    const t = raw.trim();
    if (t === '') {
      end();
      continue;
    }
    const item = ITEM.exec(t);
    if (item && !RULE.test(t)) {
      if (para) end();
      list ??= [];
      list.push(item[1]!);
      continue;
    }
    const indented = /^[ \t]/.test(raw);
    if (list && (indented || !startsBlock(t))) {
      list[list.length - 1] += ` ${t}`;
      continue;
    }
    if (para && !startsBlock(t)) {
      para.push(t);
      continue;
    }
    end();
    if (RULE.test(t)) continue;
    const h = HEADING.exec(t);
    if (h) {
      blocks.push({ kind: 'h', spans: spansOf(h[1]!) });
      continue;
    }
    // A line that is only bold text is a heading; its thought markers go along.
    const bold = BOLD_LINE.exec(t.replace(THOUGHT, '').trim());
    if (bold && !bold[1]!.includes('**')) {
      const markers = t.match(THOUGHT) ?? [];
      blocks.push({ kind: 'h', spans: spansOf([bold[1]!, ...markers].join(' ')) });
      continue;
    }
    para = [t];
  }
  end();
  return blocks;
}

// ---- speakers ------------------------------------------------------------------

function nameIn(names: SpeakerNames | null | undefined, label: string): string {
  if (!names) return '';
  const v = names instanceof Map ? names.get(label) : (names as Readonly<Record<string, string | null | undefined>>)[label];
  return typeof v === 'string' ? v.trim() : '';
}

export function speakerName(label: string | null | undefined, names?: SpeakerNames | null): string {
  const l = (label ?? '').trim();
  const given = l === '' ? '' : nameIn(names, l);
  if (given !== '') return given;
  const m = /^speaker_(\d+)$/.exec(l);
  if (m) return `${uiText('speaker')} ${Number(m[1]) + 1}`;
  return l !== '' ? l : uiText('speaker');
}

const SPEAKER_LABEL = /(?<![\p{L}\p{N}_])speaker_(\d+)(?![\p{L}\p{N}_])/gu;

/** Replaces every stand-alone "speaker_N" by the function's answer for the label and N + 1. */
export function replaceSpeakers(text: string, f: (label: string, n: number) => string): string {
  return text.replace(SPEAKER_LABEL, (label: string, n: string) => f(label, Number(n) + 1));
}

export function initials(name: string | null | undefined, fallback?: string | null): string {
  const words = (name ?? '').trim().split(/\s+/).filter((w) => w !== '');
  if (words.length > 0) return words.slice(0, 2).map((w) => Array.from(w)[0]!.toUpperCase()).join('');
  const f = Array.from((fallback ?? '').trim())[0];
  return f !== undefined ? f.toUpperCase() : '?';
}

/** Text made safe to put into Markdown: one line, every marking character escaped. */
export function escapeMarkdown(text: string): string {
  let s = String(text ?? '').replace(/\s+/g, ' ').trim();
  s = s.replace(/[\\`*_[\]<~|]/g, (c) => `\\${c}`);
  s = s.replace(/^>/, '\\>');
  s = s.replace(/^#{1,6}(?= |$)/, (m) => `\\${m}`);
  s = s.replace(/^[+-](?= )/, (m) => `\\${m}`);
  s = s.replace(/^---/, '\\---');
  s = s.replace(/^(\d+)([.)])(?= )/, '$1\\$2');
  return s;
}

// ---- building elements -----------------------------------------------------------

function chip(doc: Document, span: Extract<Span, { kind: 'at' }>, seek: RenderOptions['seek'], seekable: RenderOptions['seekable']): HTMLElement {
  const canSeek = typeof seek === 'function' && (seekable ? seekable(span.seconds) : true);
  const el = doc.createElement(canSeek ? 'button' : 'span');
  el.className = canSeek ? 'at-chip on' : 'at-chip';
  el.dataset.at = String(span.seconds);
  el.textContent = span.text;
  if (canSeek) {
    (el as HTMLButtonElement).type = 'button';
    el.setAttribute('aria-label', fillPlaceholders(uiText('listenFrom'), { at: span.text }));
    el.addEventListener('click', (ev) => {
      ev.preventDefault();
      ev.stopPropagation();
      seek!(span.seconds);
    });
  }
  return el;
}

function spansInto(parent: Node, spans: readonly Span[], doc: Document, o: RenderOptions): void {
  const words = (t: string): string => (o.names ? replaceSpeakers(t, (label) => speakerName(label, o.names)) : t);
  const textNode = (t: string): Node => (o.text ? o.text(words(t)) : doc.createTextNode(words(t)));
  for (const s of spans) {
    if (s.kind === 'text') parent.appendChild(textNode(s.text));
    else if (s.kind === 'bold') {
      const b = doc.createElement('strong');
      b.appendChild(textNode(s.text));
      parent.appendChild(b);
    } else if (s.kind === 'at') parent.appendChild(chip(doc, s, o.seek, o.seekable));
    else if (o.thought) {
      const n = o.thought({ id: s.id, question: s.question });
      if (n) parent.appendChild(n);
    }
  }
}

/** The summary as elements; server text only ever becomes text nodes. */
export function renderSummary(
  text: string,
  seek?: RenderOptions['seek'],
  names?: RenderOptions['names'],
  textRenderer?: RenderOptions['text'],
  thoughtRenderer?: RenderOptions['thought'],
  seekable?: RenderOptions['seekable'],
  doc: Document = document,
): DocumentFragment {
  const o: RenderOptions = { seek: seek ?? null, names: names ?? null, text: textRenderer ?? null, thought: thoughtRenderer ?? null, seekable: seekable ?? null };
  const frag = doc.createDocumentFragment();
  for (const b of parseSummary(text)) {
    if (b.kind === 'list') {
      const ul = doc.createElement('ul');
      ul.className = 'md-list';
      for (const item of b.items) {
        const li = doc.createElement('li');
        spansInto(li, item, doc, o);
        ul.appendChild(li);
      }
      frag.appendChild(ul);
    } else {
      const el = doc.createElement(b.kind === 'h' ? 'h3' : 'p');
      el.className = b.kind === 'h' ? 'md-h' : 'md-p';
      spansInto(el, b.spans, doc, o);
      frag.appendChild(el);
    }
  }
  return frag;
}

export interface Turn {
  /** The label as written, or null for a paragraph without one. */
  label: string | null;
  text: string;
}

const TURN = /^(speaker_\d+|[^:\n]{1,40}):[ \t]*([\s\S]*)$/;

export function parseTranscript(text: string): Turn[] {
  return String(text ?? '')
    .split(/\r?\n[ \t]*\r?\n/)
    .map((p) => p.trim())
    .filter((p) => p !== '')
    .map((p) => {
      const m = TURN.exec(p);
      return m ? { label: m[1]!.trim(), text: m[2]!.trim() } : { label: null, text: p };
    });
}

/** Paragraphs of class "turn", each with its speaker's name in a "who" span. */
export function renderTranscript(text: string, names?: SpeakerNames | null, doc: Document = document): DocumentFragment {
  const frag = doc.createDocumentFragment();
  for (const t of parseTranscript(text)) {
    const p = doc.createElement('p');
    p.className = 'turn';
    if (t.label !== null) {
      const who = doc.createElement('span');
      who.className = 'who';
      who.textContent = speakerName(t.label, names);
      p.append(who, doc.createTextNode(` ${t.text}`));
    } else p.textContent = t.text;
    frag.appendChild(p);
  }
  return frag;
}
