// The agent's runs, newest first, each with 详情: its model calls step by step
// with their tokens, and what it waits for when it stopped halfway.
import { useEffect, useState } from 'react';
import { actionsApi, type AgentRun, type RunDetail } from '../api/actions';
import { errorMessage } from '../api/client';
import { LoadState } from '../components/LoadState';
import { Button, Modal } from '../components/ui';
import { formatRelative } from '../lib/format';
import { runLabel, runTokens, toolLabel } from './actionView';

/** Database time stamps are UTC without a zone. */
const utc = (s: string) => `${s.replace(' ', 'T')}Z`;

export function RunHistory() {
  const [runs, setRuns] = useState<AgentRun[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<number | null>(null);
  useEffect(() => {
    actionsApi.agentRuns(20).then(
      (r) => setRuns(r.runs),
      (err) => setError(errorMessage(err)),
    );
  }, []);

  return (
    <section aria-labelledby="runs-title" data-testid="run-history">
      <h3 id="runs-title" className="mb-2 text-sm font-semibold text-gray-900">
        运行记录
      </h3>
      <LoadState data={runs} error={error} empty={(runs) => (runs.length ? null : '暂无运行记录')}>
        {(runs) => (
          <ul className="divide-y divide-gray-100 rounded-lg border border-gray-200">
            {runs.map((r) => (
              <li key={r.id} className="flex items-center gap-3 px-3 py-2 text-sm" data-testid="run-row">
                <span className="font-medium text-gray-900">#{r.id}</span>
                <span className="min-w-0 flex-1 truncate text-gray-600">{runLabel(r)}</span>
                <span className="shrink-0 text-xs text-gray-400">{r.steps} 步</span>
                <span className="shrink-0 text-xs text-gray-400" title={r.created_at}>
                  {formatRelative(utc(r.created_at))}
                </span>
                <Button onClick={() => setOpen(r.id)}>详情</Button>
              </li>
            ))}
          </ul>
        )}
      </LoadState>
      {open !== null ? <RunDetailDialog id={open} onClose={() => setOpen(null)} /> : null}
    </section>
  );
}

function RunDetailDialog({ id, onClose }: { id: number; onClose: () => void }) {
  const [detail, setDetail] = useState<RunDetail | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    actionsApi.runDetail(id).then(setDetail, (err) => setError(errorMessage(err)));
  }, [id]);
  const tokens = detail ? runTokens(detail.steps) : null;
  return (
    <Modal title={`运行 #${id} 详情`} onClose={onClose} width="max-w-2xl">
      <LoadState data={detail && tokens ? { detail, tokens } : null} error={error}>
        {({ detail, tokens }) => (
          <div className="space-y-3 text-sm" data-testid="run-detail">
            <p className="text-gray-700">{runLabel(detail.run)}</p>
            <p className="text-gray-700" data-testid="run-tokens">
              共 {detail.steps.length} 次模型调用，输入 {tokens.prompt} / 输出 {tokens.completion}，合计 {tokens.total} tokens
            </p>
            {detail.pending?.tool ? <p className="text-amber-700">等待：{toolLabel(detail.pending.tool)}</p> : null}
            {detail.steps.length ? (
              <table className="w-full text-left text-xs">
                <thead className="text-gray-500">
                  <tr>
                    <th className="py-1">步骤</th>
                    <th>模型</th>
                    <th className="text-right">输入</th>
                    <th className="text-right">输出</th>
                    <th className="text-right">结果</th>
                  </tr>
                </thead>
                <tbody className="divide-y divide-gray-100">
                  {detail.steps.map((s, i) => (
                    <tr key={i} data-testid="run-step">
                      <td className="py-1">{String(s.step)}</td>
                      <td>{s.model}</td>
                      <td className="text-right">{s.prompt_tokens}</td>
                      <td className="text-right">{s.completion_tokens}</td>
                      <td className={`text-right ${s.ok ? 'text-emerald-700' : 'text-red-600'}`}>{s.ok ? '成功' : '失败'}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            ) : (
              <p className="text-gray-500">这次运行没有记录模型调用</p>
            )}
          </div>
        )}
      </LoadState>
    </Modal>
  );
}
