// The edge a pill guide window stands at, from its window global.
export type GuideEdge = 'bottom' | 'top' | 'left' | 'right';

const EDGES: readonly GuideEdge[] = ['bottom', 'top', 'left', 'right'];

/** Anything but a known edge (the global absent included) is "bottom". */
export function guideEdge(value: unknown): GuideEdge {
  return EDGES.find((e) => e === value) ?? 'bottom';
}
