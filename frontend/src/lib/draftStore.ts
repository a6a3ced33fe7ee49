// The drafts open in the compose workbench, one tab each, kept outside React.
// Every edit is applied at once on screen, copied at once into the browser's
// storage and sent to the service (PATCH) once typing pauses; the tab shows
// whether its text has reached the service. The storage copy covers what the
// service has not confirmed yet, so a reload or a crash in the middle of
// typing loses nothing: the next start puts those edits back and saves them.
// When the page goes away, what is still waiting is sent with keepalive.
import type { Draft, DraftFields } from '../api/types';

export type SaveState = 'saved' | 'pending' | 'saving' | 'error';

export interface DraftTab {
  draft: Draft;
  save: SaveState;
  error: string | null;
}

export interface DraftTransport {
  load: (id: number) => Promise<Draft>;
  create: (fields: Partial<DraftFields>) => Promise<Draft>;
  patch: (id: number, fields: Partial<DraftFields>, keepalive?: boolean) => Promise<unknown>;
}

export interface KeyValue {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export const SAVE_DELAY_MS = 700;
const RETRY_MS = 5000;
const TABS_KEY = 'velmo.compose.tabs';
const EDITS_KEY = (id: number) => `velmo.compose.edits.${id}`;
const EDITABLE = new Set(['editing', 'scheduled', 'pending_review']);

export interface Snapshot {
  tabs: DraftTab[];
  active: number | null;
}

export class DraftStore {
  private tabs = new Map<number, DraftTab>();
  private order: number[] = [];
  private active: number | null = null;
  /** Edits not sent yet, per draft. */
  private pending = new Map<number, Partial<DraftFields>>();
  /** Edits on their way, per draft (put back when the PATCH fails). */
  private inflight = new Map<number, Partial<DraftFields>>();
  private timers = new Map<number, ReturnType<typeof setTimeout>>();
  private waiters = new Map<number, (() => void)[]>();
  private listeners = new Set<() => void>();
  private snap: Snapshot = { tabs: [], active: null };
  private restored: Promise<void> | null = null;

  constructor(
    private readonly t: DraftTransport,
    private readonly storage: KeyValue,
    private readonly delayMs = SAVE_DELAY_MS,
  ) {}

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  snapshot = (): Snapshot => this.snap;

  private changed(): void {
    this.snap = { tabs: this.order.map((id) => this.tabs.get(id)!).filter(Boolean), active: this.active };
    this.storage.setItem(TABS_KEY, JSON.stringify({ tabs: this.order, active: this.active }));
    for (const fn of this.listeners) fn();
  }

  /** Reopens the tabs of the last session, with any edits the service never got. */
  restore(): Promise<void> {
    this.restored ??= this.doRestore();
    return this.restored;
  }

  private async doRestore(): Promise<void> {
    let saved: { tabs?: unknown; active?: unknown } = {};
    try {
      saved = JSON.parse(this.storage.getItem(TABS_KEY) ?? '{}') ?? {};
    } catch {
      // A damaged entry opens no tabs.
    }
    const ids = Array.isArray(saved.tabs) ? saved.tabs.filter((x): x is number => Number.isInteger(x)) : [];
    for (const id of ids) {
      try {
        await this.open(id, false);
      } catch {
        // Sent, deleted or unreachable: its tab is not reopened.
        this.storage.removeItem(EDITS_KEY(id));
      }
    }
    if (typeof saved.active === 'number' && this.tabs.has(saved.active)) this.active = saved.active;
    this.changed();
  }

  /** Opens a stored draft in a tab (or shows its tab). */
  async open(id: number, activate = true): Promise<void> {
    if (!this.tabs.has(id)) {
      const draft = await this.t.load(id);
      if (!EDITABLE.has(draft.status)) throw new Error('该草稿已发送或已丢弃');
      const local = this.readEdits(id);
      this.tabs.set(id, { draft: { ...draft, ...local }, save: 'saved', error: null });
      if (!this.order.includes(id)) this.order.push(id);
      if (local && Object.keys(local).length) {
        this.pending.set(id, local);
        this.schedule(id, 0);
      }
    }
    if (activate || this.active === null) this.active = id;
    this.changed();
  }

  /** Creates a draft on the service and opens it. */
  async create(fields: Partial<DraftFields>): Promise<Draft> {
    const draft = await this.t.create(fields);
    this.tabs.set(draft.id, { draft, save: 'saved', error: null });
    this.order.push(draft.id);
    this.active = draft.id;
    this.changed();
    return draft;
  }

  activate(id: number): void {
    if (!this.tabs.has(id)) return;
    this.active = id;
    this.changed();
  }

  get(id: number): DraftTab | undefined {
    return this.tabs.get(id);
  }

  /** One edit: on screen at once, in storage at once, to the service soon. */
  edit(id: number, fields: Partial<DraftFields>): void {
    const tab = this.tabs.get(id);
    if (!tab) return;
    const real: Partial<DraftFields> = {};
    for (const [k, v] of Object.entries(fields) as [keyof DraftFields, never][]) {
      if (tab.draft[k] !== v) real[k] = v;
    }
    if (!Object.keys(real).length) return;
    this.pending.set(id, { ...this.pending.get(id), ...real });
    this.tabs.set(id, { ...tab, draft: { ...tab.draft, ...real }, save: tab.save === 'saving' ? 'saving' : 'pending' });
    this.writeEdits(id);
    this.schedule(id, this.delayMs);
    this.changed();
  }

  /** A newer copy from the service (after an upload or a schedule); local edits stay on top. */
  replace(draft: Draft): void {
    const tab = this.tabs.get(draft.id);
    if (!tab) return;
    const mine = { ...this.inflight.get(draft.id), ...this.pending.get(draft.id) };
    this.tabs.set(draft.id, { ...tab, draft: { ...draft, ...mine } });
    this.changed();
  }

  /**
   * Takes over what happened to the open drafts elsewhere: a scheduled send
   * that went out, another window that sent or discarded one, a schedule set
   * or cancelled. A draft that left the editor (or is gone) loses its tab, so
   * no stale tab offers 发送 for mail already sent; the others take the
   * service's status and send time, local edits untouched. Resolves to the
   * drafts whose tabs were closed. A service that cannot be reached changes
   * nothing.
   */
  async refresh(): Promise<Draft[]> {
    const closed: Draft[] = [];
    for (const id of [...this.order]) {
      let current: Draft;
      try {
        current = await this.t.load(id);
      } catch (err) {
        const tab = this.tabs.get(id);
        if (tab && (err as { status?: number }).status === 404) {
          closed.push(tab.draft);
          this.drop(id);
        }
        continue;
      }
      const tab = this.tabs.get(id);
      if (!tab) continue;
      if (!EDITABLE.has(current.status)) {
        closed.push(current);
        this.drop(id);
      } else if (tab.draft.status !== current.status || tab.draft.send_at !== current.send_at) {
        this.tabs.set(id, { ...tab, draft: { ...tab.draft, status: current.status, send_at: current.send_at } });
        this.changed();
      }
    }
    return closed;
  }

  /** Sends what is waiting now; resolves once the service has it all (rejects on failure). */
  async flush(id: number): Promise<void> {
    for (;;) {
      const tab = this.tabs.get(id);
      if (!tab) return;
      if (this.inflight.has(id)) {
        await new Promise<void>((r) => this.waiters.set(id, [...(this.waiters.get(id) ?? []), r]));
        continue;
      }
      if (!this.pending.has(id)) {
        if (tab.save === 'error') throw new Error(tab.error ?? '草稿保存失败');
        return;
      }
      await this.saveNow(id);
    }
  }

  /** The page is going away: what is still waiting goes out with keepalive. */
  flushOnUnload(): void {
    for (const id of this.order) {
      const fields = { ...this.inflight.get(id), ...this.pending.get(id) };
      if (Object.keys(fields).length) void this.t.patch(id, fields, true).catch(() => {});
    }
  }

  /** Closes a tab; the draft stays on the service (saved first). */
  async close(id: number): Promise<void> {
    await this.flush(id).catch(() => {});
    this.drop(id, false);
  }

  /** Forgets a tab whose draft left the editor (sent, discarded, deleted). */
  drop(id: number, forgetEdits = true): void {
    const timer = this.timers.get(id);
    if (timer) clearTimeout(timer);
    this.timers.delete(id);
    this.tabs.delete(id);
    this.pending.delete(id);
    this.order = this.order.filter((x) => x !== id);
    if (forgetEdits || !this.inflight.has(id)) this.storage.removeItem(EDITS_KEY(id));
    if (this.active === id) this.active = this.order[this.order.length - 1] ?? null;
    this.changed();
  }

  /** True while some tab has text the service has not confirmed. */
  unsaved(): boolean {
    return this.order.some((id) => this.pending.has(id) || this.inflight.has(id));
  }

  dispose(): void {
    for (const t of this.timers.values()) clearTimeout(t);
    this.timers.clear();
    this.listeners.clear();
  }

  private schedule(id: number, ms: number): void {
    const old = this.timers.get(id);
    if (old) clearTimeout(old);
    this.timers.set(
      id,
      setTimeout(() => {
        this.timers.delete(id);
        void this.saveNow(id).catch(() => {});
      }, ms),
    );
  }

  private async saveNow(id: number): Promise<void> {
    const fields = this.pending.get(id);
    if (!fields || this.inflight.has(id)) return;
    const timer = this.timers.get(id);
    if (timer) clearTimeout(timer);
    this.timers.delete(id);
    this.pending.delete(id);
    this.inflight.set(id, fields);
    this.setSave(id, 'saving', null);
    try {
      await this.t.patch(id, fields);
      this.inflight.delete(id);
      this.writeEdits(id);
      this.setSave(id, this.pending.has(id) ? 'pending' : 'saved', null);
      if (this.pending.has(id)) this.schedule(id, this.delayMs);
    } catch (err) {
      this.inflight.delete(id);
      // Newer edits of the same fields win over the ones that failed.
      this.pending.set(id, { ...fields, ...this.pending.get(id) });
      this.writeEdits(id);
      this.setSave(id, 'error', err instanceof Error ? err.message : '草稿保存失败');
      if (this.tabs.has(id)) this.schedule(id, RETRY_MS);
      throw err;
    } finally {
      const w = this.waiters.get(id) ?? [];
      this.waiters.delete(id);
      for (const r of w) r();
    }
  }

  private setSave(id: number, save: SaveState, error: string | null): void {
    const tab = this.tabs.get(id);
    if (!tab) return;
    this.tabs.set(id, { ...tab, save, error });
    this.changed();
  }

  private writeEdits(id: number): void {
    const fields = { ...this.inflight.get(id), ...this.pending.get(id) };
    if (Object.keys(fields).length) this.storage.setItem(EDITS_KEY(id), JSON.stringify(fields));
    else this.storage.removeItem(EDITS_KEY(id));
  }

  private readEdits(id: number): Partial<DraftFields> | null {
    try {
      const v = JSON.parse(this.storage.getItem(EDITS_KEY(id)) ?? 'null');
      return v && typeof v === 'object' ? (v as Partial<DraftFields>) : null;
    } catch {
      return null;
    }
  }
}
