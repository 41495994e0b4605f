// Focus inside a sheet: Tab and Shift+Tab go round the sheet's focusable
// elements; with the focus outside it, Tab goes to the first (Shift+Tab the
// last).
const CANDIDATES = 'a[href], button, input, select, textarea, [tabindex]';

export function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(CANDIDATES)].filter((el) => {
    if ((el as HTMLButtonElement).disabled) return false;
    if (el.hidden || el.closest('[hidden]') || el.closest('[aria-hidden="true"]')) return false;
    const ti = el.getAttribute('tabindex');
    if (ti !== null && Number(ti) < 0) return false;
    if (el instanceof HTMLInputElement && el.type === 'hidden') return false;
    // Not laid out: no boxes (display none here or above).
    return el.getClientRects().length > 0;
  });
}

/** The element Tab (or Shift+Tab) moves to, given the focused one. */
export function nextFocus<T>(items: readonly T[], current: T | null, back: boolean): T | null {
  if (items.length === 0) return null;
  const i = current === null ? -1 : items.indexOf(current);
  if (i < 0) return back ? items[items.length - 1]! : items[0]!;
  const n = items.length;
  return items[(i + (back ? n - 1 : 1)) % n]!;
}

/** Keeps Tab inside `root`; answers whether it took the key. */
export function trapTab(root: HTMLElement, e: KeyboardEvent): boolean {
  if (e.key !== 'Tab') return false;
  const items = focusables(root);
  const active = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const next = nextFocus(items, active, e.shiftKey);
  e.preventDefault();
  next?.focus();
  return true;
}
