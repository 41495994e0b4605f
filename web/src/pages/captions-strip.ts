// The captions strip: the last two or three caption lines of the meeting
// being recorded, with a row of controls while the pointer is over it.
// Every text here comes from outside and goes in as text, never as HTML.
import { CAPTION_MAX, CAPTION_MIN, captionLines, captionSize, keepCaptionLines, keepCaptionSize, layoutLines, type CaptionWord } from './captions-layout';

export interface CaptionLabels {
  drag: string;
  smaller: string;
  larger: string;
  lines: string;
  showIn?: string;
  open: string;
  hide: string;
}

export interface BilingualRow {
  original: string;
  draft: boolean;
  newSpeaker: boolean;
  translation?: { text: string; language: string; paintKey: string };
}

export interface CaptionFrame {
  words: CaptionWord[];
  labels: CaptionLabels;
  size: number;
  bilingual?: BilingualRow[];
}

export interface CaptionDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: string, handler: (payload: unknown) => void): Promise<unknown>;
  emit(name: string, payload: unknown): Promise<unknown>;
  frame(cb: () => void): void;
}

const TALL = 350;

/** A frame payload [revision, frame or null]; null when it cannot be read. */
export function readFramePayload(p: unknown): { revision: number; frame: CaptionFrame | null } | null {
  if (!Array.isArray(p) || p.length !== 2 || typeof p[0] !== 'number' || !Number.isFinite(p[0])) return null;
  const f = p[1] as Partial<CaptionFrame> | null;
  if (f === null) return { revision: p[0], frame: null };
  if (!f || typeof f !== 'object' || !Array.isArray(f.words) || !f.labels || typeof f.labels !== 'object') return null;
  return { revision: p[0], frame: f as CaptionFrame };
}

function el<K extends keyof HTMLElementTagNameMap>(doc: Document, tag: K, cls: string, text?: string): HTMLElementTagNameMap[K] {
  const e = doc.createElement(tag);
  e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

export function bootCaptions(doc: Document, deps: CaptionDeps): Promise<void> {
  doc.documentElement.classList.add('caption-overlay');
  const strip = doc.getElementById('captions') ?? doc.body.appendChild(el(doc, 'main', ''));
  strip.id = 'captions';
  strip.classList.add('caption-strip');
  const controls = el(doc, 'div', 'caption-controls');
  controls.setAttribute('role', 'toolbar');
  const body = el(doc, 'div', 'caption-words');
  strip.replaceChildren(controls, body);
  // Folded controls stay in the tab order (out of sight and out of the
  // strip's size), so that the keyboard can reach and unfold them.
  const showControls = (on: boolean): void => void controls.classList.toggle('is-shown', on);
  strip.hidden = true;

  let size = captionSize('desktop');
  let lines = captionLines();
  let revision = -1;
  let frame: CaptionFrame | null = null;
  let hideLabel: string | null = null;
  let starts: number[] = [];
  let firstWord: string | null = null;
  let painted = new Set<string>();
  let drawnKey: string | null = null;
  let shown = 0;
  let pointed = false;

  const fail = (what: string, err: unknown): void => {
    console.error(`Captions window: ${what} failed`, err);
    deps.invoke('caption_action', { action: 'error' }).catch(() => {});
  };
  const act = (action: string): void => {
    deps.invoke('caption_action', { action }).catch((e) => fail(action, e));
  };

  const report = (): void => {
    // Nothing shown: the window is left as it is (a 0 × 0 size would be refused).
    if (!frame || shown === 0) return;
    const box = strip.getBoundingClientRect();
    deps.invoke('caption_resize', { revision, width: Math.ceil(box.width), height: Math.ceil(box.height) }).catch((e) => fail('caption_resize', e));
  };

  const button = (text: string, label: string, onPress: () => void, cls = 'caption-control'): HTMLButtonElement => {
    const b = el(doc, 'button', cls);
    // The glyph ("A+", "2") is drawn by the style sheet: the label alone is the name.
    const glyph = el(doc, 'span', 'caption-glyph');
    glyph.dataset.glyph = text;
    glyph.setAttribute('aria-hidden', 'true');
    b.append(glyph);
    b.type = 'button';
    b.title = label;
    b.setAttribute('aria-label', label);
    b.addEventListener('click', onPress);
    return b;
  };

  const buildControls = (): void => {
    if (!frame) return;
    const l = frame.labels;
    const drag = button('⠿', l.drag, () => {}, 'caption-control caption-drag');
    drag.addEventListener('pointerdown', () => act('drag'));
    drag.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') act('drag');
    });
    const resize = (by: number): void => {
      size = Math.min(CAPTION_MAX, Math.max(CAPTION_MIN, size + by));
      keepCaptionSize('desktop', size);
      draw();
    };
    const row = [
      drag,
      button('A−', l.smaller, () => resize(-2)),
      button('A+', l.larger, () => resize(2)),
      button(String(lines), l.lines, () => {
        lines = lines === 3 ? 2 : 3;
        keepCaptionLines(lines);
        buildControls();
        draw();
      }),
    ];
    if (l.showIn) row.push(button(l.showIn, l.showIn, () => act('show-in'), 'caption-control caption-show-in'));
    row.push(button('↗', l.open, () => act('open')), button('×', l.hide, () => act('hide')));
    controls.replaceChildren(...row);
  };

  const drawSingle = (f: CaptionFrame): void => {
    const first = f.words[0];
    if (first && first.breakBefore && first.text !== firstWord) starts = [];
    firstWord = first?.text ?? null;
    const laid = layoutLines(f.words, starts);
    starts = laid.starts;
    const show = laid.lines.slice(-lines);
    // Frames often repeat what is shown (a tail sent again): the drawn lines
    // stay, and the window is not painted again for nothing.
    const key = JSON.stringify(show.map((line) => line.map((w) => [w.text, w.provisional, w.breakBefore, w.you])));
    shown = show.length;
    if (key === drawnKey) return;
    drawnKey = key;
    body.replaceChildren(
      ...show.map((line) => {
        const row = el(doc, 'div', 'caption-line');
        if (line[0]?.breakBefore) row.append('– ');
        line.forEach((w, i) => {
          if (i > 0) row.append(' ');
          const s = el(doc, 'span', w.provisional ? 'caption-word is-provisional' : 'caption-word', w.text);
          if (w.you) s.classList.add('is-you');
          row.append(s);
        });
        return row;
      }),
    );
  };

  const drawPairs = (rows: BilingualRow[]): void => {
    drawnKey = null;
    const show = rows.slice(-lines).map((r) => {
      const row = el(doc, 'div', 'caption-pair');
      const orig = el(doc, 'div', 'caption-line caption-original');
      if (r.newSpeaker) orig.append('– ');
      const ws = r.original.split(/\s+/).filter(Boolean);
      const cut = r.draft ? Math.max(0, ws.length - 5) : ws.length;
      if (cut > 0) orig.append(ws.slice(0, cut).join(' '));
      if (cut < ws.length) orig.append(cut > 0 ? ' ' : '', el(doc, 'span', 'caption-word is-provisional', ws.slice(cut).join(' ')));
      row.append(orig);
      if (r.translation) {
        const t = el(doc, 'div', 'caption-translation', r.translation.text);
        t.lang = r.translation.language;
        t.dataset.paintKey = r.translation.paintKey;
        row.append(t);
      }
      return row;
    });
    body.replaceChildren(...show);
    while (body.children.length > 1 && strip.scrollHeight > TALL) body.firstElementChild!.remove();
    shown = body.children.length;
    const inPage = new Set([...body.querySelectorAll<HTMLElement>('[data-paint-key]')].map((e) => e.dataset.paintKey!));
    painted = new Set([...painted].filter((k) => inPage.has(k)));
    deps.frame(() =>
      deps.frame(() => {
        const bottom = strip.getBoundingClientRect().bottom;
        const now: string[] = [];
        for (const t of body.querySelectorAll<HTMLElement>('[data-paint-key]')) {
          const key = t.dataset.paintKey!;
          if (painted.has(key) || !t.isConnected || t.getBoundingClientRect().top >= bottom) continue;
          painted.add(key);
          now.push(key);
        }
        if (now.length > 0) deps.emit('nupi-captions-action', { painted: now }).catch((e) => fail('painted', e));
      }),
    );
  };

  function draw(): void {
    if (!frame) {
      drawnKey = null;
      body.replaceChildren();
      controls.replaceChildren();
      showControls(false);
      strip.hidden = true;
      starts = [];
      firstWord = null;
      painted.clear();
      shown = 0;
      return;
    }
    if (strip.style.getPropertyValue('--caption-strip-size') !== `${size}px`) strip.style.setProperty('--caption-strip-size', `${size}px`);
    strip.classList.toggle('caption-pairs', frame.bilingual !== undefined);
    strip.hidden = false;
    if (frame.bilingual) drawPairs(frame.bilingual);
    else drawSingle(frame);
    if (shown === 0) {
      // An empty frame empties and hides the strip; the next frame with lines shows it.
      strip.hidden = true;
      showControls(false);
      return;
    }
    showControls(pointed || strip.contains(doc.activeElement));
    report();
  }

  const onFrame = (payload: unknown): void => {
    const got = readFramePayload(payload);
    if (!got) return fail('frame', new Error('unreadable captions frame'));
    if (got.revision < revision) return;
    const before = frame;
    revision = got.revision;
    frame = got.frame;
    if (frame && (!before || before.labels.hide !== frame.labels.hide)) buildControls();
    if (frame && (!before || before.size !== frame.size) && Number.isFinite(frame.size)) size = Math.min(CAPTION_MAX, Math.max(CAPTION_MIN, frame.size));
    draw();
  };

  strip.addEventListener('pointerenter', () => {
    pointed = true;
    if (!frame || shown === 0) return;
    showControls(true);
    report();
  });
  strip.addEventListener('pointerleave', () => {
    pointed = false;
    if (!frame || shown === 0 || strip.contains(doc.activeElement)) return;
    showControls(false);
    report();
  });
  // Keyboard users reach the controls as pointer users do.
  strip.addEventListener('focusin', () => {
    if (!frame || shown === 0 || controls.classList.contains('is-shown')) return;
    showControls(true);
    report();
  });
  strip.addEventListener('focusout', (e) => {
    if (pointed || !frame || shown === 0 || strip.contains(e.relatedTarget as Node | null)) return;
    showControls(false);
    report();
  });

  return deps
    .listen('nupi-captions-frame', onFrame)
    .then(() => deps.invoke('caption_ready'))
    .then(
      () => {},
      (e) => fail('start', e),
    );
}
