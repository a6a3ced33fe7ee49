// @vitest-environment jsdom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { describe, expect, it } from 'vitest';
import type { EmailSummary } from '../api/types';
import { useSelection, type Selection } from './useSelection';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Rows 0..9 with ids 100..109; row 5 is not loaded yet.
const rows = { item: (i: number) => (i >= 0 && i < 10 && i !== 5 ? ({ id: 100 + i } as EmailSummary) : undefined) };

function mount() {
  const out: { sel: Selection } = {} as { sel: Selection };
  function Harness() {
    out.sel = useSelection(rows);
    return null;
  }
  const root = createRoot(document.createElement('div'));
  act(() => root.render(<Harness />));
  const row = (i: number) => rows.item(i)!;
  return {
    toggle: (i: number, shift = false) => act(() => out.sel.toggle(i, row(i), shift)),
    run: (f: (s: Selection) => void) => act(() => f(out.sel)),
    chosen: () => [...out.sel.selection].sort(),
    get cursor() {
      return out.sel.cursor;
    },
  };
}

describe('useSelection', () => {
  it('adds and removes single rows and moves the cursor with them', () => {
    const s = mount();
    s.toggle(2);
    s.toggle(7);
    expect(s.chosen()).toEqual([102, 107]);
    s.toggle(2);
    expect(s.chosen()).toEqual([107]);
    expect(s.cursor).toBe(2);
  });

  it('chooses the range from the anchor either way, skipping rows not loaded', () => {
    const s = mount();
    s.toggle(3);
    s.toggle(6, true);
    expect(s.chosen()).toEqual([103, 104, 106]);
    // The anchor is now 6; a range upwards from there keeps what is chosen.
    s.toggle(1, true);
    expect(s.chosen()).toEqual([101, 102, 103, 104, 106]);
  });

  it('takes a keyboard move as the anchor, and a new list clears everything', () => {
    const s = mount();
    s.run((x) => x.moveTo(8));
    s.toggle(9, true);
    expect(s.chosen()).toEqual([108, 109]);
    s.run((x) => x.reset());
    expect(s.chosen()).toEqual([]);
    expect(s.cursor).toBe(-1);
    // Without an anchor, Shift chooses only the row clicked.
    s.toggle(4, true);
    expect(s.chosen()).toEqual([104]);
  });
});
