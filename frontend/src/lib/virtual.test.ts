import { describe, expect, it } from 'vitest';
import { computeWindow, pagesFor, scrollTopFor, virtualTop, type ListGeometry } from './virtual';

const g = (count: number, extra: Partial<ListGeometry> = {}): ListGeometry => ({ count, rowHeight: 80, viewportHeight: 800, ...extra });

describe('computeWindow', () => {
  it.each([
    ['top of a long list', 0, 100_000, { start: 0, end: 16 }],
    ['middle, overscan both sides', 80 * 500 + 40, 100_000, { start: 494, end: 517 }],
    ['bottom clamps to the count', 80 * 99_990, 100_000, { start: 99_984, end: 100_000 }],
    ['scrolled past the end (rubber band)', 80 * 200_000, 100_000, { start: 99_984, end: 100_000 }],
    ['shorter than the viewport', 0, 3, { start: 0, end: 3 }],
    ['empty', 0, 0, { start: 0, end: 0 }],
  ])('%s', (_n, scrollTop, count, want) => {
    const w = computeWindow(scrollTop, g(count));
    expect({ start: w.start, end: w.end }).toEqual(want);
  });

  it('uses the plain height and no shift below the cap', () => {
    const w = computeWindow(4000, g(100_000));
    expect(w.spacerHeight).toBe(8_000_000);
    expect(w.shift).toBe(0);
  });

  it('caps the spacer for huge lists and still reaches both ends', () => {
    const geo = g(1_000_000, { maxHeight: 1_000_000 });
    const top = computeWindow(0, geo);
    expect(top.spacerHeight).toBe(1_000_000);
    expect(top.start).toBe(0);
    const maxScroll = 1_000_000 - 800;
    const bottom = computeWindow(maxScroll, geo);
    expect(bottom.end).toBe(1_000_000);
    // The last row ends exactly at the bottom of the spacer.
    expect((1_000_000 - 1) * 80 + bottom.shift + 80).toBeCloseTo(1_000_000, 6);
    // Half way down the scroll bar is half way down the list.
    expect(virtualTop(maxScroll / 2, geo)).toBeCloseTo((80_000_000 - 800) / 2, 3);
  });
});

describe('scrollTopFor', () => {
  it.each([
    ['visible row: no scroll', 5, 0, null],
    ['row below: bottom-aligned', 20, 0, 21 * 80 - 800],
    ['row above: top-aligned', 3, 80 * 10, 3 * 80],
    ['index past the end: last row', 999, 0, 100 * 80 - 800],
  ])('%s', (_n, index, scrollTop, want) => {
    expect(scrollTopFor(index, scrollTop, g(100))).toBe(want);
  });

  it('lands on the row in a capped list', () => {
    const geo = g(1_000_000, { maxHeight: 1_000_000 });
    const top = scrollTopFor(600_000, 0, geo)!;
    const w = computeWindow(top, geo, 0);
    expect(w.start).toBeLessThanOrEqual(600_000);
    expect(w.end).toBeGreaterThan(600_000);
  });
});

describe('pagesFor', () => {
  it.each([
    [0, 16, 100, [0]],
    [95, 120, 100, [0, 1]],
    [200, 200, 100, []],
    [199, 200, 100, [1]],
  ])('rows %i..%i in pages of %i', (start, end, size, want) => {
    expect(pagesFor(start, end, size)).toEqual(want);
  });
});
