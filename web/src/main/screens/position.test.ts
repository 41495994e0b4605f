import { describe, expect, it } from 'vitest';
import { menuPosition } from './position';

const view = { width: 1000, height: 700 };
const menu = { width: 200, height: 160 };

describe('menu position', () => {
  it('opens 6 px below the anchor when there is room', () => {
    expect(menuPosition({ left: 100, top: 100, width: 40, height: 30 }, menu, view)).toEqual({ left: 100, top: 136, above: false });
  });

  it('opens above an anchor near the bottom edge', () => {
    const p = menuPosition({ left: 100, top: 640, width: 40, height: 30 }, menu, view);
    expect(p.above).toBe(true);
    expect(p.top).toBe(640 - 6 - 160);
  });

  it('stays below when there is no room above either, kept inside the window', () => {
    const p = menuPosition({ left: 100, top: 100, width: 40, height: 30 }, { width: 200, height: 650 }, view);
    expect(p.above).toBe(false);
    expect(p.top).toBe(700 - 6 - 650);
  });

  it('aligns with the right edge of an anchor in the right half, 6 px inside the window', () => {
    expect(menuPosition({ left: 800, top: 100, width: 40, height: 30 }, menu, view).left).toBe(840 - 200);
    expect(menuPosition({ left: 960, top: 100, width: 40, height: 30 }, { width: 300, height: 100 }, view).left).toBe(1000 - 6 - 300);
    expect(menuPosition({ left: 2, top: 100, width: 40, height: 30 }, menu, view).left).toBe(6);
  });
});
