// Where a menu opens at its anchor: 6 px below, or above when below has no
// room and above has; on the anchor's left edge when its centre is in the
// window's left half, else on its right edge; kept 6 px inside the window.
export const GAP = 6;

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export function menuPosition(anchor: Box, menu: { width: number; height: number }, view: { width: number; height: number }): { left: number; top: number; above: boolean } {
  const below = anchor.top + anchor.height + GAP;
  const roomBelow = below + menu.height <= view.height - GAP;
  const roomAbove = anchor.top - GAP - menu.height >= GAP;
  const above = !roomBelow && roomAbove;
  let top = above ? anchor.top - GAP - menu.height : below;
  const leftHalf = anchor.left + anchor.width / 2 < view.width / 2;
  let left = leftHalf ? anchor.left : anchor.left + anchor.width - menu.width;
  left = Math.min(Math.max(left, GAP), Math.max(GAP, view.width - GAP - menu.width));
  top = Math.min(Math.max(top, GAP), Math.max(GAP, view.height - GAP - menu.height));
  return { left, top, above };
}
