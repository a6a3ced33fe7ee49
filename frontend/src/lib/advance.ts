// What opens after the open message leaves the list (archived, deleted,
// moved): its neighbour below, its neighbour above, or nothing (back to the
// list), as the user chose. Picked before the rows are taken out, so a batch
// that removes the neighbours too skips past them.

export type AfterRemoval = 'next' | 'prev' | 'list';

/**
 * The row to open in place of the one at `at`, or null. `rowAt` answers
 * undefined for a row whose page has not loaded: the walk stops there rather
 * than jump past rows the user has not seen.
 */
export function rowAfterRemoval<T extends { id: number }>(
  mode: AfterRemoval,
  at: number,
  removed: ReadonlySet<number>,
  count: number,
  rowAt: (index: number) => T | undefined,
): T | null {
  if (mode === 'list' || at < 0) return null;
  const walk = (step: 1 | -1): T | null => {
    for (let i = at + step; i >= 0 && i < count; i += step) {
      const row = rowAt(i);
      if (!row) return null;
      if (!removed.has(row.id)) return row;
    }
    return null;
  };
  // At the end of the list in its direction, the other neighbour opens.
  return mode === 'next' ? (walk(1) ?? walk(-1)) : (walk(-1) ?? walk(1));
}
