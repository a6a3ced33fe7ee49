// The assistant's long-term memories (what the user asked it to remember,
// each with the user's own words as evidence) and its rule proposals (block a
// sender the user keeps tidying away by hand), each decided here.
import { useCallback, useEffect, useState } from 'react';
import { orRefusal } from '../api/actions';
import { assistantApi, type Memory, type Proposal } from '../api/assistant';
import { errorMessage } from '../api/client';
import { Icon } from '../components/Icon';
import { LoadState } from '../components/LoadState';
import { Button, ConfirmDialog, IconButton, useToast } from '../components/ui';
import { useAttempt } from '../hooks/useAttempt';
import { formatRelative } from '../lib/format';

const utc = (s: string) => `${s.replace(' ', 'T')}Z`;

/** Loads a list once and on demand; `error` when the service refused. */
function useList<T>(fetch: () => Promise<T[]>) {
  const [items, setItems] = useState<T[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(async () => {
    try {
      setItems(await fetch());
      setError(null);
    } catch (err) {
      setError(errorMessage(err));
    }
  }, [fetch]);
  useEffect(() => {
    void load();
  }, [load]);
  return { items, error, load };
}

const fetchMemories = async () => (await assistantApi.memories()).memories;
const fetchProposals = async () => (await assistantApi.proposals()).proposals;

export function Memories() {
  const toast = useToast();
  const { items, error, load } = useList<Memory>(fetchMemories);
  const [removing, setRemoving] = useState<Memory | null>(null);
  return (
    <section aria-labelledby="memory-title" data-testid="ai-memory">
      <h3 id="memory-title" className="text-sm font-semibold text-gray-900">
        AI 记忆
      </h3>
      <p className="mb-2 text-xs text-gray-500">你在对话中让 AI 记住的长期偏好，在以后的每次对话中生效。只来自你本人的消息，不会从邮件内容中学习。</p>
      <LoadState data={items} error={error} onRetry={() => void load()} empty={(items) => (items.length ? null : '暂无记忆')}>
        {(items) => (
          <ul className="divide-y divide-gray-100 rounded-lg border border-gray-200">
            {items.map((m) => (
              <li key={m.id} className="flex items-start gap-3 px-3 py-2" data-testid="memory-row">
                <div className="min-w-0 flex-1">
                  <div className="text-sm text-gray-900">{m.content}</div>
                  {m.evidence ? <div className="truncate text-xs text-gray-500">你的原话：「{m.evidence}」</div> : null}
                  <div className="text-xs text-gray-400">更新于 {formatRelative(utc(m.updated_at))}</div>
                </div>
                <IconButton label={`删除记忆：${m.content}`} onClick={() => setRemoving(m)}>
                  <Icon name="trash" className="h-4 w-4" />
                </IconButton>
              </li>
            ))}
          </ul>
        )}
      </LoadState>
      {removing ? (
        <ConfirmDialog
          title="删除记忆"
          danger
          confirmLabel="删除"
          message={<>AI 将不再记得「{removing.content}」。</>}
          onClose={() => setRemoving(null)}
          onConfirm={async () => {
            await orRefusal(assistantApi.deleteMemory(removing.id));
            toast('已删除记忆', 'success');
            void load();
          }}
        />
      ) : null}
    </section>
  );
}

const PROPOSAL_STATUS: Record<string, string> = { pending: '待处理', approved: '已采纳', rejected: '已忽略' };

export function Proposals() {
  const toast = useToast();
  const { run } = useAttempt();
  const { items, error, load } = useList<Proposal>(fetchProposals);
  const [busy, setBusy] = useState<number | null>(null);
  const decide = async (p: Proposal, decision: 'approve' | 'reject') => {
    setBusy(p.id);
    const r = await run(() => orRefusal(assistantApi.decideProposal(p.id, decision)));
    setBusy(null);
    if (r) toast(decision === 'approve' ? `已将 ${p.pattern} 加入黑名单` : '已忽略该提议', 'success');
    void load();
  };
  return (
    <section aria-labelledby="proposals-title" data-testid="ai-proposals">
      <h3 id="proposals-title" className="text-sm font-semibold text-gray-900">
        规则提议
      </h3>
      <p className="mb-2 text-xs text-gray-500">你近 14 天反复手动归档或删除同一发件人的邮件时，AI 会提议把该发件人加入黑名单（新邮件直接归档）。忽略的提议不会再出现。</p>
      <LoadState data={items} error={error} onRetry={() => void load()} empty={(items) => (items.length ? null : '暂无提议')}>
        {(items) => (
          <ul className="divide-y divide-gray-100 rounded-lg border border-gray-200">
            {items.map((p) => (
              <li key={p.id} className="flex items-start gap-3 px-3 py-2" data-testid="proposal-row" data-status={p.status}>
                <div className="min-w-0 flex-1">
                  <div className="text-sm text-gray-900">
                    把 <b>{p.pattern}</b> 加入黑名单
                    <span className="ml-2 text-xs text-gray-500">近 14 天手动整理 {p.evidence_count} 次</span>
                  </div>
                  {p.sample_subjects ? <div className="truncate text-xs text-gray-500">例如：{p.sample_subjects}</div> : null}
                </div>
                {p.status === 'pending' ? (
                  <div className="flex shrink-0 gap-2">
                    <Button onClick={() => void decide(p, 'reject')} disabled={busy === p.id}>
                      忽略
                    </Button>
                    <Button variant="primary" busy={busy === p.id} onClick={() => void decide(p, 'approve')}>
                      采纳
                    </Button>
                  </div>
                ) : (
                  <span className="shrink-0 text-xs text-gray-500">{PROPOSAL_STATUS[p.status] ?? p.status}</span>
                )}
              </li>
            ))}
          </ul>
        )}
      </LoadState>
    </section>
  );
}
