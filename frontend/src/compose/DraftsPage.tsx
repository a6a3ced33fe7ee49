// Drafts by status: AI replies waiting for review (open, rewrite with an
// instruction, send, discard), drafts being written, scheduled ones, and the
// sent and discarded lists, which can be cleared in one go.
import { useCallback, useEffect, useState } from 'react';
import { api, errorMessage, type Draft } from '../api';
import { Icon } from '../components/Icon';
import { LoadState } from '../components/LoadState';
import { Button, ConfirmDialog, IconButton, Modal, useToast } from '../components/ui';
import { attempt } from '../lib/attempt';
import { formatSendAt } from '../lib/composeRules';
import { formatRelative, plainSnippet, recipientsLabel } from '../lib/format';
import { DRAFT_TABS, type DraftTab } from '../lib/routes';
import { useApp } from '../state';
import { draftStore } from './store';
import { useEscapeToClose } from '../hooks/useEscapeToClose';

const LABELS: Record<DraftTab, string> = {
  pending_review: 'AI 待审',
  editing: '编辑中',
  scheduled: '定时发送',
  sent: '已发送',
  discarded: '已丢弃',
};

const EMPTY: Record<DraftTab, string> = {
  pending_review: '没有等待审阅的 AI 回复',
  editing: '没有正在编辑的草稿',
  scheduled: '没有定时发送的邮件',
  sent: '没有已发送的草稿记录',
  discarded: '没有已丢弃的草稿',
};

export default function DraftsPage({ tab, onTab, onOpen, onClose }: {
  tab: DraftTab;
  onTab: (t: DraftTab) => void;
  onOpen: (id: number) => void;
  onClose: () => void;
}) {
  const toast = useToast();
  const { aiReady } = useApp();
  const [drafts, setDrafts] = useState<Draft[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [reload, setReload] = useState(0);
  const [rewrite, setRewrite] = useState<Draft | null>(null);
  const [clearing, setClearing] = useState(false);
  const [busy, setBusy] = useState<number | null>(null);
  const refresh = useCallback(() => setReload((r) => r + 1), []);

  useEffect(() => {
    const ctl = new AbortController();
    setDrafts(null);
    setError(null);
    api.drafts(tab, ctl.signal).then(
      (r) => setDrafts(r.drafts),
      (err) => setError(errorMessage(err)),
    );
    return () => ctl.abort();
  }, [tab, reload]);

  useEscapeToClose(onClose);

  const act = async (d: Draft, run: () => Promise<unknown>, done: string) => {
    setBusy(d.id);
    const ok = await attempt(run, { toast });
    setBusy(null);
    if (ok !== undefined) {
      toast(done, 'success');
      // A tab of this draft in the workbench would show a state it left.
      if (draftStore().get(d.id)) draftStore().drop(d.id);
      refresh();
    }
    return ok !== undefined;
  };

  // Sent from the list only when the precheck finds nothing; otherwise the
  // draft opens in the workbench, where the issues are shown before sending.
  const sendChecked = async (d: Draft) => {
    setBusy(d.id);
    const check = await attempt(() => api.precheck(d.id, aiReady), { toast });
    setBusy(null);
    if (!check) return;
    if (check.issues.length) {
      toast('发送前检查发现问题，请在编辑器中查看后再发送', 'info');
      onOpen(d.id);
      return;
    }
    // A refused send leaves its reason on the draft: the list is read again
    // so that the row shows it.
    if (!(await act(d, () => api.send(d.id), '邮件已发送'))) refresh();
  };

  return (
    <div className="fixed inset-0 z-30 flex bg-white" role="region" aria-label="草稿与待审">
      <nav className="w-52 shrink-0 border-r border-gray-200 bg-gray-50 p-3">
        <h1 className="mb-3 px-2 pt-1 text-lg font-semibold text-gray-900">草稿</h1>
        <ul className="space-y-0.5">
          {DRAFT_TABS.map((t) => (
            <li key={t}>
              <button
                type="button"
                aria-current={t === tab ? 'page' : undefined}
                onClick={() => onTab(t)}
                className={`w-full rounded-md px-2 py-1.5 text-left text-sm ${t === tab ? 'bg-indigo-100 font-medium text-indigo-800' : 'text-gray-700 hover:bg-gray-200/60'}`}
              >
                {LABELS[t]}
              </button>
            </li>
          ))}
        </ul>
      </nav>
      <div className="flex min-w-0 flex-1 flex-col">
        <div className="flex items-center gap-2 border-b border-gray-100 px-6 py-3">
          <h2 className="text-base font-semibold text-gray-900">{LABELS[tab]}</h2>
          {drafts ? <span className="text-xs text-gray-400">{drafts.length} 封</span> : null}
          <div className="ml-auto flex items-center gap-2">
            {(tab === 'sent' || tab === 'discarded') && drafts?.length ? (
              <Button variant="danger" onClick={() => setClearing(true)}>
                清空{LABELS[tab]}
              </Button>
            ) : null}
            <IconButton label="关闭" onClick={onClose}>
              <Icon name="x" className="h-5 w-5" />
            </IconButton>
          </div>
        </div>
        <div className="scroll-thin min-h-0 flex-1 overflow-y-auto">
          <LoadState data={drafts} error={error} onRetry={refresh} className="p-6" empty={(drafts) => (!drafts.length ? <p className="p-10 text-center text-sm text-gray-400">{EMPTY[tab]}</p> : null)}>
            {(drafts) => (
              <ul className="divide-y divide-gray-100" data-testid="draft-list">
                {drafts.map((d) => (
                  <li key={d.id} className="flex items-start gap-3 px-6 py-3" data-testid="draft-row">
                    <div className="min-w-0 flex-1">
                      <div className="flex items-center gap-2">
                        <span className="truncate text-sm font-medium text-gray-900">{d.subject || '（无主题）'}</span>
                        {d.origin === 'ai' ? <span className="rounded bg-indigo-50 px-1.5 py-0.5 text-xs text-indigo-700">AI</span> : null}
                        {d.attachments.length ? <Icon name="clip" className="h-3.5 w-3.5 text-gray-400" /> : null}
                        {d.send_error ? (
                          <span className="rounded bg-red-50 px-1.5 py-0.5 text-xs text-red-700" title={d.send_error} data-testid="draft-send-failed">
                            发送失败
                          </span>
                        ) : null}
                      </div>
                      <div className="truncate text-xs text-gray-500">
                        {recipientsLabel([d.to_addrs])}
                        {d.email ? ` · 回复 ${d.email.sender_name || d.email.sender_email} 的“${d.email.subject || '（无主题）'}”` : ''}
                      </div>
                      <div className="mt-0.5 line-clamp-2 text-xs text-gray-400">{plainSnippet(d.body_html.replace(/<[^>]+>/g, ' '))}</div>
                      {d.instruction ? <div className="mt-0.5 text-xs text-indigo-600">要求：{d.instruction}</div> : null}
                    </div>
                    <div className="flex shrink-0 flex-col items-end gap-1.5">
                      <span className="text-xs text-gray-400">{tab === 'scheduled' ? `定于 ${formatSendAt(d.send_at)}` : formatRelative(d.updated_at.replace(' ', 'T') + 'Z')}</span>
                      <div className="flex gap-1">
                        {tab === 'pending_review' || tab === 'editing' || tab === 'scheduled' ? (
                          <Button className="px-2 py-1 text-xs" onClick={() => onOpen(d.id)}>
                            打开
                          </Button>
                        ) : null}
                        {tab === 'pending_review' ? (
                          <>
                            <Button className="px-2 py-1 text-xs" onClick={() => setRewrite(d)}>
                              重写
                            </Button>
                            <Button variant="primary" className="px-2 py-1 text-xs" busy={busy === d.id} onClick={() => void sendChecked(d)}>
                              发送
                            </Button>
                          </>
                        ) : null}
                        {tab === 'scheduled' ? (
                          <Button className="px-2 py-1 text-xs" onClick={() => void act(d, () => api.unschedule(d.id), '已取消定时')}>
                            取消定时
                          </Button>
                        ) : null}
                        {tab === 'pending_review' || tab === 'editing' ? (
                          <Button variant="ghost" className="px-2 py-1 text-xs" onClick={() => void act(d, () => api.discard(d.id), '草稿已丢弃')}>
                            丢弃
                          </Button>
                        ) : null}
                        {tab === 'discarded' ? (
                          <Button className="px-2 py-1 text-xs" onClick={() => void act(d, () => api.reopen(d.id), '草稿已恢复')}>
                            恢复
                          </Button>
                        ) : null}
                        {tab === 'sent' || tab === 'discarded' ? (
                          <IconButton label="删除" onClick={() => void act(d, () => api.deleteDraft(d.id), '已删除')}>
                            <Icon name="trash" />
                          </IconButton>
                        ) : null}
                      </div>
                    </div>
                  </li>
                ))}
              </ul>
            )}
          </LoadState>
        </div>
      </div>
      {rewrite ? <RewriteDialog draft={rewrite} onClose={() => setRewrite(null)} onDone={refresh} /> : null}
      {clearing && (tab === 'sent' || tab === 'discarded') ? (
        <ConfirmDialog
          title={`清空${LABELS[tab]}`}
          message={`将永久删除“${LABELS[tab]}”中的 ${drafts?.length ?? 0} 封草稿记录及其附件，无法撤销。`}
          confirmLabel="清空"
          danger
          onConfirm={async () => {
            const r = await api.clearDrafts(tab);
            toast(`已删除 ${r.deleted} 封`, 'success');
            refresh();
          }}
          onClose={() => setClearing(false)}
        />
      ) : null}
    </div>
  );
}

function RewriteDialog({ draft, onClose, onDone }: { draft: Draft; onClose: () => void; onDone: () => void }) {
  const [text, setText] = useState(draft.instruction ?? '');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  return (
    <Modal
      title="让 AI 重写回复"
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>取消</Button>
          <Button
            variant="primary"
            busy={busy}
            onClick={async () => {
              setBusy(true);
              const r = await attempt(() => api.regenerate(draft.id, text.trim()), { message: setError });
              setBusy(false);
              if (r) {
                onDone();
                onClose();
              }
            }}
          >
            重写
          </Button>
        </>
      }
    >
      <label htmlFor="rewrite-instruction" className="mb-1 block text-sm font-medium text-gray-700">
        要求（可选）
      </label>
      <textarea
        id="rewrite-instruction"
        rows={3}
        value={text}
        onChange={(e) => setText(e.target.value)}
        placeholder="例如：语气更正式，并说明周五前给出答复"
        className="block w-full rounded-md border border-gray-300 p-2 text-sm"
      />
      {error ? (
        <p role="alert" className="mt-2 text-sm text-red-600">
          {error}
        </p>
      ) : null}
    </Modal>
  );
}
