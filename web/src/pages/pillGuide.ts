// Pill edge guide: static markup; the edge comes from the window global and
// the native side lights the nearest guide through `data-nearest` on <html>.
import '../theme';
import { guideEdge } from './guide-edge';

export function applyGuideSpot(doc: Document, value: unknown): void {
  const root = doc.querySelector<HTMLElement>('.pill-root');
  if (root) root.dataset.spot = guideEdge(value);
}

applyGuideSpot(document, (globalThis as { __NUPI_PILL_GUIDE__?: unknown }).__NUPI_PILL_GUIDE__);
