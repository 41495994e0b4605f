// The permission helper panel: tells the user to drag the app into a
// settings list. Texts from outside (the pane's name) go in as text only.
import { fillPlaceholders, uiText } from '../i18n';

export interface HelperSubject {
  which: 'accessibility' | 'input';
  pane?: string;
}

const PANES: Record<HelperSubject['which'], string> = { accessibility: 'Accessibility', input: 'Input Monitoring' };

/** A subject as the native side answers it, or null for anything else. */
export function readSubject(value: unknown): HelperSubject | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as { which?: unknown; pane?: unknown };
  if (v.which !== 'accessibility' && v.which !== 'input') return null;
  return typeof v.pane === 'string' && v.pane !== '' ? { which: v.which, pane: v.pane } : { which: v.which };
}

export function paneName(s: HelperSubject): string {
  return s.pane ?? PANES[s.which];
}

/** The panel's height: the box's bottom plus the body's bottom padding, rounded up; null when not positive. */
export function panelHeight(boxBottom: number, bodyPaddingBottom: number): number | null {
  const h = Math.ceil(boxBottom + bodyPaddingBottom);
  return Number.isFinite(h) && h > 0 ? h : null;
}

export interface HelperDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: string, handler: () => void): Promise<unknown>;
}

function el<K extends keyof HTMLElementTagNameMap>(doc: Document, tag: K, cls: string, text?: string): HTMLElementTagNameMap[K] {
  const e = doc.createElement(tag);
  e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function reportError(what: string, err: unknown): void {
  console.error(`[nupi] helper: ${what} failed`, err);
}

/** Builds the panel into the body; resolves once the subject was asked. */
export async function bootHelper(doc: Document, deps: HelperDeps): Promise<void> {
  let subject: HelperSubject | null = null;
  try {
    subject = readSubject(await deps.invoke('helper_subject'));
  } catch (err) {
    reportError('helper_subject', err);
  }
  const close = (): void => void deps.invoke('helper_close').catch((err) => reportError('helper_close', err));
  if (!subject) {
    close();
    return;
  }

  const arrow = el(doc, 'div', 'helper-arrow');
  arrow.setAttribute('aria-hidden', 'true');
  const box = el(doc, 'div', 'helper-box');
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-labelledby', 'helper-title');

  const closeButton = el(doc, 'button', 'helper-close', '✕');
  closeButton.type = 'button';
  closeButton.setAttribute('aria-label', uiText('permHelpClose'));
  closeButton.addEventListener('click', close);

  const tile = el(doc, 'div', 'helper-tile');
  const icon = el(doc, 'span', 'helper-icon', 'N');
  icon.setAttribute('aria-hidden', 'true');
  tile.append(icon, el(doc, 'span', 'helper-name', 'Nupi'));

  const title = el(doc, 'p', 'helper-title', uiText('permHelpDrag'));
  title.id = 'helper-title';
  box.append(
    closeButton,
    tile,
    title,
    el(doc, 'p', 'helper-text', fillPlaceholders(uiText('permHelpThen'), { pane: paneName(subject) })),
    el(doc, 'p', 'helper-text helper-muted', uiText('permStaleManual')),
  );
  doc.body.append(arrow, box);

  // The native side sizes the panel and lays its drag tile over the icon.
  let lastHeight: number | null = null;
  let lastTile = '';
  const report = (): void => {
    const pad = parseFloat(doc.defaultView?.getComputedStyle(doc.body).paddingBottom ?? '0') || 0;
    const h = panelHeight(box.getBoundingClientRect().bottom, pad);
    if (h !== null && h !== lastHeight) {
      lastHeight = h;
      deps.invoke('helper_height', { height: h }).catch((err) => reportError('helper_height', err));
    }
    if (!icon.isConnected) return;
    const r = icon.getBoundingClientRect();
    const t = { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) };
    const key = JSON.stringify(t);
    if (t.w > 0 && t.h > 0 && key !== lastTile) {
      lastTile = key;
      deps.invoke('helper_tile', t).catch((err) => reportError('helper_tile', err));
    }
  };
  new ResizeObserver(report).observe(box);

  await deps.listen('nupi://helper-done', () => {
    box.classList.add('is-done');
    arrow.remove();
    const check = el(doc, 'div', 'helper-check', '✓');
    check.setAttribute('aria-hidden', 'true');
    const back = el(doc, 'button', 'helper-back', uiText('permHelpBack'));
    back.type = 'button';
    back.addEventListener('click', close);
    const doneTitle = el(doc, 'p', 'helper-title', uiText('permHelpDone'));
    doneTitle.id = 'helper-title';
    box.replaceChildren(check, doneTitle, back);
  });
}
