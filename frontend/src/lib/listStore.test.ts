import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { EmailSummary } from '../api/types';
import { ListStore, SETTLE_MS, type PageAnswer } from './listStore';

const row = (id: number, extra: Partial<EmailSummary> = {}) => ({ id, is_read: false, starred: false, ...extra }) as EmailSummary;

// A fetcher whose answers the test releases by hand.
function scripted(total: number, tag = '') {
  const calls: { offset: number; signal: AbortSignal; resolve: () => void }[] = [];
  const fetchPage = (offset: number, limit: number, signal: AbortSignal) =>
    new Promise<PageAnswer>((resolve) => {
      const items = Array.from({ length: Math.max(0, Math.min(limit, total - offset)) }, (_, i) => row(offset + i + 1, { subject: tag }));
      calls.push({ offset, signal, resolve: () => resolve({ total, items }) });
    });
  return { calls, fetchPage };
}

const flush = () => vi.advanceTimersByTimeAsync(0);
const settle = () => vi.advanceTimersByTimeAsync(SETTLE_MS);

describe('ListStore', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('fetches the pages the window needs, each once', async () => {
    const f = scripted(1000);
    const s = new ListStore(f.fetchPage, 100);
    s.setQuery('a', f.fetchPage); // a new list starts at the top
    s.ensure(150, 230);
    s.ensure(160, 240);
    await settle();
    expect(f.calls.map((c) => c.offset)).toEqual([0, 100, 200]);
    f.calls.forEach((c) => c.resolve());
    await flush();
    expect(s.total).toBe(1000);
    expect(s.item(150)?.id).toBe(151);
    s.ensure(120, 260);
    expect(f.calls.length).toBe(3);
  });

  it('drops answers that belong to an earlier query', async () => {
    const old = scripted(50, 'old');
    const fresh = scripted(7, 'new');
    const s = new ListStore(old.fetchPage, 100);
    s.setQuery('old', old.fetchPage);
    s.ensure(0, 10);
    s.setQuery('new', fresh.fetchPage);
    old.calls[0].resolve();
    await flush();
    expect(s.total).toBeNull();
    fresh.calls[0].resolve();
    await flush();
    expect(s.total).toBe(7);
    expect(s.item(0)?.subject).toBe('new');
    expect(old.calls[0].signal.aborted).toBe(true);
  });

  it('cancels fetches far from where the user scrolled to', async () => {
    const f = scripted(100_000);
    const s = new ListStore(f.fetchPage, 100);
    s.setQuery('a', f.fetchPage);
    s.ensure(0, 20);
    s.ensure(50_000, 50_020);
    expect(f.calls[0].signal.aborted).toBe(true);
    await settle();
    expect(f.calls[1].offset).toBe(50_000);
    expect(f.calls[1].signal.aborted).toBe(false);
  });

  it('fetches a jump only where the scroll bar stops, and ordinary scrolling at once', async () => {
    const f = scripted(100_000);
    const s = new ListStore(f.fetchPage, 100);
    s.setQuery('a', f.fetchPage);
    s.ensure(0, 20);
    f.calls[0].resolve();
    await flush();
    // Scrolling a few rows a frame fetches the next page without waiting.
    for (let row = 5; row <= 90; row += 5) s.ensure(row, row + 20);
    expect(f.calls.map((c) => c.offset)).toEqual([0, 100]);
    // The thumb dragged across the list: each frame's window more than a
    // window away from the last (here about a page, as on a short list).
    for (let row = 200; row <= 2_400; row += 110) {
      s.ensure(row, row + 20);
      await vi.advanceTimersByTimeAsync(16);
    }
    expect(f.calls.map((c) => c.offset)).toEqual([0, 100]);
    // Scrolling on from where it stopped is ordinary scrolling again.
    for (let row = 2_405; row <= 2_490; row += 5) s.ensure(row, row + 20);
    expect(f.calls.map((c) => c.offset)).toEqual([0, 100, 2_400, 2_500]);
    // A refresh (a sync finished) in the middle of the drag drops every loaded
    // page off screen; the drag still fetches nothing on its way.
    s.invalidate();
    const before = f.calls.length;
    for (let row = 2_600; row <= 4_800; row += 110) {
      s.ensure(row, row + 20);
      await vi.advanceTimersByTimeAsync(16);
    }
    const started = () => f.calls.slice(before).map((c) => c.offset);
    expect(started()).toEqual([]);
    await settle();
    expect(started()).toEqual([4_800]);
  });

  it('keeps the rows on screen while a refresh is under way, drops the rest', async () => {
    const f = scripted(1000);
    const s = new ListStore(f.fetchPage, 100);
    s.setQuery('a', f.fetchPage);
    f.calls[0].resolve();
    await flush();
    s.ensure(500, 520);
    await settle();
    f.calls[1].resolve();
    await flush();
    s.ensure(0, 20);
    expect(f.calls.length).toBe(2);
    s.invalidate();
    expect(s.item(5)?.id).toBe(6);
    expect(s.item(505)).toBeUndefined();
    expect(f.calls.map((c) => c.offset)).toEqual([0, 500, 0]);
  });

  it('uses a primed first page instead of fetching it', async () => {
    const f = scripted(10);
    const s = new ListStore(f.fetchPage, 100);
    s.prime('start', Promise.resolve({ total: 1, items: [row(42)] }));
    s.setQuery('start', f.fetchPage);
    s.ensure(0, 10);
    await flush();
    expect(f.calls.length).toBe(0);
    expect(s.item(0)?.id).toBe(42);
  });

  it('patches loaded rows in place and tells subscribers', async () => {
    const f = scripted(3);
    const s = new ListStore(f.fetchPage, 100);
    s.setQuery('a', f.fetchPage);
    s.ensure(0, 3);
    f.calls[0].resolve();
    await flush();
    let told = 0;
    s.subscribe(() => told++);
    s.patch([2, 99], { is_read: true });
    expect(s.find(2)?.is_read).toBe(true);
    expect(s.find(1)?.is_read).toBe(false);
    expect(told).toBe(1);
    s.patch([99], { is_read: true });
    expect(told).toBe(1);
  });
});
