// The rows chosen in the list and the keyboard cursor. Ctrl/Cmd-click adds or
// removes one row; Shift-click chooses the range from the row last clicked or
// moved to (the anchor) through this one.
import { useCallback, useRef, useState } from 'react';
import type { EmailSummary } from '../api';
import type { ListStore } from '../lib/listStore';

export function useSelection(rows: Pick<ListStore, 'item'>) {
  const [cursor, setCursor] = useState(-1);
  const [selection, setSelection] = useState<Set<number>>(new Set());
  const anchor = useRef(-1);

  /** The cursor on a row, which is the start of the next Shift range. */
  const moveTo = useCallback((index: number) => {
    setCursor(index);
    anchor.current = index;
  }, []);

  const toggle = useCallback(
    (index: number, item: EmailSummary, shift: boolean) => {
      // Read now: React may run the update only after the anchor has moved.
      const from = anchor.current;
      setSelection((sel) => {
        const next = new Set(sel);
        if (shift && from >= 0) {
          const [a, b] = from < index ? [from, index] : [index, from];
          for (let i = a; i <= b; i++) {
            const it = rows.item(i);
            if (it) next.add(it.id);
          }
        } else if (next.has(item.id)) next.delete(item.id);
        else next.add(item.id);
        return next;
      });
      moveTo(index);
    },
    [rows, moveTo],
  );

  /** A new list: nothing chosen, no cursor. */
  const reset = useCallback(() => {
    setCursor(-1);
    setSelection(new Set());
    anchor.current = -1;
  }, []);

  return { cursor, setCursor, selection, setSelection, moveTo, toggle, reset };
}

export type Selection = ReturnType<typeof useSelection>;
