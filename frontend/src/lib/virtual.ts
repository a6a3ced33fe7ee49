// Windowing maths for a list of fixed-height rows. Only the rows in view (plus
// a few either side) exist in the page, so a mailbox of any size scrolls at the
// same speed.
//
// Browsers cap the height of an element (Chromium near 33.5 million pixels,
// Firefox lower still), so a spacer of count × rowHeight cannot grow without
// bound. Above MAX_SCROLL_HEIGHT the spacer is capped and the scroll position is
// scaled: the physical scroll range [0, physical − viewport] maps linearly onto
// the virtual range [0, virtual − viewport]. Rows are then drawn at their
// virtual position shifted by (physical top − virtual top), so they move one
// pixel per pixel scrolled, as in an ordinary list.

export const MAX_SCROLL_HEIGHT = 15_000_000;

export interface ListGeometry {
  count: number;
  rowHeight: number;
  viewportHeight: number;
  maxHeight?: number;
}

export interface ListWindow {
  /** First row to draw. */
  start: number;
  /** One past the last row to draw. */
  end: number;
  /** Height of the scroll spacer, in pixels. */
  spacerHeight: number;
  /** Add to a row's virtual top (index × rowHeight) to get its top inside the spacer. */
  shift: number;
}

function ratio(g: ListGeometry): { virtualTotal: number; physicalTotal: number; scale: number } {
  const virtualTotal = Math.max(0, g.count * g.rowHeight);
  const physicalTotal = Math.min(virtualTotal, g.maxHeight ?? MAX_SCROLL_HEIGHT);
  const physRange = physicalTotal - g.viewportHeight;
  const virtRange = virtualTotal - g.viewportHeight;
  const scale = physRange > 0 && virtRange > physRange ? virtRange / physRange : 1;
  return { virtualTotal, physicalTotal, scale };
}

/** The virtual scroll offset that a physical scrollTop stands for. */
export function virtualTop(scrollTop: number, g: ListGeometry): number {
  const { virtualTotal, scale } = ratio(g);
  const top = Math.max(0, scrollTop) * scale;
  return Math.min(top, Math.max(0, virtualTotal - g.viewportHeight));
}

export function computeWindow(scrollTop: number, g: ListGeometry, overscan = 6): ListWindow {
  const { physicalTotal } = ratio(g);
  if (g.count <= 0 || g.rowHeight <= 0) return { start: 0, end: 0, spacerHeight: 0, shift: 0 };
  const vTop = virtualTop(scrollTop, g);
  const first = Math.floor(vTop / g.rowHeight);
  const last = Math.ceil((vTop + Math.max(0, g.viewportHeight)) / g.rowHeight);
  const start = Math.max(0, first - overscan);
  const end = Math.min(g.count, Math.max(last, first + 1) + overscan);
  return { start, end, spacerHeight: physicalTotal, shift: Math.max(0, scrollTop) - vTop };
}

/**
 * The physical scrollTop that brings row `index` fully into view with the least
 * movement, or null when it is already visible.
 */
export function scrollTopFor(index: number, scrollTop: number, g: ListGeometry): number | null {
  if (g.count <= 0) return null;
  const i = Math.min(Math.max(0, index), g.count - 1);
  const { scale } = ratio(g);
  const vTop = virtualTop(scrollTop, g);
  const rowTop = i * g.rowHeight;
  const rowBottom = rowTop + g.rowHeight;
  let target: number;
  if (rowTop < vTop) target = rowTop;
  else if (rowBottom > vTop + g.viewportHeight) target = rowBottom - g.viewportHeight;
  else return null;
  return Math.max(0, target / scale);
}

/** Page numbers (page = offset / pageSize) that rows [start, end) fall in. */
export function pagesFor(start: number, end: number, pageSize: number): number[] {
  if (end <= start) return [];
  const out: number[] = [];
  for (let p = Math.floor(start / pageSize); p <= Math.floor((end - 1) / pageSize); p++) out.push(p);
  return out;
}
