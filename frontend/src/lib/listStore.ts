// The message list's data: pages of rows fetched on demand as the visible
// window needs them, so a list of any length costs only the pages looked at.
//
// - setQuery() starts a new list; answers that arrive for an older query are
//   dropped.
// - invalidate() refreshes after a change (new mail, an action): the rows on
//   screen stay until their fresh page arrives, pages out of view are dropped.
// - Fetches for pages far from the visible window are cancelled, and a window
//   that jumps by more than its own size from one call to the next (the
//   scroll bar dragged across a large mailbox) is only fetched once it has
//   stayed put for SETTLE_MS, so the pages the thumb merely passed over are
//   never requested.
import type { EmailSummary } from '../api/types';
import { pagesFor } from './virtual';

export interface PageAnswer {
  total: number;
  items: EmailSummary[];
}

export type PageFetcher = (offset: number, limit: number, signal: AbortSignal) => Promise<PageAnswer>;

export const PAGE_SIZE = 100;
export const SETTLE_MS = 150;

interface Page {
  items: EmailSummary[];
  gen: number;
}

export class ListStore {
  readonly pageSize: number;
  private fetchPage: PageFetcher;
  private pages = new Map<number, Page>();
  private inFlight = new Map<number, { gen: number; ctl: AbortController }>();
  private gen = 0;
  private queryKey = '';
  private listeners = new Set<() => void>();
  private window: [number, number] = [0, 0];
  private settle: ReturnType<typeof setTimeout> | null = null;
  total: number | null = null;
  error: string | null = null;
  /** Bumped on every change; React reads it through useSyncExternalStore. */
  version = 0;
  onError: (err: unknown) => void = () => {};

  private primed: { key: string; page: Promise<PageAnswer> } | null = null;

  constructor(fetchPage: PageFetcher, pageSize = PAGE_SIZE) {
    this.fetchPage = fetchPage;
    this.pageSize = pageSize;
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getVersion = (): number => this.version;

  private emit(): void {
    this.version++;
    for (const fn of this.listeners) fn();
  }

  /**
   * Hands over a first page already requested for a query (the start-up view is
   * fetched while the rest of the app loads); used once, when that query starts.
   */
  prime(key: string, firstPage: Promise<PageAnswer>): void {
    this.primed = { key, page: firstPage };
  }

  /** Starts a new list for the given query (a no-op when the key is unchanged). */
  setQuery(key: string, fetchPage: PageFetcher): void {
    if (key === this.queryKey) return;
    this.queryKey = key;
    this.fetchPage = fetchPage;
    this.abortAll();
    this.pages.clear();
    this.total = null;
    this.error = null;
    this.gen++;
    this.emit();
    // A new list is shown from the top.
    const span = this.window[1] - this.window[0];
    this.ensure(0, span);
  }

  /** Refetches what is on screen, keeping it visible until the fresh rows arrive. */
  invalidate(): void {
    this.gen++;
    const keep = new Set(pagesFor(this.window[0], this.window[1], this.pageSize));
    for (const p of [...this.pages.keys()]) if (!keep.has(p)) this.pages.delete(p);
    this.abortAll();
    this.ensure(this.window[0], this.window[1]);
  }

  /**
   * Makes sure rows [start, end) are loaded or loading: at once when the
   * window moved less than its own size (scrolling, the keyboard, a fresh
   * list), else once it has stopped moving (the scroll bar dragged far).
   */
  ensure(start: number, end: number): void {
    // Asked again for a window that is already waiting to settle.
    if (this.settle !== null && this.window[0] === start && this.window[1] === end) return;
    const from = this.window[0];
    this.window = [start, end];
    const missing = this.wantedPages(start, end).filter((p) => !this.current(p));
    const fresh = this.pages.size === 0 && this.inFlight.size === 0;
    const jumped = Math.abs(start - from) > Math.max(1, end - start);
    this.cancelSettle();
    if (!missing.length || fresh || !jumped) {
      this.fetchWindow();
      return;
    }
    this.cancelFar(missing);
    this.settle = setTimeout(() => {
      this.settle = null;
      this.fetchWindow();
    }, SETTLE_MS);
  }

  private cancelSettle(): void {
    if (this.settle !== null) clearTimeout(this.settle);
    this.settle = null;
  }

  /** Loaded or loading for the current generation. */
  private current(p: number): boolean {
    const have = this.pages.get(p);
    const loading = this.inFlight.get(p);
    return (!!have && have.gen === this.gen) || (!!loading && loading.gen === this.gen);
  }

  private wantedPages(start: number, end: number): number[] {
    let wanted = pagesFor(start, Math.max(end, start + 1), this.pageSize);
    if (this.total !== null) {
      const lastPage = Math.max(0, Math.ceil(this.total / this.pageSize) - 1);
      wanted = wanted.filter((p) => p <= lastPage);
      if (!wanted.length) wanted = [Math.min(Math.floor(start / this.pageSize), lastPage)];
    }
    return wanted;
  }

  /** Cancels fetches that are no longer near the wanted pages. */
  private cancelFar(wanted: number[]): void {
    const lo = wanted[0] - 1;
    const hi = wanted[wanted.length - 1] + 1;
    for (const [p, f] of this.inFlight) {
      if (p < lo || p > hi) {
        f.ctl.abort();
        this.inFlight.delete(p);
      }
    }
  }

  private fetchWindow(): void {
    const wanted = this.wantedPages(this.window[0], this.window[1]);
    this.cancelFar(wanted);
    for (const p of wanted) if (!this.current(p)) this.load(p);
  }

  private load(page: number): void {
    const ctl = new AbortController();
    const gen = this.gen;
    this.inFlight.set(page, { gen, ctl });
    let request: Promise<PageAnswer>;
    if (page === 0 && this.primed?.key === this.queryKey) {
      request = this.primed.page;
      this.primed = null;
    } else {
      request = this.fetchPage(page * this.pageSize, this.pageSize, ctl.signal);
    }
    request.then(
      (answer) => {
        if (this.inFlight.get(page)?.ctl === ctl) this.inFlight.delete(page);
        if (gen !== this.gen || ctl.signal.aborted) return;
        this.pages.set(page, { items: answer.items, gen });
        if (answer.total !== this.total) {
          this.total = answer.total;
          // Pages past the new end are stale.
          const last = Math.ceil(answer.total / this.pageSize);
          for (const p of [...this.pages.keys()]) if (p >= last && p !== page) this.pages.delete(p);
        }
        this.error = null;
        this.emit();
      },
      (err: unknown) => {
        if (this.inFlight.get(page)?.ctl === ctl) this.inFlight.delete(page);
        if (gen !== this.gen || ctl.signal.aborted) return;
        this.error = err instanceof Error ? err.message : String(err);
        this.onError(err);
        this.emit();
      },
    );
  }

  private abortAll(): void {
    for (const f of this.inFlight.values()) f.ctl.abort();
    this.inFlight.clear();
  }

  /** The row at a list position, or undefined while its page loads. */
  item(index: number): EmailSummary | undefined {
    const page = this.pages.get(Math.floor(index / this.pageSize));
    return page?.items[index % this.pageSize];
  }

  /** List position of a message among the loaded rows, or -1. */
  indexOf(id: number): number {
    for (const [p, page] of this.pages) {
      const i = page.items.findIndex((it) => it.id === id);
      if (i >= 0) return p * this.pageSize + i;
    }
    return -1;
  }

  /** A loaded row by message id. */
  find(id: number): EmailSummary | undefined {
    const i = this.indexOf(id);
    return i >= 0 ? this.item(i) : undefined;
  }

  /** Ids of every loaded row, in list order. */
  loadedIds(): number[] {
    return [...this.pages.keys()].sort((a, b) => a - b).flatMap((p) => this.pages.get(p)!.items.map((it) => it.id));
  }

  /** Changes loaded rows in place after an action the service accepted. */
  patch(ids: Iterable<number>, change: Partial<EmailSummary>): void {
    const set = new Set(ids);
    let hit = false;
    for (const page of this.pages.values()) {
      page.items = page.items.map((it) => {
        if (!set.has(it.id)) return it;
        hit = true;
        return { ...it, ...change };
      });
    }
    if (hit) this.emit();
  }

  get loading(): boolean {
    return this.inFlight.size > 0;
  }

  /** Cancels what is in flight (the view is going away). */
  dispose(): void {
    this.cancelSettle();
    this.abortAll();
  }
}
