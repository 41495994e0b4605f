// One strip at the top of the main window; its height is published as
// "--update-bar-h" so the screens below make room for it.
import { render } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { UpdateBar } from './watch';

export interface BarContent {
  text: string;
  button?: { label: string; action: () => void };
}

export interface BarModel extends UpdateBar {
  again(): void;
  hide(): void;
  subscribe(f: (c: BarContent | null) => void): () => void;
  current(): BarContent | null;
}

export function barModel(): BarModel {
  let content: BarContent | null = null;
  let last: BarContent | null = null;
  const subs = new Set<(c: BarContent | null) => void>();
  const set = (c: BarContent | null): void => {
    content = c;
    if (c) last = c;
    for (const f of subs) f(content);
  };
  return {
    tell: (text) => set({ text }),
    offer: (text, label, action) => set({ text, button: { label, action } }),
    again: () => set(last),
    hide: () => {
      last = null;
      set(null);
    },
    subscribe(f) {
      subs.add(f);
      return () => subs.delete(f);
    },
    current: () => content,
  };
}

export function publishHeight(el: HTMLElement | null, root: HTMLElement = document.documentElement): void {
  const h = el ? Math.ceil(el.getBoundingClientRect().height) : 0;
  root.style.setProperty('--update-bar-h', `${h}px`);
}

export function UpdateBarView({ model, dismissLabel }: { model: BarModel; dismissLabel: string }) {
  const [content, setContent] = useState<BarContent | null>(model.current());
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => model.subscribe(setContent), [model]);
  useLayoutEffect(() => {
    const el = ref.current;
    publishHeight(content ? el : null);
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => publishHeight(el));
    ro.observe(el);
    return () => ro.disconnect();
  }, [content]);
  if (!content) return null;
  return (
    <div class="update-bar" role="status" ref={ref}>
      {/* The offered version is text: nothing from the package is markup. */}
      <span class="update-bar-text">{content.text}</span>
      {content.button ? (
        <button type="button" class="update-bar-action" onClick={content.button.action}>
          {content.button.label}
        </button>
      ) : null}
      <button type="button" class="update-bar-close" aria-label={dismissLabel} onClick={() => model.hide()}>
        ✕
      </button>
    </div>
  );
}

export function mountUpdateBar(host: HTMLElement, model: BarModel, dismissLabel: string): void {
  render(<UpdateBarView model={model} dismissLabel={dismissLabel} />, host);
}
