// The dictation pill page: one state, the view derived from it at every
// render, the DOM drawn for that view, measured and reported to the native
// window. Dictated text and device names come from outside and go in as
// text, never as HTML. The pill never takes the focus: its controls are
// pressed with the pointer only.
import { dictationLangSetting, dictationMicSetting, pillSpotSetting, triggersSetting } from '../core/settings';
import { onStorageChange, writeJson } from '../core/storage';
import { fillPlaceholders, isLanguageCode, languageCodes, languageName, uiLanguage, uiText, type UiKey } from '../i18n';
import { guideEdge } from './guide-edge';
import { chosenStyle, clockText, languageBadge, meetingChange, nextStyle, readStyles, type StyleRecord, micRows, readDrop, readMeetingFrame, readMics, readPointer, triggerLabel, type MicList } from './pill-hover';
import { levelBars } from './pill-meter';
import { orbDots, orbStart, orbStep, ORB_HALO, type OrbMotion } from './pill-orb';
import { PillSizeReporter, type Box } from './pill-size';
import { initialPillState, pillView, type PillControl, type PillMenu, type PillSpot, type PillView } from './pill-view';

export interface PillDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  emit(name: string, payload?: unknown): Promise<unknown>;
  listen(name: string, handler: (payload: unknown) => void): Promise<unknown>;
  frame(cb: () => void): void;
  /** The page watches the pointer itself (no native pointer events). */
  localHover: boolean;
  meetingBoot: boolean;
}

type Grab = { x: number; y: number };
const SPOT_SAVE_FAILED = 'Could not save the dictation pill spot';
const COPIED_MS = 900;
const TICK_MS = 250;
const TIP_MS = 10_000;
const FAILED_MS = 6_000;
const HEY_STATES = ['heard', 'connecting', 'listening', 'checking', 'speaking', 'confirm', 'failed'];
const TIP_VIEWS = ['rest', 'hover', 'listening', 'opening', 'writing'];

const errorText = (e: unknown): string => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e));

function readLanguage(): string {
  const v = dictationLangSetting.get();
  return v === 'auto' || isLanguageCode(v) ? v : uiLanguage;
}

export function bootPill(doc: Document, deps: PillDeps): Promise<void> {
  const state = initialPillState(deps.meetingBoot);
  let spot: PillSpot = guideEdge(pillSpotSetting.get());
  let pendingSpot: PillSpot | null = null;
  let language = readLanguage();
  let microphone = dictationMicSetting.get();
  let mics: MicList | null = null;
  let pointedEl: Element | null = null;
  let ticker: ReturnType<typeof setInterval> | null = null;
  let lastMenu: { menu: PillMenu; scroll: number } | null = null;
  let tip: { say: string; key: string; left: number } | null = null;
  let tipTimer: ReturnType<typeof setInterval> | null = null;
  let endedEarly = false;
  let heyLevel: { value: number; at: number } | null = null;
  let orb = orbStart();
  let orbPointed = false;
  let orbLoop: { motion: OrbMotion; last: number | null; layer: SVGSVGElement } | null = null;
  let orbFrame = false;
  let meetingRevision = 0;
  let styles: StyleRecord | null = null;
  let pointedStyle: string | null = null;
  const visibility = { told: null as string | null, running: false, again: false, failed: false };
  const sizes = new PillSizeReporter({ invoke: (c, a) => deps.invoke(c, a), emit: (n, p) => deps.emit(n, p).then(() => {}) });

  const root = doc.createElement('div');
  root.className = 'pill-root';
  doc.body.append(root);

  const emit = (name: string, payload?: unknown): void => void deps.emit(name, payload).catch((e) => console.error(`[nupi] pill: ${name} failed`, e));
  const act = (name: string, extra: Record<string, unknown> = {}): void => emit('nupi://pill-act', { act: name, ...extra });
  const pillError = (e: unknown): void => emit('nupi://pill-error', errorText(e));

  const stopTicker = (): void => {
    if (ticker !== null) clearInterval(ticker);
    ticker = null;
  };

  // ---- drawing ------------------------------------------------------------

  function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls: string, text?: string): HTMLElementTagNameMap[K] {
    const e = doc.createElement(tag);
    e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function button(cls: string, label: string, onPress: () => void, text?: string): HTMLButtonElement {
    const b = el('button', cls, text);
    b.type = 'button';
    b.tabIndex = -1;
    b.setAttribute('aria-label', label);
    // Pressing keeps the focus where the user types.
    b.addEventListener('mousedown', (e) => e.preventDefault());
    b.addEventListener('click', onPress);
    return b;
  }

  function sliver(): HTMLElement {
    const s = el('span', state.meeting?.mode === 'live' ? 'sliver recording' : 'sliver');
    for (let i = 0; i < 5; i++) s.append(doc.createElement('i'));
    return s;
  }

  function micIcon(): SVGSVGElement {
    const NS = 'http://www.w3.org/2000/svg';
    const svg = doc.createElementNS(NS, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', 'pill-icon');
    for (const d of ['M9 5a3 3 0 0 1 6 0v6a3 3 0 0 1-6 0z', 'M5 11a7 7 0 0 0 14 0', 'M12 18v3']) {
      const path = doc.createElementNS(NS, 'path');
      path.setAttribute('d', d);
      svg.append(path);
    }
    return svg;
  }

  function keyCap(text: string): HTMLElement {
    return el('kbd', 'pill-key', text);
  }

  /** A text with "{key}" replaced by a key cap. */
  function withKey(text: string, key: string): HTMLElement[] {
    const [before, after = ''] = text.split('{key}');
    const out: HTMLElement[] = [];
    if (before) out.push(el('span', '', before));
    out.push(keyCap(key));
    if (after) out.push(el('span', '', after));
    return out;
  }

  function controlButton(control: PillControl, label: string, onPress: () => void, content: string, extra = ''): HTMLButtonElement {
    const b = button(`pill-btn pill-${control}${extra}`, label, onPress);
    // The glyph ("EN", "●") is drawn by the style sheet: the label alone is the name.
    const glyph = el('span', 'pill-glyph');
    glyph.dataset.glyph = content;
    glyph.setAttribute('aria-hidden', 'true');
    b.append(glyph);
    b.dataset.control = control;
    if (state.pointed === control) b.classList.add('pointed');
    b.addEventListener('mouseenter', () => {
      if (state.pointed === control) return;
      state.pointed = control;
      void render();
    });
    return b;
  }

  function tipFor(control: PillControl): HTMLElement {
    const t = el('div', 'pill-tip-text');
    t.dataset.control = control;
    t.hidden = state.pointed !== control;
    if (control === 'screen') t.textContent = state.meeting?.screen?.kind ?? '';
    else if (control === 'mic') {
      const key = triggerLabel(triggersSetting.get(), uiText('dictRightKey'));
      t.append(el('span', '', uiText('dpHold')), keyCap(key), el('span', '', uiText('dpHoldTail')));
    } else {
      const keys: Record<string, UiKey> = { grip: 'dpDrag', lang: 'dpLanguage', style: 'dstStyle', record: 'record', app: 'dpOpenApp' };
      t.textContent = uiText(keys[control] ?? 'dpOpenApp');
    }
    return t;
  }

  function menuRow(label: string, detail: string | null, checked: boolean, onPick: () => void): HTMLButtonElement {
    const b = button('pill-row', label, onPick);
    b.setAttribute('role', 'menuitemradio');
    b.setAttribute('aria-checked', String(checked));
    b.append(el('span', 'pill-row-label', label));
    if (detail !== null) b.append(el('span', 'pill-row-detail', detail));
    return b;
  }

  function drawMenu(menu: PillMenu): HTMLElement {
    const box = el('div', `pill-menu pill-menu-${menu}`);
    const list = el('div', 'pill-menu-list');
    list.setAttribute('role', 'group');
    const m = el('div', 'pill-menu-items');
    m.setAttribute('role', 'menu');
    const rule = (): HTMLElement => {
      const r = el('div', 'pill-rule');
      r.setAttribute('role', 'separator');
      return r;
    };
    if (menu === 'style') {
      m.setAttribute('aria-label', uiText('dstStyle'));
      const chosen = chosenStyle(styles);
      for (const st of styles?.list ?? []) {
        const row = menuRow(st.name, null, st.id === chosen?.id, () => pickStyle(st.id, 'pill'));
        row.addEventListener('mouseenter', () => {
          if (pointedStyle === st.id) return;
          pointedStyle = st.id;
          void render();
        });
        list.append(row);
      }
      list.setAttribute('aria-label', uiText('dstStyle'));
      const edit = button('pill-row', uiText('dstEdit'), () => {
        state.menu = null;
        act('styles_edit');
        void render();
      }, uiText('dstEdit'));
      edit.setAttribute('role', 'menuitem');
      m.append(list, rule(), edit);
      const about = styles?.list.find((x) => x.id === pointedStyle)?.about;
      const wrap = el('div', 'pill-style-menu');
      box.append(m);
      wrap.append(box);
      if (about) wrap.append(el('div', 'pill-style-about', about));
      return wrap;
    }
    if (menu === 'lang') {
      m.setAttribute('aria-label', uiText('dpLanguage'));
      m.append(menuRow(uiText('dpAuto'), 'AUTO', language === 'auto', () => pickLanguage('auto')), rule());
      for (const code of languageCodes) list.append(menuRow(languageName(code), languageBadge(code), language === code, () => pickLanguage(code)));
      list.setAttribute('aria-label', uiText('dpLanguage'));
    } else {
      m.setAttribute('aria-label', uiText('dpMic'));
      box.append(el('div', 'pill-menu-head', uiText('dpMic')));
      const rows = micRows(mics ?? { default: null, devices: [] }, microphone, uiText('dpMicDefault'));
      const [first, ...rest] = rows;
      if (first) m.append(menuRow(first.label, first.detail, first.checked, () => pickMic(null)), rule());
      for (const r of rest) list.append(menuRow(r.label, r.detail, r.checked, () => pickMic(r.name)));
      list.setAttribute('aria-label', uiText('dpMic'));
    }
    m.append(list);
    box.append(m);
    return box;
  }

  function drawHover(v: Extract<PillView, { kind: 'hover' }>): HTMLElement {
    const wrap = el('div', 'pill-hover');
    const bar = el('div', 'pill-bar');
    bar.setAttribute('role', 'toolbar');
    bar.setAttribute('aria-label', 'Nupi');
    const grip = controlButton('grip', uiText('dpDrag'), () => {}, '⠿');
    grip.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      const r = bar.getBoundingClientRect();
      startDrag({ x: Math.round(e.clientX - r.left), y: Math.round(e.clientY - r.top) });
    });
    const controls: PillControl[] = ['grip'];
    bar.append(grip);
    if (!v.meetingOnly) {
      const lang = controlButton('lang', uiText('dpLanguage'), () => toggleMenu('lang'), languageBadge(language));
      lang.setAttribute('aria-haspopup', 'menu');
      lang.setAttribute('aria-expanded', String(v.menu === 'lang'));
      const mic = controlButton('mic', uiText('dpMic'), () => toggleMenu('mic'), '');
      mic.querySelector('.pill-glyph')?.append(micIcon());
      mic.setAttribute('aria-haspopup', 'menu');
      mic.setAttribute('aria-expanded', String(v.menu === 'mic'));
      bar.append(lang);
      controls.push('lang');
      const chosen = chosenStyle(styles);
      if (styles) {
        const st = controlButton('style', uiText('dstStyle'), () => toggleMenu('style'), chosen?.name ?? uiText('dstStyle'), ' pill-style-btn');
        st.setAttribute('aria-haspopup', 'menu');
        st.setAttribute('aria-expanded', String(v.menu === 'style'));
        bar.append(st);
        controls.push('style');
      }
      bar.append(mic);
      controls.push('mic');
    }
    const screen = state.meeting?.screen;
    if (screen && !v.dragging) {
      const b = controlButton('screen', screen.kind, pressScreen, '▣');
      b.disabled = screen.disabled;
      bar.append(b);
      controls.push('screen');
    }
    if (!state.meeting) {
      bar.append(controlButton('record', uiText('record'), pressRecord, '●'));
      controls.push('record');
    }
    bar.append(controlButton('app', uiText('dpOpenApp'), pressApp, 'N'));
    controls.push('app');

    const pop = el('div', 'pill-pop');
    if (v.menu) pop.append(drawMenu(v.menu));
    else if (!v.dragging) {
      const tips = el('div', 'pill-tips');
      tips.setAttribute('aria-hidden', 'true');
      tips.append(...controls.map(tipFor));
      pop.append(tips);
    }
    const side = (spot === 'left' || spot === 'right') && !v.dragging;
    if (spot === 'top') wrap.append(bar, pop);
    else if (spot === 'left') wrap.append(...(side ? [sliver()] : []), bar, pop);
    else if (spot === 'right') wrap.append(pop, bar, ...(side ? [sliver()] : []));
    else wrap.append(pop, bar);
    return wrap;
  }

  function cardShell(onClose: () => void, ...body: (HTMLElement | string)[]): HTMLElement {
    const card = el('div', 'pill-card');
    card.append(button('pill-card-x', uiText('dpDismiss'), onClose, '✕'), ...body);
    return card;
  }

  function drawCard(kind: 'card' | 'deaf' | 'trouble'): HTMLElement {
    if (kind === 'card' && state.copyCard) {
      const card = state.copyCard;
      const copy = button('pill-card-btn', card.copied ? uiText('dpCopied') : uiText('dpCopy'), () => pressCopy(card), card.copied ? `✓ ${uiText('dpCopied')}` : uiText('dpCopy'));
      return cardShell(() => closeCopyCard(), el('p', 'pill-card-hint', uiText('dpCardHint')), el('div', 'pill-card-text', card.text), copy);
    }
    if (kind === 'deaf') {
      if (state.deafFailed) return cardShell(closeDeaf, el('p', 'pill-card-line', uiText('dpDeafQuit')));
      return cardShell(closeDeaf, el('p', 'pill-card-line', uiText('dpDeaf')), button('pill-card-btn', uiText('updateRestart'), pressRestart, uiText('updateRestart')));
    }
    const t = state.trouble!;
    if (t.why === 'lost') {
      return cardShell(closeTrouble, el('p', 'pill-card-line', uiText('dpLost')), button('pill-card-btn', uiText('dpOpenDictations'), pressDictations, uiText('dpOpenDictations')));
    }
    const line = t.device !== null ? fillPlaceholders(uiText('dpUnheard'), { device: t.device }) : uiText('dpUnheardAny');
    return cardShell(closeTrouble, el('p', 'pill-card-line', line), button('pill-card-btn', uiText('dpPickMic'), pressPickMic, uiText('dpPickMic')));
  }

  function drawTip(t: NonNullable<typeof tip>): HTMLElement {
    const card = el('div', 'pill-tip');
    const head = el('div', 'pill-tip-head');
    const mark = el('span', 'pill-mark', 'N');
    mark.setAttribute('aria-hidden', 'true');
    head.append(mark, el('span', 'pill-tip-title', uiText('hdTipTitle')));
    const tryLine = el('p', 'pill-tip-line');
    tryLine.append(...withKey(uiText('hdTry'), t.key));
    card.append(button('pill-card-x', uiText('dismiss'), () => tipGone('x'), '✕'), head, el('p', 'pill-tip-line', uiText('hdWas')), tryLine, el('p', 'pill-tip-say', t.say));
    return card;
  }

  function drawOrb(motion: OrbMotion): HTMLElement {
    const NS = 'http://www.w3.org/2000/svg';
    const b = button(`pill-orb${orbPointed ? ' pointed' : ''}`, 'Nupi', () => {
      orb = { ...orb, poke: 1 };
      b.classList.remove('is-ringing');
      void b.offsetWidth;
      b.classList.add('is-ringing');
      act('orb');
    });
    b.addEventListener('mouseenter', () => void (orbPointed = true));
    b.addEventListener('mouseleave', () => void (orbPointed = false));
    // The dots turn as one composited layer over a still halo, so a frame
    // moves a layer and paints nothing.
    const halo = el('span', 'pill-orb-halo');
    halo.style.width = halo.style.height = `${(2 * ORB_HALO).toFixed(2)}px`;
    halo.setAttribute('aria-hidden', 'true');
    const svg = doc.createElementNS(NS, 'svg');
    svg.setAttribute('viewBox', '0 0 22 22');
    svg.setAttribute('width', '22');
    svg.setAttribute('height', '22');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('class', 'pill-orb-layer');
    for (const d of orbDots()) {
      const c = doc.createElementNS(NS, 'circle');
      c.setAttribute('cx', d.cx.toFixed(2));
      c.setAttribute('cy', d.cy.toFixed(2));
      c.setAttribute('r', d.r.toFixed(2));
      c.setAttribute('opacity', d.opacity.toFixed(2));
      svg.append(c);
    }
    const layer = svg;
    b.append(halo);
    b.append(svg);
    b.dataset.motion = motion;
    orbLoop = { motion, last: null, layer };
    return b;
  }

  function talkHint(withKeyCap: boolean): HTMLElement | null {
    const c = state.conversation;
    if (!c || c.state === 'failed') return null;
    const key = triggerLabel(triggersSetting.get(), uiText('dictRightKey'));
    const hint = el('span', 'pill-hey-hint');
    if (c.talk === 'push_to_talk') {
      const held = keyCap(key);
      held.classList.add('is-held');
      hint.append(held, el('span', '', uiText('hcLetGoEnds')));
    } else if (withKeyCap) hint.append(...withKey(uiText('hcKeyEnds'), key));
    else return null;
    return hint;
  }

  function liveDot(): HTMLElement {
    const d = el('span', 'pill-live-dot');
    d.setAttribute('aria-hidden', 'true');
    return d;
  }

  function drawHey(heyState: string): HTMLElement {
    const c = state.conversation;
    const box = el('div', 'pill-live pill-hey');
    if (heyState === 'failed') {
      const mark = el('span', 'pill-mark', 'N');
      mark.setAttribute('aria-hidden', 'true');
      box.append(mark);
    } else box.append(drawOrb(heyState === 'connecting' || heyState === 'heard' ? 'still' : heyState === 'speaking' ? 'talking' : 'listening'));
    const words: Record<string, UiKey> = { speaking: 'hcSpeaking', checking: 'hcChecking', connecting: 'hcConnecting', heard: 'hcConnecting', failed: 'hcFailed' };
    box.append(el('span', 'pill-hey-words', uiText(words[heyState] ?? 'hcListening')));
    if (heyState === 'checking' || heyState === 'connecting' || heyState === 'heard') {
      const still = doc.defaultView?.matchMedia('(prefers-reduced-motion: reduce)').matches === true;
      const dots = el('span', `dots${still ? ' is-still' : ''}`);
      for (let i = 0; i < 3; i++) dots.append(el('span', 'pill-dot'));
      box.append(dots);
    }
    const hint = talkHint(true);
    if (hint) box.append(hint);
    if (heyState !== 'connecting' && heyState !== 'heard' && heyState !== 'failed') box.append(liveDot());
    box.append(button('pill-hey-end', uiText(c?.state === 'failed' ? 'dismiss' : 'hcEnd'), pressEnd, uiText(c?.state === 'failed' ? 'dismiss' : 'hcEnd')));
    return box;
  }

  function drawConfirm(): HTMLElement {
    const c = state.conversation!;
    const card = el('div', 'pill-card pill-confirm');
    const head = el('div', 'pill-confirm-head');
    // The live dot sits by the orb, so that a long hint wraps only the end button.
    head.append(drawOrb('listening'), liveDot(), el('span', 'pill-hey-words', uiText('hcAsks')));
    const hint = talkHint(false);
    if (hint) head.append(hint);
    head.append(button('pill-hey-end', uiText('hcEnd'), pressEnd, uiText('hcEnd')));
    const no = button('pill-card-btn is-quiet', uiText(c.destroys ? 'cancel' : 'hcNo'), () => act('hey_no'), uiText(c.destroys ? 'cancel' : 'hcNo'));
    const yes = button(`pill-card-btn${c.destroys ? ' is-danger' : ''}`, uiText(c.destroys ? 'delete' : 'hcYes'), () => act('hey_yes'), uiText(c.destroys ? 'delete' : 'hcYes'));
    const row = el('div', 'pill-confirm-row');
    row.append(el('span', 'pill-confirm-or', uiText('hcOrSay')), no, yes);
    card.append(head, el('p', 'pill-confirm-question', c.question ?? ''), row);
    return card;
  }

  function drawView(v: PillView): HTMLElement | null {
    switch (v.kind) {
      case 'rest': {
        if (!deps.localHover) return sliver();
        // Room round the sliver, so that the pointer can find it.
        const reach = el('span', 'pill-reach');
        reach.append(sliver());
        return reach;
      }
      case 'hover':
        return drawHover(v);
      case 'listening': {
        const m = el('span', 'pill-live meter');
        m.append(el('span', 'pill-clock', clockText(v.seconds)));
        const bars = el('span', 'pill-levels');
        for (const h of levelBars(v.levels)) {
          const b = el('span', 'pill-level');
          b.style.height = `${h}px`;
          bars.append(b);
        }
        m.append(bars);
        if (v.style) m.append(el('span', 'pill-style', v.style));
        return m;
      }
      case 'opening':
      case 'writing': {
        const still = doc.defaultView?.matchMedia('(prefers-reduced-motion: reduce)').matches === true;
        const d = el('span', `pill-live dots${still ? ' is-still' : ''}`);
        for (let i = 0; i < 3; i++) d.append(el('span', 'pill-dot'));
        return d;
      }
      case 'card':
      case 'deaf':
      case 'trouble':
        return drawCard(v.kind);
      case 'hey':
        return drawHey(v.state);
      case 'hey-confirm':
        return drawConfirm();
      default:
        return null;
    }
  }

  function boxOf(e: Element | null, origin: DOMRect): Box | null {
    if (!e) return null;
    const r = e.getBoundingClientRect();
    return { x: Math.round(r.left - origin.left), y: Math.round(r.top - origin.top), w: Math.round(r.width), h: Math.round(r.height) };
  }

  // ---- render ---------------------------------------------------------------

  function endDrag(): void {
    state.drag = null;
    state.hovered = false;
    state.menu = null;
    pointedEl = null;
    state.pointed = 'mic';
  }

  async function render(grab?: Grab): Promise<void> {
    state.styleName = chosenStyle(styles)?.name ?? '';
    let view = pillView(state, Date.now());
    if (state.drag !== null && !grab) {
      if (view.kind === 'hover') return;
      endDrag();
      view = pillView(state, Date.now());
    }
    if (state.phase === 'rest' && state.drag === null && pendingSpot !== null) {
      spot = pendingSpot;
      pendingSpot = null;
    }
    root.dataset.spot = spot;
    root.dataset.kind = view.kind;
    root.classList.toggle('pill-dragging', state.drag !== null && view.kind === 'hover');
    if (!state.meeting && (!state.dictationOn || (!state.floatingAllowed && view.kind === 'rest'))) {
      root.replaceChildren();
      await sizes.report({ width: 0, height: 0, spot }).catch(() => {});
      return;
    }
    const oldList = root.querySelector('.pill-menu-list');
    if (lastMenu && oldList) lastMenu.scroll = oldList.scrollTop;
    orbLoop = null;
    const content = drawView(view);
    const withTip = tip !== null && state.floatingAllowed && state.dictationOn && state.drag === null && TIP_VIEWS.includes(view.kind);
    const parts = content ? [content] : [];
    if (withTip) parts.unshift(drawTip(tip!));
    root.replaceChildren(...parts);
    root.classList.toggle('has-tip', withTip);
    startOrb();
    const menu = view.kind === 'hover' ? view.menu : null;
    const list = root.querySelector('.pill-menu-list');
    if (menu && list) {
      if (lastMenu?.menu === menu) list.scrollTop = lastMenu.scroll;
      else list.querySelector('[aria-checked="true"]')?.scrollIntoView({ block: 'nearest' });
      lastMenu = { menu, scroll: list.scrollTop };
    } else lastMenu = null;

    const r = root.getBoundingClientRect();
    const dragging = state.drag !== null;
    if (state.meeting) void Promise.resolve().then(reportVisibility);
    try {
      await sizes.report({
        width: Math.ceil(r.width),
        height: Math.ceil(r.height),
        spot,
        meter: boxOf(root.querySelector('.sliver'), r),
        bar: boxOf(root.querySelector('.pill-bar'), r),
        grip: dragging ? null : boxOf(root.querySelector('.pill-grip'), r),
        ...(grab ? { grab } : {}),
      });
    } catch {
      // Told as a pill error already; a refused grab ends its drag.
      if (grab && state.drag !== null) {
        endDrag();
        void render();
      }
    }
  }

  // ---- actions ----------------------------------------------------------------

  const reducedMotion = (): boolean => doc.defaultView?.matchMedia('(prefers-reduced-motion: reduce)').matches === true;

  function startOrb(): void {
    if (!orbLoop || orbLoop.motion === 'still' || reducedMotion() || orbFrame) return;
    orbFrame = true;
    const tick = (): void => {
      orbFrame = false;
      const loop = orbLoop;
      // The one loop drives whichever orb is on the page now.
      if (!loop || loop.motion === 'still' || !loop.layer.isConnected || reducedMotion()) return;
      const now = performance.now();
      const step = loop.last === null ? 16 : now - loop.last;
      loop.last = now;
      const r = orbStep(orb, loop.motion, step, heyLevel?.value ?? null, heyLevel ? Date.now() - heyLevel.at : Infinity);
      orb = r.next;
      loop.layer.style.transform = `rotate(${orb.angle.toFixed(2)}deg) scale(${r.scale.toFixed(4)})`;
      orbFrame = true;
      deps.frame(tick);
    };
    deps.frame(tick);
  }

  function tipGone(why: 'timeout' | 'x' | 'dictated' | 'hey'): void {
    if (!tip) return;
    tip = null;
    if (tipTimer !== null) clearInterval(tipTimer);
    tipTimer = null;
    state.tipPointed = false;
    act('tip_gone', { why });
    void render();
  }

  function showTip(p: unknown): void {
    const t = p as { say?: unknown; key?: unknown } | null;
    if (!t || typeof t.say !== 'string' || t.say.trim() === '' || typeof t.key !== 'string') return;
    if (tip || state.conversation || !state.floatingAllowed || state.phase !== 'rest' || !TIP_VIEWS.includes(pillView(state, Date.now()).kind)) return;
    const shown = { say: t.say, key: t.key, left: TIP_MS };
    tip = shown;
    act('tip_shown');
    tipTimer = setInterval(() => {
      if (tip !== shown || state.tipPointed || state.phase === 'opening' || state.phase === 'listening') return;
      shown.left -= TICK_MS;
      if (shown.left <= 0) tipGone('timeout');
    }, TICK_MS);
    void render();
  }

  function onHey(p: unknown): void {
    const h = p as { state?: unknown; talk?: unknown; question?: unknown; destroys?: unknown } | null;
    const st = h?.state;
    if (st === 'off') state.conversation = null;
    else if (typeof st === 'string' && HEY_STATES.includes(st)) {
      if (st === 'heard') tipGone('hey');
      const c: NonNullable<typeof state.conversation> = { state: st, destroys: h?.destroys === true };
      if (typeof h?.question === 'string') c.question = h.question;
      if (h?.talk === 'hands_free' || h?.talk === 'push_to_talk') c.talk = h.talk;
      state.conversation = c;
      if (st === 'failed') {
        setTimeout(() => {
          if (state.conversation !== c) return;
          state.conversation = null;
          void render();
        }, FAILED_MS);
      }
    } else return;
    void render();
  }

  function pressEnd(): void {
    const c = state.conversation;
    if (!c) return;
    if (c.state === 'heard' && state.phase !== 'rest') {
      state.conversation = null;
      endedEarly = true;
      if (state.phase === 'writing') state.phase = 'rest';
    } else if (c.state === 'failed') state.conversation = null;
    else return act('hey_end');
    void render();
  }

  function hoverReset(): void {
    pointedEl = null;
    state.tipPointed = false;
    state.cardPointed = false;
    state.hovered = false;
    state.menu = null;
    state.pointed = 'mic';
    void render();
  }

  function startDrag(grab: Grab): void {
    if (state.phase !== 'rest' || state.drag !== null || pillView(state, Date.now()).kind !== 'hover') return;
    state.drag = sizes.revision + 1;
    void render(grab);
  }

  function loadMics(): void {
    deps.invoke('dictate_mics').then(
      (v) => {
        mics = readMics(v);
        if (state.menu === 'mic') void render();
      },
      () => {
        mics = { default: null, devices: [] };
        if (state.menu === 'mic') void render();
      },
    );
  }

  function toggleMenu(menu: PillMenu): void {
    if (state.drag !== null) return;
    state.menu = state.menu === menu ? null : menu;
    if (state.menu === 'mic') {
      act('mic');
      loadMics();
    }
    if (state.menu === 'style') act('style');
    pointedStyle = null;
    void render();
  }

  function pickLanguage(code: string): void {
    language = code;
    state.menu = null;
    dictationLangSetting.set(code);
    emit('nupi://pill-language', { code });
    act('lang', { lang: code });
    void render();
  }

  function pickStyle(id: string, where: 'pill' | 'pill-key'): void {
    state.menu = null;
    if (styles && chosenStyle(styles)?.id !== id) {
      styles = { ...styles, defaultStyle: id, pendingStyle: id };
      writeJson('nupi.dictation.styles', styles);
      act('style_pick', { id, account: styles.account, where });
    }
    void render();
  }

  function pickMic(name: string | null): void {
    microphone = name;
    state.menu = null;
    dictationMicSetting.set(name);
    emit('nupi://pill-mic', { name });
    act('mic_pick', { mic: name === null ? 'default' : 'chosen' });
    void render();
  }

  function pressRecord(): void {
    state.menu = null;
    state.hovered = false;
    act('record');
    deps.invoke('pill_record').catch((e) => act('record_failed', { why: errorText(e) }));
    void render();
  }

  function pressApp(): void {
    state.menu = null;
    state.hovered = false;
    if (state.meeting) emitMeeting('nupi://pill-meeting-open', 'open', { token: state.meeting.token, spot });
    else {
      act('open');
      deps.invoke('pill_open').catch(pillError);
    }
    void render();
  }

  function pressScreen(): void {
    const m = state.meeting;
    if (!m?.screen || state.drag !== null) return;
    emitMeeting('nupi://pill-meeting-screen', 'screen', { token: m.token, screen: m.screen.token, spot });
  }

  function emitMeeting(name: string, where: string, payload: unknown): void {
    deps.emit(name, payload).catch((e) => act('meeting_failed', { where, why: errorText(e) }));
  }

  /** Tells the main page once per meeting that the pill shows it. */
  async function reportVisibility(): Promise<void> {
    const token = state.meeting?.token;
    if (!token || visibility.told === token) return;
    if (visibility.running) {
      visibility.again = true;
      return;
    }
    visibility.running = true;
    try {
      const shows = root.querySelector('.sliver, .pill-bar') !== null;
      if (doc.visibilityState === 'visible' && shows && state.meeting?.token === token) {
        await deps.emit('nupi://pill-meeting-shown', { token, spot });
        visibility.told = token;
        visibility.failed = false;
      }
    } catch (e) {
      if (!visibility.failed) act('meeting_failed', { where: 'visibility', why: errorText(e) });
      visibility.failed = true;
    } finally {
      visibility.running = false;
    }
    if (visibility.again) {
      visibility.again = false;
      void reportVisibility();
    }
  }

  function resetDictation(): void {
    state.copyCard = null;
    state.deaf = false;
    state.deafFailed = false;
    state.trouble = null;
    state.conversation = null;
    endedEarly = false;
    if (tipTimer !== null) clearInterval(tipTimer);
    tipTimer = null;
    tip = null;
    state.phase = 'rest';
    state.drag = null;
    state.justDropped = false;
    state.pointed = 'mic';
    state.menu = null;
    state.hovered = false;
    state.levels = [];
    stopTicker();
  }

  function onMeetingFrame(p: unknown): void {
    const f = readMeetingFrame(p);
    if (!f) return act('meeting_failed', { where: 'show', why: 'unreadable meeting frame' });
    if (f.revision <= meetingRevision) return;
    meetingRevision = f.revision;
    const change = meetingChange(state.meeting, state.dictationOn, state.floatingAllowed, f);
    if (f.dictation !== state.dictationOn) resetDictation();
    state.dictationOn = f.dictation;
    state.meeting = f.meeting;
    if ((state.pointed === 'screen' && !f.meeting?.screen) || (state.pointed === 'record' && f.meeting)) state.pointed = null;
    let drawn: Promise<void> | null = null;
    if (change.floating) {
      state.floatingAllowed = f.floatingDots!;
      pointedEl = null;
      state.tipPointed = false;
      state.cardPointed = false;
      state.hovered = false;
      state.menu = null;
      state.pointed = 'mic';
      drawn = render();
    } else if (change.layout) drawn = render();
    else {
      if (change.mode) for (const sl of root.querySelectorAll('.sliver')) sl.classList.toggle('recording', f.meeting?.mode === 'live');
      if (change.disabled) {
        const b = root.querySelector<HTMLButtonElement>('.pill-screen');
        if (b) b.disabled = f.meeting?.screen?.disabled === true;
      }
    }
    if (f.meeting) void (drawn ?? Promise.resolve()).then(reportVisibility);
  }

  function pressCopy(card: NonNullable<typeof state.copyCard>): void {
    emit('nupi://pill-copy', { id: card.id ?? null, text: card.text, quote: false });
    card.copied = true;
    act('copy');
    void render();
    setTimeout(() => {
      if (state.copyCard !== card) return;
      state.copyCard = null;
      void render();
    }, COPIED_MS);
  }

  function closeCopyCard(): void {
    const card = state.copyCard;
    if (!card) return;
    state.copyCard = null;
    emit('nupi://pill-card-closed', { id: card.id ?? null });
    void render();
  }

  function pressRestart(): void {
    act('restart');
    deps.invoke('request_restart').catch((e) => {
      state.deafFailed = true;
      act('restart_failed', { why: errorText(e) });
      void render();
    });
  }

  function closeDeaf(): void {
    state.deaf = false;
    state.deafFailed = false;
    void render();
  }

  function closeTrouble(): void {
    state.trouble = null;
    void render();
  }

  function pressDictations(): void {
    act('dictations');
    deps.invoke('pill_open').catch(pillError);
  }

  function pressPickMic(): void {
    state.trouble = null;
    state.pointed = 'mic';
    state.menu = null;
    toggleMenu('mic');
  }

  // ---- events -------------------------------------------------------------------

  type DictateState = { state?: unknown; at?: unknown; id?: unknown };

  function onDictateState(p: unknown): void {
    const d = (p && typeof p === 'object' ? p : {}) as DictateState;
    const s = d.state;
    if (s === 'writing' && endedEarly) {
      state.phase = 'rest';
      void render();
      return;
    }
    if (s === 'opening') {
      endedEarly = false;
      state.phase = 'opening';
      state.openingId = typeof d.id === 'number' ? d.id : null;
      state.menu = null;
      state.levels = [];
      stopTicker();
      const shown = render();
      if (typeof d.at === 'number' && typeof d.id === 'number') {
        const { at, id } = d;
        void shown.then(() => deps.frame(() => emit('nupi://pill-shown', { id, ms: Math.max(0, Date.now() - at) })));
      }
      return;
    }
    if (s === 'listening') {
      state.phase = 'listening';
      if (state.copyCard) {
        emit('nupi://pill-card-closed', { id: state.copyCard.id ?? null });
        state.copyCard = null;
      }
      state.deaf = false;
      state.deafFailed = false;
      state.trouble = null;
      state.menu = null;
      state.listeningSince = typeof d.at === 'number' ? d.at : Date.now();
      state.levels = [];
      stopTicker();
      ticker = setInterval(() => void render(), TICK_MS);
    } else if (s === 'writing') {
      if (state.phase === 'listening') tipGone('dictated');
      state.phase = 'writing';
      stopTicker();
    } else if (s === 'idle' || s === 'failed') {
      if (s === 'idle' && typeof d.id === 'number' && d.id !== state.openingId) return;
      state.phase = 'rest';
      stopTicker();
    } else return;
    void render();
  }

  function onPointer(p: unknown): void {
    if (state.drag !== null) return;
    const at = readPointer(p);
    if (at === undefined) return;
    if (deps.localHover) {
      if (at === null) state.justDropped = false;
      return;
    }
    if (at === null) return hoverReset();
    const target = doc.elementFromPoint(at.x, at.y);
    state.tipPointed = target?.closest('.pill-tip') != null;
    state.cardPointed = target?.closest('.pill-card') != null;
    const tipShown = root.querySelector('.pill-tip') !== null;
    if (!state.tipPointed && !state.hovered && (at.arrival || !tipShown || (target !== null && root.contains(target)))) {
      state.hovered = true;
      void render();
    }
    const near = doc.elementFromPoint(at.x, at.y)?.closest('.pill-btn, .pill-lang, .pill-card-x, .pill-orb') ?? null;
    if (near === pointedEl) return;
    pointedEl?.classList.remove('pointed');
    pointedEl = near;
    if (near) {
      near.classList.add('pointed');
      near.dispatchEvent(new MouseEvent('mouseenter'));
    }
  }

  function onDrop(p: unknown): void {
    const drop = readDrop(p);
    if (!drop || state.drag === null || drop.revision !== state.drag) return;
    endDrag();
    if (drop.spot !== null) {
      state.justDropped = deps.localHover;
      spot = drop.spot;
      pendingSpot = null;
      if (!pillSpotSetting.set(drop.spot) || pillSpotSetting.get() !== drop.spot) emit('nupi://pill-error', SPOT_SAVE_FAILED);
      emit('nupi://pill-move', drop.spot);
    }
    void render();
  }

  function onReset(): void {
    resetDictation();
    styles = null;
    pointedStyle = null;
    spot = guideEdge(pillSpotSetting.get());
    pendingSpot = null;
    void followUp('reset');
  }

  async function followUp(where: string): Promise<void> {
    try {
      await render();
      await deps.invoke('pill_fresh');
      await deps.emit('nupi://pill-meeting-ready');
    } catch (e) {
      act('meeting_failed', { where, why: errorText(e) });
    }
  }

  if (deps.localHover) {
    doc.addEventListener('pointerover', (e) => {
      if (state.drag !== null || state.justDropped) return;
      const t = e.target instanceof Element ? e.target : null;
      state.tipPointed = t?.closest('.pill-tip') != null;
      state.cardPointed = t?.closest('.pill-card') != null;
      const tipShown = root.querySelector('.pill-tip') !== null;
      if (!state.tipPointed && !state.hovered && (!tipShown || (t !== null && root.contains(t)))) {
        state.hovered = true;
        void render();
      }
    });
    doc.addEventListener('pointerout', (e) => {
      if (e.relatedTarget !== null) return;
      state.justDropped = false;
      hoverReset();
    });
  }

  onStorageChange(
    (k) => k === null || k === 'nupi.desktop.dictate.pillSpot' || k === 'nupi.dictation.lang' || k === 'nupi.dictation.mic',
    (k) => {
      if (k === null || k === 'nupi.desktop.dictate.pillSpot') pendingSpot = guideEdge(pillSpotSetting.get());
      if (k !== 'nupi.desktop.dictate.pillSpot') {
        language = readLanguage();
        microphone = dictationMicSetting.get();
      }
      void render();
    },
  );

  const listen = (name: string, handler: (p: unknown) => void): Promise<unknown> => deps.listen(name, handler);
  emit('nupi://pill-language', { code: language });
  emit('nupi://pill-mic', { name: microphone });
  return Promise.all([
    listen('dictate-state', onDictateState),
    listen('dictate-level', (p) => {
      if (state.phase !== 'listening') return;
      const l = (p as { level?: unknown } | null)?.level;
      state.levels = [...state.levels, typeof l === 'number' && Number.isFinite(l) ? l : 0].slice(-12);
      void render();
    }),
    listen('nupi://pill-pointer', onPointer),
    listen('nupi://pill-grab', (p) => {
      const g = p as { x?: unknown; y?: unknown } | null;
      if (g && typeof g.x === 'number' && typeof g.y === 'number') startDrag({ x: g.x, y: g.y });
    }),
    listen('nupi://pill-drop', onDrop),
    listen('nupi://pill-reset', onReset),
    listen('nupi://pill-card', (p) => {
      const c = p as { id?: unknown; text?: unknown } | null;
      if (!state.dictationOn || !c || typeof c.text !== 'string' || c.text.trim() === '') return;
      const id = typeof c.id === 'number' || typeof c.id === 'string' ? c.id : undefined;
      state.copyCard = { ...(id !== undefined ? { id } : {}), text: c.text, copied: false };
      void render();
    }),
    listen('nupi://pill-trouble', (p) => {
      const t = p as { why?: unknown; device?: unknown } | null;
      if (!t || (t.why !== 'unheard' && t.why !== 'lost')) return;
      state.trouble = { why: t.why, device: typeof t.device === 'string' && t.device.trim() !== '' ? t.device : null };
      void render();
    }),
    listen('nupi://pill-tip', showTip),
    listen('nupi://pill-styles', (p) => {
      styles = readStyles(p);
      if (!styles) {
        pointedStyle = null;
        if (state.menu === 'style') state.menu = null;
      }
      void render();
    }),
    listen('dictate-next-style', () => {
      if (state.phase !== 'opening' && state.phase !== 'listening') return;
      if (state.conversation?.state === 'heard') return;
      const next = nextStyle(styles);
      if (next) pickStyle(next.id, 'pill-key');
    }),
    listen('nupi://pill-meeting', onMeetingFrame),
    listen('nupi://pill-hey', onHey),
    listen('nupi://pill-hey-level', (p) => {
      const l = (p as { level?: unknown } | null)?.level;
      if (typeof l === 'number' && Number.isFinite(l)) heyLevel = { value: l, at: Date.now() };
    }),
    listen('nupi://pill-deaf', () => {
      state.deaf = true;
      state.deafFailed = false;
      void render();
    }),
  ]).then(
    () => followUp('listen'),
    (e) => {
      act('meeting_failed', { where: 'listen', why: errorText(e) });
      return render();
    },
  );
}

