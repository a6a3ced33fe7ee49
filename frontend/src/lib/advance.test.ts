import { describe, expect, it } from 'vitest';
import { rowAfterRemoval, type AfterRemoval } from './advance';

// Rows 10..15 at positions 0..5; position 5 (id 15) not loaded yet where asked.
const rows = [10, 11, 12, 13, 14, 15].map((id) => ({ id }));

describe('rowAfterRemoval', () => {
  it.each<[string, AfterRemoval, number, number[], number | null, boolean?]>([
    ['next opens the row below', 'next', 2, [12], 13],
    ['prev opens the row above', 'prev', 2, [12], 11],
    ['back to the list opens nothing', 'list', 2, [12], null],
    ['a batch skips the neighbours it removes', 'next', 2, [12, 13, 14], 15],
    ['the last row falls back to the one above', 'next', 5, [15], 14],
    ['the first row falls back to the one below', 'prev', 0, [10], 11],
    ['nothing left', 'next', 0, [10, 11, 12, 13, 14, 15], null],
    ['a row not loaded stops the walk, the other side opens', 'next', 4, [14], 13, true],
    ['the open message not in the list', 'next', -1, [99], null],
  ])('%s', (_n, mode, at, removed, want, unloaded) => {
    const rowAt = (i: number) => (unloaded && i === 5 ? undefined : rows[i]);
    expect(rowAfterRemoval(mode, at, new Set(removed), rows.length, rowAt)?.id ?? null).toBe(want);
  });
});
