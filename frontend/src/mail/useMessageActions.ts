// The mail view's actions on messages: each one shows at once in the list,
// goes to the server (lib/mailActions), offers "撤销" in its toast and puts the
// rows back with the error when the server refuses. A conversation's row
// stands for the thread's messages in the view: the action applies to each
// of them (lib/threads), undone the same way. Also follows the
// background jobs the view starts (the archive migration) with a progress bar.
import { useCallback, useRef, useState } from 'react';
import { api, type EmailAction, type EmailSummary, type Folder, type Job } from '../api';
import { useToast } from '../components/ui';
import { useAttempt } from '../hooks/useAttempt';
import { batchSummary, followJob } from '../lib/jobs';
import type { ListStore } from '../lib/listStore';
import { planAction, roleFolder, runPlan, undoPlan, type Transport } from '../lib/mailActions';
import { threadMembers } from '../lib/threads';
import { useApp } from '../state';

export interface RunningJob {
  id: number;
  action: string;
  count: number;
  job?: Job;
}

const transport: Transport = { act: api.act, batch: api.batch, job: api.job };

const COUNTS_CHANGE: (EmailAction | 'junk')[] = ['read', 'unread', 'archive', 'unarchive', 'trash', 'move', 'junk'];

export function useMessageActions({
  store,
  folders,
  beforeRemove,
  onRemoved,
}: {
  store: ListStore;
  folders: Record<number, Folder[]>;
  /** Messages are about to leave the list (still in it, in their places). */
  beforeRemove?: (ids: number[]) => void;
  /** Messages left the list (the reading pane lets go of them). */
  onRemoved: (ids: number[]) => void;
}) {
  const toast = useToast();
  const { fail } = useAttempt();
  const { refreshFolders } = useApp();
  const [jobs, setJobs] = useState<RunningJob[]>([]);
  const foldersRef = useRef(folders);
  foldersRef.current = folders;
  const onRemovedRef = useRef(onRemoved);
  onRemovedRef.current = onRemoved;
  const beforeRemoveRef = useRef(beforeRemove);
  beforeRemoveRef.current = beforeRemove;
  // The undo of the last action that offered one: z runs it after its toast
  // is gone. Each undo runs once, from whichever of the two asks first.
  const lastUndo = useRef<(() => void) | null>(null);

  const refreshCounts = useCallback(
    (items: EmailSummary[]) => {
      for (const id of new Set(items.map((i) => i.account_id))) void refreshFolders(id);
    },
    [refreshFolders],
  );

  /** Runs an action; resolves once the server has answered (true when it did it). */
  const perform = useCallback(
    async (rows: EmailSummary[], action: EmailAction | 'junk', folder?: string, quiet = false): Promise<boolean> => {
      const items = await threadMembers(rows, api.thread);
      const plan = planAction(items, action, { foldersOf: (id) => foldersRef.current[id] }, folder);
      if (!plan) {
        if (action === 'junk') {
          const has = items.some((i) => roleFolder(foldersRef.current[i.account_id], 'junk'));
          toast(has ? '邮件已在垃圾邮件文件夹中' : '该账号没有垃圾邮件文件夹', has ? 'info' : 'error');
        }
        return false;
      }
      if (plan.removes) beforeRemoveRef.current?.(plan.steps.flatMap((s) => s.ids));
      const running = runPlan(plan, transport, store);
      if (plan.removes) onRemovedRef.current(plan.steps.flatMap((s) => s.ids));
      if (!quiet) {
        let undone = false;
        const undo = async () => {
          if (undone) return;
          undone = true;
          if (lastUndo.current === runUndo) lastUndo.current = null;
          try {
            await running;
          } catch {
            return; // refused: already put back and reported
          }
          try {
            await undoPlan(plan, transport, store);
            toast('已撤销', 'info');
          } catch (err) {
            fail(err, { prefix: '撤销失败：' });
          }
          if (COUNTS_CHANGE.includes(action)) refreshCounts(items);
        };
        const runUndo = () => void undo();
        lastUndo.current = plan.undo?.length ? runUndo : null;
        toast(plan.text, 'success', plan.undo?.length ? { action: { label: '撤销', run: runUndo } } : undefined);
      }
      try {
        await running;
        return true;
      } catch (err) {
        fail(err);
        return false;
      } finally {
        if (COUNTS_CHANGE.includes(action)) refreshCounts(items);
      }
    },
    [fail, refreshCounts, store, toast],
  );

  /** Follows a background job with a progress bar and a closing message. */
  const trackJob = useCallback(
    async (id: number, action: string, count: number) => {
      setJobs((js) => [...js, { id, action, count }]);
      try {
        const job = await followJob(id, api.job, (j) => setJobs((js) => js.map((x) => (x.id === id ? { ...x, job: j } : x))));
        const s = batchSummary(job, action);
        toast(s.text, s.ok ? 'success' : 'error');
      } catch (err) {
        fail(err);
      } finally {
        setJobs((js) => js.filter((x) => x.id !== id));
        store.invalidate();
        void refreshFolders();
      }
    },
    [fail, refreshFolders, store, toast],
  );

  /** Undoes the last action (z); says so when there is none. */
  const undoLast = useCallback(() => {
    if (lastUndo.current) lastUndo.current();
    else toast('没有可撤销的操作', 'info');
  }, [toast]);

  return { perform, trackJob, jobs, undoLast };
}
