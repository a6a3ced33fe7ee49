// Actions on messages, done optimistically and undoable.
//
// planAction() turns what the user asked for into the requests to send, the
// change to show at once and the requests that reverse it. runPlan() shows the
// change, sends the requests (one message: the single action; many: the batch
// route, following its job when it answers with one) and settles or rolls
// back the list. Undo sends the reversing requests the same way.
//
// Reversing needs the message to keep its id, which the service does for
// moves (the row follows the message to its new folder). A plain "trash"
// deletes the row instead, so a delete is sent as a move to the account's
// trash folder when it has one; in the trash folder itself, or without one,
// a delete is final and offers no undo.
import type { BatchAnswer, EmailAction, EmailSummary, Folder, Job } from '../api/types';
import { folderLabelByName } from './folders';
import { actionLabel } from './jobs';
import type { Change } from './listStore';

export interface Step {
  ids: number[];
  action: EmailAction;
  folder?: string;
}

export interface Plan {
  /** What the toast says once the action is under way. */
  text: string;
  steps: Step[];
  /** Rows leave the list (moves) rather than change (marks). */
  removes: boolean;
  change?: Partial<EmailSummary>;
  /** The requests that put things back; null when it cannot be undone. */
  undo: Step[] | null;
}

export interface Transport {
  act: (id: number, action: EmailAction, folder?: string) => Promise<unknown>;
  batch: (ids: number[], action: EmailAction, folder?: string) => Promise<BatchAnswer>;
  job: (id: number) => Promise<Job>;
}

/** The part of the list store that actions use. */
export interface RowsStore {
  hide: (ids: number[]) => Change;
  override: (ids: number[], change: Partial<EmailSummary>) => Change;
  settle: (c: Change) => void;
  rollback: (c: Change) => void;
  invalidate: () => void;
}

export const FLAG_CHANGE: Partial<Record<EmailAction, { change: Partial<EmailSummary>; reverse: EmailAction }>> = {
  read: { change: { is_read: true }, reverse: 'unread' },
  unread: { change: { is_read: false }, reverse: 'read' },
  star: { change: { starred: true }, reverse: 'unstar' },
  unstar: { change: { starred: false }, reverse: 'star' },
};

export interface FolderRoles {
  /** The account's folders as the service lists them. */
  foldersOf: (accountId: number) => Folder[] | undefined;
}

export function roleFolder(folders: Folder[] | undefined, role: 'trash' | 'junk'): string | null {
  return folders?.find((f) => f.special_use === role)?.name ?? null;
}

function group<K>(items: EmailSummary[], key: (it: EmailSummary) => K): Map<K, number[]> {
  const out = new Map<K, number[]>();
  for (const it of items) {
    const k = key(it);
    const list = out.get(k);
    if (list) list.push(it.id);
    else out.set(k, [it.id]);
  }
  return out;
}

/** Moves each message back to the folder it was in. */
function moveBack(items: EmailSummary[]): Step[] {
  return [...group(items, (it) => it.folder)].map(([folder, ids]) => ({ ids, action: 'move', folder }));
}

function counted(n: number, verb: string, tail = ''): string {
  return n === 1 ? `已${verb}${tail}` : `已将 ${n} 封邮件${verb}${tail}`;
}

/**
 * What to send for `action` on `items`. `folder` is the destination of a move;
 * "junk" is a move to each account's junk folder.
 */
export function planAction(items: EmailSummary[], action: EmailAction | 'junk', roles: FolderRoles, folder?: string): Plan | null {
  if (!items.length) return null;
  const ids = items.map((i) => i.id);
  const flag = action === 'junk' ? undefined : FLAG_CHANGE[action];
  if (flag) {
    // Only the messages the mark changes are reversed.
    const [key, value] = Object.entries(flag.change)[0] as [keyof EmailSummary, boolean];
    const changed = items.filter((it) => it[key] !== value).map((it) => it.id);
    return {
      text: counted(ids.length, actionLabel(action)),
      steps: [{ ids, action: action as EmailAction }],
      removes: false,
      change: flag.change,
      undo: changed.length ? [{ ids: changed, action: flag.reverse }] : [],
    };
  }
  if (action === 'move') {
    if (!folder) return null;
    const moving = items.filter((it) => it.folder !== folder);
    if (!moving.length) return null;
    return {
      text: counted(moving.length, '移动', `到「${folderLabelByName(roles.foldersOf(moving[0].account_id), folder)}」`),
      steps: [{ ids: moving.map((i) => i.id), action: 'move', folder }],
      removes: true,
      undo: moveBack(moving),
    };
  }
  if (action === 'archive' || action === 'unarchive') {
    return {
      text: counted(ids.length, actionLabel(action)),
      steps: [{ ids, action }],
      removes: true,
      undo: moveBack(items),
    };
  }
  // trash and junk: a move to the account's folder of that role.
  const role = action === 'junk' ? 'junk' : 'trash';
  const steps: Step[] = [];
  const undoable: EmailSummary[] = [];
  const final: number[] = [];
  for (const [accountId, accountItems] of group(items, (it) => it.account_id)) {
    const target = roleFolder(roles.foldersOf(accountId), role);
    for (const id of accountItems) {
      const it = items.find((x) => x.id === id)!;
      if (target && it.folder !== target) undoable.push(it);
      else if (role === 'trash') final.push(id);
    }
    const moving = accountItems.filter((id) => undoable.some((u) => u.id === id));
    if (target && moving.length) steps.push({ ids: moving, action: 'move', folder: target });
  }
  if (final.length) steps.push({ ids: final, action: 'trash' });
  if (!steps.length) return null;
  const n = undoable.length + final.length;
  return {
    text: role === 'junk' ? counted(n, '标为垃圾邮件') : counted(n, '删除'),
    steps,
    removes: true,
    undo: final.length ? null : moveBack(undoable),
  };
}

export class ActionFailed extends Error {}

async function followJob(t: Transport, id: number, action: string, pollMs: number): Promise<void> {
  for (;;) {
    const job = await t.job(id);
    if (job.status === 'failed') throw new ActionFailed(`${actionLabel(action)}失败：${job.detail || '未知错误'}`);
    if (job.status !== 'running') {
      const failed = Number(job.result?.failed ?? 0);
      if (failed > 0) throw new ActionFailed(`${failed} 封邮件${actionLabel(action)}失败`);
      return;
    }
    await new Promise((r) => setTimeout(r, pollMs));
  }
}

/** Sends the steps, one after another; throws on the first that fails. */
export async function sendSteps(t: Transport, steps: Step[], pollMs = 300): Promise<void> {
  for (const s of steps) {
    if (s.ids.length === 1) {
      await t.act(s.ids[0], s.action, s.folder);
      continue;
    }
    const answer = await t.batch(s.ids, s.action, s.folder);
    if (typeof answer.job_id === 'number') await followJob(t, answer.job_id, s.action, pollMs);
    else if (answer.failed > 0) throw new ActionFailed(`${answer.failed} 封邮件${actionLabel(s.action)}失败`);
  }
}

/**
 * Shows the plan's change at once, sends it, and settles the rows (the
 * server did it) or rolls them back (it did not; the error is rethrown).
 */
export async function runPlan(plan: Plan, t: Transport, store: RowsStore, pollMs?: number): Promise<void> {
  const ids = plan.steps.flatMap((s) => s.ids);
  const change = plan.removes ? store.hide(ids) : store.override(ids, plan.change ?? {});
  try {
    await sendSteps(t, plan.steps, pollMs);
  } catch (err) {
    store.rollback(change);
    throw err;
  }
  store.settle(change);
}

/** Reverses a plan that went through; the rows come back with the refresh. */
export async function undoPlan(plan: Plan, t: Transport, store: RowsStore, pollMs?: number): Promise<void> {
  if (!plan.undo) return;
  if (!plan.removes) {
    // Marks are reversed on screen at once, like the mark itself.
    const reverse = plan.undo.map((s) => ({ ...plan, removes: false, steps: [s], change: FLAG_CHANGE[s.action]?.change }));
    for (const p of reverse) await runPlan(p, t, store, pollMs);
    return;
  }
  try {
    await sendSteps(t, plan.undo, pollMs);
  } finally {
    store.invalidate();
  }
}
