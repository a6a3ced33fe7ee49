import { describe, expect, it, vi, beforeEach, afterEach } from 'vitest';
import type { Draft, DraftFields } from '../api/types';
import { DraftStore, type DraftTransport } from './draftStore';

function memory() {
  const m = new Map<string, string>();
  return {
    m,
    getItem: (k: string) => m.get(k) ?? null,
    setItem: (k: string, v: string) => void m.set(k, v),
    removeItem: (k: string) => void m.delete(k),
  };
}

function draft(id: number, extra: Partial<Draft> = {}): Draft {
  return {
    id, account_id: 1, mode: 'new', in_reply_to: null, to_addrs: '', cc_addrs: '', bcc_addrs: '', subject: '', body_html: '',
    status: 'editing', origin: 'human', instruction: null, send_at: null, attachments: [], created_at: '', updated_at: '', email: null,
    ...extra,
  };
}

// A service that keeps the drafts and records every PATCH; `fail` refuses the next ones.
function service() {
  const rows = new Map<number, Draft>([[7, draft(7)]]);
  const patches: Partial<DraftFields>[] = [];
  const s = { rows, patches, fail: false, keepalive: 0 };
  const t: DraftTransport = {
    load: async (id) => {
      const d = rows.get(id);
      if (!d) throw new Error('草稿不存在');
      return { ...d };
    },
    create: async (f) => {
      const d = draft(rows.size + 100, f);
      rows.set(d.id, d);
      return d;
    },
    patch: async (id, f, keepalive) => {
      if (keepalive) s.keepalive++;
      if (s.fail) throw new Error('无法连接');
      patches.push(f);
      rows.set(id, { ...rows.get(id)!, ...f });
    },
  };
  return { s, t };
}

describe('DraftStore', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('coalesces typing into one save once typing pauses, and shows the state', async () => {
    const { s, t } = service();
    const st = new DraftStore(t, memory(), 500);
    await st.open(7);
    st.edit(7, { subject: 'H' });
    st.edit(7, { subject: 'Hi' });
    st.edit(7, { body_html: '<p>x</p>' });
    expect(st.get(7)!.save).toBe('pending');
    await vi.advanceTimersByTimeAsync(499);
    expect(s.patches).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.patches).toEqual([{ subject: 'Hi', body_html: '<p>x</p>' }]);
    expect(st.get(7)!.save).toBe('saved');
    st.edit(7, { subject: 'Hi' });
    expect(st.get(7)!.save).toBe('saved');
  });

  it('keeps failed edits, says so, and saves them on the retry', async () => {
    const { s, t } = service();
    const st = new DraftStore(t, memory(), 100);
    await st.open(7);
    s.fail = true;
    st.edit(7, { subject: 'A' });
    await vi.advanceTimersByTimeAsync(100);
    expect(st.get(7)!.save).toBe('error');
    await expect(st.flush(7)).rejects.toThrow();
    s.fail = false;
    st.edit(7, { to_addrs: 'x@y.z' });
    await st.flush(7);
    expect(s.rows.get(7)).toMatchObject({ subject: 'A', to_addrs: 'x@y.z' });
    expect(st.get(7)!.save).toBe('saved');
  });

  it('a reload in the middle of typing puts the unsaved text back and saves it', async () => {
    const { s, t } = service();
    const storage = memory();
    const first = new DraftStore(t, storage, 1000);
    await first.open(7);
    first.edit(7, { body_html: '<p>half a sentence</p>' });
    first.dispose(); // the page is gone before the save ran
    expect(s.patches).toEqual([]);

    const second = new DraftStore(t, storage, 1000);
    await second.restore();
    expect(second.snapshot().tabs.map((x) => x.draft.body_html)).toEqual(['<p>half a sentence</p>']);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.rows.get(7)!.body_html).toBe('<p>half a sentence</p>');
    expect(storage.m.has('velmo.compose.edits.7')).toBe(false);
  });

  it('sends waiting edits with keepalive when the page goes away', async () => {
    const { s, t } = service();
    const st = new DraftStore(t, memory(), 1000);
    await st.open(7);
    st.edit(7, { subject: 'bye' });
    st.flushOnUnload();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.keepalive).toBe(1);
    expect(s.rows.get(7)!.subject).toBe('bye');
  });

  it('does not reopen drafts that were sent meanwhile, and a newer copy keeps local edits', async () => {
    const { s, t } = service();
    const storage = memory();
    const st = new DraftStore(t, storage, 1000);
    await st.open(7);
    st.edit(7, { subject: 'mine' });
    st.replace({ ...draft(7), attachments: [{ id: 1, draft_id: 7, filename: 'a.txt', mime: '', size: 3 }] });
    expect(st.get(7)!.draft).toMatchObject({ subject: 'mine', attachments: [{ filename: 'a.txt' }] });
    await st.flush(7);
    s.rows.set(7, { ...s.rows.get(7)!, status: 'sent' });
    const again = new DraftStore(t, storage, 1000);
    await again.restore();
    expect(again.snapshot().tabs).toEqual([]);
  });

  it('closes the tabs of drafts sent or deleted elsewhere and follows a changed schedule', async () => {
    const { s, t } = service();
    s.rows.set(8, draft(8, { status: 'scheduled', send_at: '2026-12-18T09:00:00' }));
    s.rows.set(9, draft(9));
    const load = t.load;
    let offline = false;
    t.load = async (id) => {
      if (offline) throw new Error('无法连接');
      if (!s.rows.has(id)) throw Object.assign(new Error('草稿不存在'), { status: 404 });
      return load(id);
    };
    const st = new DraftStore(t, memory(), 500);
    for (const id of [7, 8, 9]) await st.open(id);
    st.edit(7, { subject: '还在写' });

    // The scheduled send went out, 9 was deleted in another window, 7 was scheduled there.
    s.rows.set(8, { ...s.rows.get(8)!, status: 'sent' });
    s.rows.delete(9);
    s.rows.set(7, { ...s.rows.get(7)!, status: 'scheduled', send_at: '2026-12-19T08:00:00' });
    offline = true;
    expect(await st.refresh()).toEqual([]);  // unreachable: nothing is closed on a guess
    expect(st.snapshot().tabs).toHaveLength(3);
    offline = false;
    const closed = await st.refresh();
    expect(closed.map((d) => d.id).sort()).toEqual([8, 9]);
    expect(st.snapshot().tabs.map((x) => x.draft.id)).toEqual([7]);
    expect(st.snapshot().active).toBe(7);
    const seven = st.get(7)!.draft;
    expect([seven.status, seven.send_at, seven.subject]).toEqual(['scheduled', '2026-12-19T08:00:00', '还在写']);
  });
});
