// Pill edge guide: static markup; the edge comes from the window global.
import { guideEdge } from './guide-edge';

document.body.dataset.edge = guideEdge((globalThis as { __NUPI_PILL_GUIDE__?: unknown }).__NUPI_PILL_GUIDE__);
