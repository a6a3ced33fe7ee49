import { describe, expect, it, vi } from 'vitest';
import type { BatchAnswer, EmailSummary, Folder, Job } from '../api/types';
import { ListStore, type PageAnswer } from './listStore';
import { planAction, runPlan, undoPlan, type Transport } from './mailActions';

const row = (id: number, extra: Partial<EmailSummary> = {}) =>
  ({ id, account_id: 1, folder: 'INBOX', is_read: false, starred: false, ...extra }) as EmailSummary;
const folder = (name: string, special_use: Folder['special_use'] = null) => ({ name, special_use }) as Folder;
const roles = (folders: Folder[]) => ({ foldersOf: () => folders });
const WITH_TRASH = roles([folder('INBOX'), folder('Trash', 'trash'), folder('Junk', 'junk')]);

describe('planAction', () => {
  it.each([
    ['one delete is a move to the trash folder, undone by a move back', [row(1)], 'trash', WITH_TRASH, undefined,
      { text: '已删除', steps: [{ ids: [1], action: 'move', folder: 'Trash' }], undo: [{ ids: [1], action: 'move', folder: 'INBOX' }] }],
    ['a delete in the trash folder is final', [row(1, { folder: 'Trash' })], 'trash', WITH_TRASH, undefined,
      { text: '已删除', steps: [{ ids: [1], action: 'trash' }], undo: null }],
    ['without a trash folder a delete is final', [row(1), row(2)], 'trash', roles([]), undefined,
      { text: '已将 2 封邮件删除', steps: [{ ids: [1, 2], action: 'trash' }], undo: null }],
    ['archive from two folders goes back to each', [row(1), row(2, { folder: 'Work' }), row(3)], 'archive', WITH_TRASH, undefined,
      { text: '已将 3 封邮件归档', steps: [{ ids: [1, 2, 3], action: 'archive' }],
        undo: [{ ids: [1, 3], action: 'move', folder: 'INBOX' }, { ids: [2], action: 'move', folder: 'Work' }] }],
    ['a move skips what is already there', [row(1, { folder: 'Work' }), row(2)], 'move', WITH_TRASH, 'Work',
      { text: '已移动到「Work」', steps: [{ ids: [2], action: 'move', folder: 'Work' }], undo: [{ ids: [2], action: 'move', folder: 'INBOX' }] }],
    ['junk moves to the junk folder', [row(1)], 'junk', WITH_TRASH, undefined,
      { text: '已标为垃圾邮件', steps: [{ ids: [1], action: 'move', folder: 'Junk' }], undo: [{ ids: [1], action: 'move', folder: 'INBOX' }] }],
    ['marking read reverses only what was unread', [row(1), row(2, { is_read: true })], 'read', WITH_TRASH, undefined,
      { text: '已将 2 封邮件标为已读', steps: [{ ids: [1, 2], action: 'read' }], undo: [{ ids: [1], action: 'unread' }] }],
  ] as const)('%s', (_n, items, action, r, dest, want) => {
    const plan = planAction([...items], action, r, dest);
    expect(plan && { text: plan.text, steps: plan.steps, undo: plan.undo }).toEqual(want);
  });

  it('has nothing to do for junk without a junk folder, or a move to where they are', () => {
    expect(planAction([row(1)], 'junk', roles([]))).toBeNull();
    expect(planAction([row(1)], 'move', WITH_TRASH, 'INBOX')).toBeNull();
  });
});

// A server of rows in memory behind the transport; `fail` makes the next call refuse.
function fakeServer(count: number) {
  let rows = Array.from({ length: count }, (_, i) => row(i + 1));
  const calls: string[] = [];
  let fail: string | null = null;
  const apply = (ids: number[], action: string, folder?: string) => {
    if (fail) {
      const f = fail;
      fail = null;
      throw new Error(f);
    }
    calls.push(`${action}:${ids.join(',')}${folder ? `>${folder}` : ''}`);
    rows = rows.map((r) => {
      if (!ids.includes(r.id)) return r;
      if (action === 'move') return { ...r, folder: folder! };
      if (action === 'read' || action === 'unread') return { ...r, is_read: action === 'read' };
      return r;
    });
  };
  let jobs = 0;
  const t: Transport = {
    act: async (id, action, f) => apply([id], action, f),
    batch: async (ids, action, f): Promise<BatchAnswer> => {
      apply(ids, action, f);
      return action === 'move' ? { ok: true, job_id: ++jobs } : { ok: true, updated: ids.length, failed: 0 };
    },
    job: async (id) => ({ id, status: 'done', result: { updated: 1, failed: 0 } }) as unknown as Job,
  };
  const fetchPage = async (offset: number, limit: number): Promise<PageAnswer> => {
    const inbox = rows.filter((r) => r.folder === 'INBOX');
    return { total: inbox.length, items: inbox.slice(offset, offset + limit) };
  };
  return { t, fetchPage, calls, failNext: (m: string) => (fail = m), rows: () => rows };
}

describe('optimistic actions on the list', () => {
  const ids = (s: ListStore) => Array.from({ length: s.total ?? 0 }, (_, i) => s.item(i)?.id);
  const loaded = async (server: ReturnType<typeof fakeServer>) => {
    const s = new ListStore(server.fetchPage, 4);
    s.setQuery('inbox', server.fetchPage);
    s.ensure(0, 8);
    await vi.waitFor(() => expect(s.total !== null && s.item(Math.min(7, s.total - 1))).toBeTruthy());
    return s;
  };

  it('rows leave at once, the rows below move up across pages, and undo brings them back', async () => {
    const server = fakeServer(10);
    const s = await loaded(server);
    const plan = planAction([s.item(1)!, s.item(4)!], 'trash', WITH_TRASH)!;
    const done = runPlan(plan, server.t, s, 0);
    // Before the server answered.
    expect(s.total).toBe(8);
    expect(ids(s).slice(0, 6)).toEqual([1, 3, 4, 6, 7, 8]);
    await done;
    await vi.waitFor(() => expect(ids(s)).toEqual([1, 3, 4, 6, 7, 8, 9, 10]));
    await undoPlan(plan, server.t, s, 0);
    await vi.waitFor(() => expect([s.total, ...ids(s).slice(0, 8)]).toEqual([10, 1, 2, 3, 4, 5, 6, 7, 8]));
    expect(server.calls).toEqual(['move:2,5>Trash', 'move:2,5>INBOX']);
  });

  it('a refresh while the action is on its way does not bring the rows back', async () => {
    const server = fakeServer(6);
    const s = await loaded(server);
    let release!: () => void;
    const slow: Transport = { ...server.t, act: (...a) => new Promise((r) => (release = () => r(server.t.act(...a)))) };
    const done = runPlan(planAction([s.item(0)!], 'archive', WITH_TRASH)!, slow, s, 0);
    s.invalidate();
    await vi.waitFor(() => expect(s.loading).toBe(false));
    expect(ids(s)).toEqual([2, 3, 4, 5, 6]);
    release();
    await done;
  });

  it('a refused action puts the rows back as they were and rethrows', async () => {
    const server = fakeServer(6);
    const s = await loaded(server);
    server.failNext('服务器操作失败');
    await expect(runPlan(planAction([s.item(2)!], 'trash', WITH_TRASH)!, server.t, s, 0)).rejects.toThrow('服务器操作失败');
    expect(ids(s)).toEqual([1, 2, 3, 4, 5, 6]);
    expect(s.total).toBe(6);
  });

  it('marks change at once, roll back on refusal, and undo reverses them', async () => {
    const server = fakeServer(3);
    const s = await loaded(server);
    const plan = planAction([s.item(0)!, s.item(1)!], 'read', WITH_TRASH)!;
    server.failNext('nope');
    const refused = runPlan(plan, server.t, s, 0);
    expect(s.item(0)!.is_read).toBe(true);
    await expect(refused).rejects.toThrow('nope');
    expect([s.item(0)!.is_read, s.item(1)!.is_read]).toEqual([false, false]);

    await runPlan(plan, server.t, s, 0);
    await vi.waitFor(() => expect(server.rows()[0].is_read).toBe(true));
    await undoPlan(plan, server.t, s, 0);
    await vi.waitFor(() => expect([s.item(0)!.is_read, s.item(1)!.is_read]).toEqual([false, false]));
    expect(server.calls).toEqual(['read:1,2', 'unread:1,2']);
  });
});
