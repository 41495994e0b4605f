// Dictation pill page: the state, the view derived from it and one render
// path that measures the result and reports it to the native window.
// Built so far: the resting sliver, the live meter and the opening and
// writing views; hover bar, menus, cards and meeting frames come later.
import '../theme';
import '../i18n';
import { readText } from '../core/storage';
import { emitEvent, invokeCommand, listenEvent } from '../shell/event';
import { guideEdge } from './guide-edge';
import { initialPillState, pillView, type PillView } from './pill-view';
import { levelBars } from './pill-meter';
import { PillSizeReporter, type Box } from './pill-size';

const g = globalThis as { __NUPI_PILL_MEETING_BOOT__?: unknown };
const state = initialPillState(g.__NUPI_PILL_MEETING_BOOT__ === true);
let spot = guideEdge(readText('nupi.desktop.dictate.pillSpot'));
const sizes = new PillSizeReporter({ invoke: invokeCommand, emit: emitEvent });

const root = document.createElement('div');
root.className = 'pill-root';
document.body.append(root);

function span(cls: string): HTMLElement {
  const e = document.createElement('span');
  e.className = cls;
  return e;
}

function drawView(v: PillView): HTMLElement | null {
  switch (v.kind) {
    case 'rest': {
      const s = span('sliver');
      for (let i = 0; i < 5; i++) s.append(document.createElement('i'));
      return s;
    }
    case 'listening': {
      const m = span('pill-live meter');
      for (const h of levelBars(v.levels)) {
        const bar = span('pill-level');
        bar.style.height = `${h}px`;
        m.append(bar);
      }
      return m;
    }
    case 'opening':
    case 'writing': {
      const d = span(`pill-live dots${window.matchMedia('(prefers-reduced-motion: reduce)').matches ? ' is-still' : ''}`);
      for (let i = 0; i < 3; i++) d.append(span('pill-dot'));
      return d;
    }
    default:
      return null;
  }
}

function boxOf(el: Element | null, origin: DOMRect): Box | null {
  if (!el) return null;
  const r = el.getBoundingClientRect();
  return { x: Math.round(r.left - origin.left), y: Math.round(r.top - origin.top), w: Math.round(r.width), h: Math.round(r.height) };
}

async function render(): Promise<void> {
  const view = pillView(state, Date.now());
  root.dataset.spot = spot;
  root.dataset.kind = view.kind;
  if (!state.meeting && !state.dictationOn) {
    root.replaceChildren();
    await sizes.report({ width: 0, height: 0, spot }).catch(() => {});
    return;
  }
  const content = drawView(view);
  root.replaceChildren(...(content ? [content] : []));
  const r = root.getBoundingClientRect();
  await sizes
    .report({ width: Math.ceil(r.width), height: Math.ceil(r.height), spot, meter: boxOf(root.querySelector('.sliver'), r), bar: null, grip: null })
    .catch(() => {});
}

type DictateState = { state?: unknown; at?: unknown; id?: unknown };

async function start(): Promise<void> {
  await listenEvent<DictateState>('dictate-state', (e) => {
    const s = e.payload?.state;
    if (s === 'listening') {
      state.phase = 'listening';
      state.listeningSince = typeof e.payload.at === 'number' ? e.payload.at : Date.now();
      state.levels = [];
    } else if (s === 'opening' || s === 'writing') {
      state.phase = s;
      if (s === 'opening') state.levels = [];
    } else if (s === 'idle') state.phase = 'rest';
    else return;
    void render();
  });
  await listenEvent<{ level?: unknown }>('dictate-level', (e) => {
    if (state.phase !== 'listening') return;
    const l = e.payload?.level;
    state.levels = [...state.levels, typeof l === 'number' && Number.isFinite(l) ? l : 0].slice(-12);
    void render();
  });
  await render();
  await invokeCommand('pill_fresh').catch((err) => emitEvent('nupi://pill-error', String(err)).catch(() => {}));
}

void start();
