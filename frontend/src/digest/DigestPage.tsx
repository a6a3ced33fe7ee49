// The daily digest: the day's counts, the seven-day trend and today's
// categories as charts, the AI brief when there is one, the messages that
// still need a reply and the important ones (each opens in the mail view),
// and "生成" for an AI brief now, with its progress while it runs. The chart
// library comes with this page's chunk only.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorMessage } from '../api/client';
import { digestApi, type Digest, type DigestOverview, type DigestPageAnswer } from '../api/digest';
import { BarChart } from '../charts/BarChart';
import { Icon, Spinner } from '../components/Icon';
import { LoadState } from '../components/LoadState';
import { Button, IconButton, useToast } from '../components/ui';
import { useAttempt } from '../hooks/useAttempt';
import { formatListDate } from '../lib/format';
import { useApp } from '../state';
import { BriefView } from './BriefView';
import { briefRun, categorySeries, generatedText, trendSeries } from './digestView';
import { useEscapeToClose } from '../hooks/useEscapeToClose';

const POLL_MS = 1500;

type Progress = { since: number; steps: number | null };

export default function DigestPage({ onClose, onOpenEmail }: { onClose: () => void; onOpenEmail: (id: number) => void }) {
  const toast = useToast();
  const { run } = useAttempt();
  const [page, setPage] = useState<DigestPageAnswer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<Progress | null>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const load = useCallback(async () => {
    try {
      const p = await digestApi.digest();
      if (!alive.current) return null;
      setPage(p);
      setError(null);
      return p;
    } catch (err) {
      if (alive.current) setError(errorMessage(err));
      return null;
    }
  }, []);

  useEffect(() => {
    void load().then((p) => {
      if (p?.brief_running) setProgress({ since: Date.now(), steps: null });
    });
  }, [load]);

  // While a brief runs: poll the page for its end and the agent runs for its steps.
  const runSince = progress?.since;
  useEffect(() => {
    if (runSince === undefined) return;
    let stopped = false;
    const tick = async () => {
      if (stopped) return;
      const runs = await digestApi.agentRuns().catch(() => null);
      const r = runs ? briefRun(runs.runs, runSince) : undefined;
      if (!stopped && r) setProgress((p) => (p && p.steps !== r.steps ? { ...p, steps: r.steps } : p));
      const p = await load();
      if (stopped) return;
      if (p && !p.brief_running) {
        setProgress(null);
        toast(p.digest?.agent_brief ? 'AI 摘要已生成' : '摘要已更新', 'success');
        return;
      }
      timer = setTimeout(() => void tick(), POLL_MS);
    };
    let timer = setTimeout(() => void tick(), POLL_MS);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
    // Restart only when a new run begins, not on every step count.
  }, [runSince, load, toast]);

  useEscapeToClose(onClose);

  const generate = async () => {
    const since = Date.now();
    const r = await run(() => digestApi.generateDigest().catch((err) => {
      // Already running (another window, the scheduler): follow that run.
      if (err?.status === 409) return { started: true as const };
      throw err;
    }));
    if (r) setProgress({ since, steps: null });
  };

  const dismiss = async (id: number) => {
    if (await run(() => digestApi.dismissImportant(id))) {
      toast('已从重要邮件中移除', 'success');
      void load();
    }
  };

  const d = page?.digest ?? null;
  return (
    <div className="fixed inset-0 z-30 flex flex-col bg-white" role="region" aria-label="每日摘要" data-testid="digest-page">
      <div className="flex items-center gap-3 border-b border-gray-100 px-6 py-3">
        <h1 className="text-lg font-semibold text-gray-900">每日摘要</h1>
        {d ? <span className="text-sm text-gray-500">{d.date}</span> : null}
        {generatedText(page?.generated_at) ? (
          <span className="text-xs text-gray-400" data-testid="digest-generated">
            {generatedText(page?.generated_at)}
          </span>
        ) : null}
        <div className="ml-auto flex items-center gap-2">
          <Button variant="primary" busy={!!progress} onClick={() => void generate()}>
            <Icon name="sparkles" /> 生成
          </Button>
          <IconButton label="关闭" onClick={onClose}>
            <Icon name="x" className="h-5 w-5" />
          </IconButton>
        </div>
      </div>
      {progress ? (
        <div className="flex items-center gap-2 border-b border-indigo-100 bg-indigo-50 px-6 py-2 text-sm text-indigo-900" role="status" data-testid="digest-progress">
          <Spinner className="h-4 w-4" />
          AI 正在生成摘要{progress.steps ? `，已执行 ${progress.steps} 步` : ''}…完成后本页自动更新。
        </div>
      ) : null}
      <div className="scroll-thin min-h-0 flex-1 overflow-y-auto px-6 py-5">
        <LoadState
          data={page}
          error={error}
          onRetry={() => void load()}
          empty={(p) =>
            p.digest ? null : (
              <div className="mx-auto mt-16 max-w-md text-center text-sm text-gray-500" data-testid="digest-empty">
                <Icon name="calendar" className="mx-auto mb-3 h-10 w-10 text-gray-300" />
                还没有摘要。每天到了设定的摘要时间会自动生成，也可以点「生成」立即生成一份。
              </div>
            )
          }
        >
          {({ digest, live }) => (digest ? <DigestBody d={digest} live={live} onOpen={onOpenEmail} onDismiss={(id) => void dismiss(id)} /> : null)}
        </LoadState>
      </div>
    </div>
  );
}

// The figures on top are the service's live counts (a digest stored before the
// first sync would show zeros); the lists and the brief are the stored digest's.
function DigestBody({ d, live, onOpen, onDismiss }: { d: Digest; live?: DigestOverview; onOpen: (id: number) => void; onDismiss: (id: number) => void }) {
  const o = live ?? d.overview;
  const { categories } = useApp();
  const trend = useMemo(() => trendSeries(d.trend), [d.trend]);
  const byCat = useMemo(() => categorySeries(d.by_category, categories), [d.by_category, categories]);
  const trendSets = useMemo(() => [{ label: '邮件数', values: trend.values, color: '#6366f1' }], [trend]);
  const catSets = useMemo(() => [{ label: '今日邮件', values: byCat.values, color: byCat.colors }], [byCat]);
  const stats: [string, number][] = [
    ['今日新邮件', o.new_today],
    ['未读', o.unread],
    ['待回复', o.need_reply],
    ['自动归档', o.auto_archived],
  ];
  return (
    <div className="mx-auto max-w-5xl space-y-6">
      <dl className="grid grid-cols-4 gap-3">
        {stats.map(([label, n]) => (
          <div key={label} className="rounded-lg border border-gray-200 px-4 py-3">
            <dt className="text-xs text-gray-500">{label}</dt>
            <dd className="mt-1 text-2xl font-semibold text-gray-900">{n}</dd>
          </div>
        ))}
      </dl>

      <div className="grid grid-cols-2 gap-6">
        <BarChart title="近 7 天邮件" labels={trend.labels} sets={trendSets} testId="digest-trend" />
        <BarChart title="今日分类" labels={byCat.labels} sets={catSets} horizontal testId="digest-categories" />
      </div>

      {d.agent_brief ? (
        <section className="rounded-lg border border-indigo-100 bg-indigo-50/40 p-4" aria-label="AI 摘要" data-testid="digest-brief">
          <h2 className="mb-2 flex items-center gap-1.5 text-sm font-semibold text-indigo-900">
            <Icon name="sparkles" className="h-4 w-4" /> AI 摘要
          </h2>
          <BriefView text={d.agent_brief} />
        </section>
      ) : null}

      <div className="grid grid-cols-2 gap-6">
        <section aria-label="待回复" data-testid="digest-need-reply">
          <h2 className="mb-2 text-sm font-semibold text-gray-900">
            待回复 <span className="font-normal text-gray-400">{d.overview.need_reply}</span>
          </h2>
          {d.need_reply.length ? (
            <ul className="divide-y divide-gray-100 rounded-lg border border-gray-200">
              {d.need_reply.map((m) => (
                <li key={m.email_id}>
                  <button type="button" className="block w-full px-3 py-2 text-left hover:bg-gray-50" onClick={() => onOpen(m.email_id)}>
                    <div className="flex items-center gap-2">
                      <span className="min-w-0 flex-1 truncate text-sm font-medium text-gray-900">{m.subject || '（无主题）'}</span>
                      {m.has_draft ? <span className="shrink-0 rounded bg-emerald-50 px-1.5 text-xs text-emerald-700">已有草稿</span> : null}
                      <span className="shrink-0 text-xs text-gray-400">{formatListDate(m.date)}</span>
                    </div>
                    <div className="truncate text-xs text-gray-500">
                      {m.sender}
                      {m.reason ? ` · ${m.reason}` : ''}
                    </div>
                  </button>
                </li>
              ))}
            </ul>
          ) : (
            <p className="text-sm text-gray-500">没有需要回复的邮件。</p>
          )}
        </section>

        <section aria-label="重要邮件" data-testid="digest-important">
          <h2 className="mb-2 text-sm font-semibold text-gray-900">重要邮件</h2>
          {d.important.length ? (
            <ul className="divide-y divide-gray-100 rounded-lg border border-gray-200">
              {d.important.map((m) => (
                <li key={m.email_id} className="flex items-center">
                  <button type="button" className="block min-w-0 flex-1 px-3 py-2 text-left hover:bg-gray-50" onClick={() => onOpen(m.email_id)}>
                    <div className="flex items-center gap-2">
                      <span className={`shrink-0 rounded px-1.5 text-xs font-medium ${m.importance === 'critical' ? 'bg-red-50 text-red-600' : 'bg-amber-50 text-amber-700'}`}>
                        {m.importance === 'critical' ? '紧急' : '重要'}
                      </span>
                      <span className="min-w-0 flex-1 truncate text-sm font-medium text-gray-900">{m.subject || '（无主题）'}</span>
                      <span className="shrink-0 text-xs text-gray-400">{formatListDate(m.date)}</span>
                    </div>
                    <div className="truncate text-xs text-gray-500">
                      {m.sender}
                      {m.reason ? ` · ${m.reason}` : ''}
                    </div>
                  </button>
                  <IconButton label={`从重要邮件移除「${m.subject}」`} className="mr-2" onClick={() => onDismiss(m.email_id)}>
                    <Icon name="x" className="h-3.5 w-3.5" />
                  </IconButton>
                </li>
              ))}
            </ul>
          ) : (
            <p className="text-sm text-gray-500">今天没有重要邮件。</p>
          )}
        </section>
      </div>

      {d.by_account.length ? (
        <section aria-label="各账号">
          <h2 className="mb-2 text-sm font-semibold text-gray-900">各账号</h2>
          <table className="w-full text-sm">
            <thead className="text-left text-xs text-gray-500">
              <tr>
                <th className="py-1 font-normal">账号</th>
                <th className="py-1 font-normal">今日</th>
                <th className="py-1 font-normal">未读</th>
              </tr>
            </thead>
            <tbody>
              {d.by_account.map((a) => (
                <tr key={a.email} className="border-t border-gray-100">
                  <td className="py-1.5">
                    <span className="mr-2 inline-block h-2.5 w-2.5 rounded-full" style={{ backgroundColor: a.color }} />
                    {a.email}
                  </td>
                  <td className="py-1.5">{a.count}</td>
                  <td className="py-1.5">{a.unread}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </section>
      ) : null}
    </div>
  );
}
