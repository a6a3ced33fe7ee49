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
// - hide() and override() change rows at once while an action is on its way
//   to the server. Pages stay as the server sent them; the changes are laid
//   over them when rows are read (a hidden row is skipped, the rows below it
//   move up), so answers arriving meanwhile get them too and rolling back is
//   only dropping them. Once the server has done it, settle() refreshes the
//   list and drops the change when the fresh rows are in.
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

/** An optimistic change, to settle or roll back. */
export interface Change {
  ids: number[];
  kind: 'hide' | 'override';
  change?: Partial<EmailSummary>;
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
  private settleTimer: ReturnType<typeof setTimeout> | null = null;
  /** The length of the list as the server counts it. */
  private serverTotal: number | null = null;
  error: string | null = null;
  /** Bumped on every change; React reads it through useSyncExternalStore. */
  version = 0;
  onError: (err: unknown) => void = () => {};

  private primed: { key: string; page: Promise<PageAnswer> } | null = null;
  /** Rows hidden by actions on their way (id → how many actions hide it). */
  private hidden = new Map<number, number>();
  /** Changes laid over rows, in the order they were made. */
  private overrides: Change[] = [];
  /** Changes the server did, dropped once the refresh they wait for is in. */
  private settling: { change: Change; gen: number }[] = [];
  /** Server positions of the hidden rows among the loaded ones, ascending. */
  private hiddenAt: number[] = [];
  private merged = new WeakMap<EmailSummary, { key: string; row: EmailSummary }>();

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
    this.hiddenAt = [];
    if (this.hidden.size) {
      for (const [p, page] of this.pages) {
        page.items.forEach((it, i) => {
          if (this.hidden.has(it.id)) this.hiddenAt.push(p * this.pageSize + i);
        });
      }
      this.hiddenAt.sort((a, b) => a - b);
    }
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
    this.serverTotal = null;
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
    if (this.settleTimer !== null && this.window[0] === start && this.window[1] === end) return;
    const from = this.window[0];
    this.window = [start, end];
    const missing = this.wantedPages(start, end).filter((p) => !this.current(p));
    // Only a list that has never answered is fetched at once wherever it is: a
    // refresh mid-drag empties the loaded pages too, and treating that as a
    // fresh list would fetch every other page the thumb crosses.
    const fresh = this.serverTotal === null && this.inFlight.size === 0;
    const jumped = Math.abs(start - from) > Math.max(1, end - start);
    this.cancelSettle();
    if (!missing.length || fresh || !jumped) {
      this.fetchWindow();
      return;
    }
    this.cancelFar(missing);
    this.settleTimer = setTimeout(() => {
      this.settleTimer = null;
      this.fetchWindow();
    }, SETTLE_MS);
  }

  private cancelSettle(): void {
    if (this.settleTimer !== null) clearTimeout(this.settleTimer);
    this.settleTimer = null;
  }

  /** Loaded or loading for the current generation. */
  private current(p: number): boolean {
    const have = this.pages.get(p);
    const loading = this.inFlight.get(p);
    return (!!have && have.gen === this.gen) || (!!loading && loading.gen === this.gen);
  }

  private wantedPages(start: number, end: number): number[] {
    let wanted = pagesFor(start, Math.max(end, start + 1), this.pageSize);
    // Hidden rows push the wanted rows further down the server's list.
    end += this.hiddenAt.length;
    if (this.serverTotal !== null) {
      const lastPage = Math.max(0, Math.ceil(this.serverTotal / this.pageSize) - 1);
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
        if (answer.total !== this.serverTotal) {
          this.serverTotal = answer.total;
          // Pages past the new end are stale.
          const last = Math.ceil(answer.total / this.pageSize);
          for (const p of [...this.pages.keys()]) if (p >= last && p !== page) this.pages.delete(p);
        }
        this.error = null;
        this.dropSettled();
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
    const at = this.serverIndex(index);
    const raw = this.pages.get(Math.floor(at / this.pageSize))?.items[at % this.pageSize];
    return raw && this.withOverrides(raw);
  }

  /** The number of rows in the list, hidden ones left out; null while unknown. */
  get total(): number | null {
    return this.serverTotal === null ? null : Math.max(0, this.serverTotal - this.hiddenAt.length);
  }

  /** Where the row at a list position sits in the server's list. */
  private serverIndex(index: number): number {
    let at = index;
    for (const h of this.hiddenAt) {
      if (h <= at) at++;
      else break;
    }
    return at;
  }

  /** A row with the pending marks laid over it; the same object while nothing changes. */
  private withOverrides(raw: EmailSummary): EmailSummary {
    if (!this.overrides.length) return raw;
    const mine = this.overrides.filter((c) => c.ids.includes(raw.id));
    if (!mine.length) return raw;
    const key = JSON.stringify(mine.map((c) => c.change));
    const cached = this.merged.get(raw);
    if (cached?.key === key) return cached.row;
    const row = Object.assign({}, raw, ...mine.map((c) => c.change)) as EmailSummary;
    this.merged.set(raw, { key, row });
    return row;
  }

  /** List position of a message among the loaded rows, or -1. */
  indexOf(id: number): number {
    if (this.hidden.has(id)) return -1;
    for (const [p, page] of this.pages) {
      const i = page.items.findIndex((it) => it.id === id);
      if (i < 0) continue;
      const at = p * this.pageSize + i;
      return at - this.hiddenAt.filter((h) => h < at).length;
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
    return [...this.pages.keys()]
      .sort((a, b) => a - b)
      .flatMap((p) => this.pages.get(p)!.items.map((it) => it.id))
      .filter((id) => !this.hidden.has(id));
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

  /** Takes rows out of the list at once (an archive, delete or move on its way). */
  hide(ids: number[]): Change {
    for (const id of ids) this.hidden.set(id, (this.hidden.get(id) ?? 0) + 1);
    this.emit();
    return { ids, kind: 'hide' };
  }

  /** Changes rows at once (a mark on its way). */
  override(ids: number[], change: Partial<EmailSummary>): Change {
    const c: Change = { ids, kind: 'override', change };
    this.overrides.push(c);
    this.emit();
    return c;
  }

  private release(c: Change): void {
    if (c.kind === 'override') {
      this.overrides = this.overrides.filter((x) => x !== c);
      return;
    }
    for (const id of c.ids) {
      const n = (this.hidden.get(id) ?? 0) - 1;
      if (n > 0) this.hidden.set(id, n);
      else this.hidden.delete(id);
    }
  }

  /** The server did it: the list is refreshed, and the change dropped once the fresh rows are in. */
  settle(c: Change): void {
    this.invalidate();
    this.settling.push({ change: c, gen: this.gen });
    if (!this.loading) this.dropSettled();
  }

  private dropSettled(): void {
    if (!this.settling.length || [...this.inFlight.values()].some((f) => f.gen === this.gen)) return;
    const done = this.settling.filter((s) => s.gen <= this.gen);
    this.settling = this.settling.filter((s) => s.gen > this.gen);
    for (const s of done) this.release(s.change);
  }

  /** The server refused: the rows are back as they were, then refreshed. */
  rollback(c: Change): void {
    this.release(c);
    this.emit();
    this.invalidate();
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
