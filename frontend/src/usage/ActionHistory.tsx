// The action history: every write the AI assistant did or proposed, newest
// first, with undo for executed ones that can be reversed, deletion of one
// record, and clearing failed, old or all records.
import { useCallback, useEffect, useState } from 'react';
import { actionsApi, orRefusal, type AgentAction, type ClearScope } from '../api/actions';
import { errorMessage } from '../api/client';
import { Icon } from '../components/Icon';
import { LoadState } from '../components/LoadState';
import { Button, ConfirmDialog, IconButton, useToast } from '../components/ui';
import { useAttempt } from '../hooks/useAttempt';
import { formatRelative } from '../lib/format';
import { canUndo, paramsSummary, STATUS_LABELS, toolLabel } from './actionView';

const STATUS_CLS: Record<string, string> = {
  executed: 'bg-emerald-50 text-emerald-700',
  pending: 'bg-amber-50 text-amber-700',
  undone: 'bg-gray-100 text-gray-600',
  failed: 'bg-red-50 text-red-600',
  rejected: 'bg-gray-100 text-gray-600',
  expired: 'bg-gray-100 text-gray-500',
};

const CLEAR: { scope: ClearScope; label: string; message: string }[] = [
  { scope: 'failed', label: '清除失败与已拒绝', message: '删除状态为失败或已拒绝的记录。' },
  { scope: 'old', label: '清除 90 天前', message: '删除 90 天前的记录；AI 发出邮件的记录会保留，作为发送凭据。' },
  { scope: 'all', label: '全部清除', message: '删除全部操作记录，包括 AI 发出邮件的记录。已执行的操作不会被撤销。' },
];

/** Database time stamps are UTC without a zone. */
const utc = (s: string) => `${s.replace(' ', 'T')}Z`;

export function ActionHistory() {
  const toast = useToast();
  const { run } = useAttempt();
  const [status, setStatus] = useState('');
  const [actions, setActions] = useState<AgentAction[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<number | null>(null);
  const [clearing, setClearing] = useState<(typeof CLEAR)[number] | null>(null);

  const load = useCallback(async () => {
    try {
      setActions((await actionsApi.agentActions(status || undefined)).actions);
      setError(null);
    } catch (err) {
      setError(errorMessage(err));
    }
  }, [status]);
  useEffect(() => {
    void load();
  }, [load]);

  const undo = async (a: AgentAction) => {
    setBusy(a.id);
    const r = await run(() => orRefusal(actionsApi.undoAction(a.id)), { prefix: '撤销失败：' });
    setBusy(null);
    if (r) toast(`已撤销「${toolLabel(a.tool)}」`, 'success');
    void load();
  };
  const remove = async (a: AgentAction) => {
    if (await run(() => orRefusal(actionsApi.deleteAction(a.id)))) void load();
  };

  return (
    <section aria-labelledby="actions-title" data-testid="action-history">
      <div className="mb-2 flex items-center gap-2">
        <h3 id="actions-title" className="text-sm font-semibold text-gray-900">
          操作历史
        </h3>
        <select aria-label="按状态筛选" value={status} onChange={(e) => setStatus(e.target.value)} className="ml-auto rounded-md border border-gray-300 px-2 py-1 text-sm">
          <option value="">全部状态</option>
          {Object.entries(STATUS_LABELS).map(([k, v]) => (
            <option key={k} value={k}>
              {v}
            </option>
          ))}
        </select>
        {CLEAR.map((c) => (
          <Button key={c.scope} variant={c.scope === 'all' ? 'danger' : 'secondary'} onClick={() => setClearing(c)}>
            {c.label}
          </Button>
        ))}
      </div>
      <p className="mb-2 text-xs text-gray-500">AI 做过或提议过的每个写操作都在这里；已执行且可逆的操作可以撤销（发送邮件不可撤销）。</p>
      <LoadState data={actions} error={error} onRetry={() => void load()} empty={(actions) => (actions.length ? null : '暂无操作记录')}>
        {(actions) => (
          <ul className="divide-y divide-gray-100 rounded-lg border border-gray-200">
            {actions.map((a) => (
              <li key={a.id} className="flex items-start gap-3 px-3 py-2" data-testid="action-row" data-status={a.status}>
                <div className="min-w-0 flex-1">
                  <div className="flex items-center gap-2 text-sm">
                    <span className="font-medium text-gray-900">{toolLabel(a.tool)}</span>
                    <span className={`rounded px-1.5 text-xs ${STATUS_CLS[a.status] ?? 'bg-gray-100 text-gray-600'}`}>{STATUS_LABELS[a.status] ?? a.status}</span>
                    {a.mode === 'auto' ? <span className="text-xs text-gray-400">自动</span> : null}
                    <span className="ml-auto shrink-0 text-xs text-gray-400" title={a.created_at}>
                      {formatRelative(utc(a.created_at))}
                    </span>
                  </div>
                  <div className="truncate text-xs text-gray-500">
                    {[a.account_email, paramsSummary(a)].filter(Boolean).join(' · ')}
                  </div>
                  {a.error ? <div className="text-xs text-red-600">{a.error}</div> : null}
                </div>
                <div className="flex shrink-0 items-center gap-1">
                  {canUndo(a) ? (
                    <Button busy={busy === a.id} onClick={() => void undo(a)}>
                      撤销
                    </Button>
                  ) : null}
                  <IconButton label={`删除记录 ${a.id}`} onClick={() => void remove(a)}>
                    <Icon name="trash" className="h-4 w-4" />
                  </IconButton>
                </div>
              </li>
            ))}
          </ul>
        )}
      </LoadState>
      {clearing ? (
        <ConfirmDialog
          title={clearing.label}
          danger={clearing.scope === 'all'}
          confirmLabel="清除"
          message={clearing.message}
          onClose={() => setClearing(null)}
          onConfirm={async () => {
            const r = await orRefusal(actionsApi.clearActions(clearing.scope));
            toast(`已清除 ${r.deleted} 条记录`, 'success');
            void load();
          }}
        />
      ) : null}
    </section>
  );
}
