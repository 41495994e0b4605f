// Pill edge guide: static markup; the edge comes from the window global.
const edge = (globalThis as { __NUPI_PILL_GUIDE__?: string }).__NUPI_PILL_GUIDE__;
const valid = ['bottom', 'top', 'left', 'right'];
document.body.dataset.edge = typeof edge === 'string' && valid.includes(edge) ? edge : 'bottom';
