// AI usage: totals, then calls and tokens by day and by task as charts.
import { useEffect, useMemo, useState } from 'react';
import { assistantApi, type UsageStats } from '../api/assistant';
import { errorMessage } from '../api/client';
import { BarChart } from '../charts/BarChart';
import { LoadState } from '../components/LoadState';
import { daySeries, taskSeries } from './usageView';

export function UsageCharts() {
  const [stats, setStats] = useState<UsageStats | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    assistantApi.usage().then(setStats, (err) => setError(errorMessage(err)));
  }, []);
  const days = useMemo(() => (stats ? daySeries(stats.by_day) : null), [stats]);
  const tasks = useMemo(() => (stats ? taskSeries(stats.by_task) : null), [stats]);
  const daySets = useMemo(() => (days ? [{ label: 'Token', values: days.tokens, color: '#6366f1' }] : []), [days]);
  const taskSets = useMemo(() => (tasks ? [{ label: 'Token', values: tasks.tokens, color: '#10b981' }] : []), [tasks]);
  const callSets = useMemo(() => (tasks ? [{ label: '调用次数', values: tasks.calls, color: '#f59e0b' }] : []), [tasks]);

  return (
    <section aria-labelledby="usage-title" data-testid="ai-usage">
      <h3 id="usage-title" className="mb-2 text-sm font-semibold text-gray-900">
        用量
      </h3>
      <LoadState data={stats && days && tasks ? { stats, days, tasks } : null} error={error}>
        {({ stats, days, tasks }) => (
          <>
            <dl className="mb-4 grid grid-cols-4 gap-3">
              {(
                [
                  ['调用次数', stats.calls],
                  ['输入 Token', stats.prompt_tokens],
                  ['输出 Token', stats.completion_tokens],
                  ['失败', stats.failures],
                ] as const
              ).map(([label, n]) => (
                <div key={label} className="rounded-lg border border-gray-200 px-3 py-2">
                  <dt className="text-xs text-gray-500">{label}</dt>
                  <dd className="text-xl font-semibold text-gray-900">{n.toLocaleString('zh-CN')}</dd>
                </div>
              ))}
            </dl>
            {stats.calls === 0 ? (
              <p className="rounded-md bg-gray-50 px-3 py-4 text-center text-sm text-gray-500">还没有 AI 调用</p>
            ) : (
              <div className="grid grid-cols-2 gap-6">
                <BarChart title="每日 Token（最近 14 个有调用的日子，UTC）" labels={days.labels} sets={daySets} testId="usage-by-day" />
                <BarChart title="各任务 Token" labels={tasks.labels} sets={taskSets} horizontal testId="usage-by-task" />
                <BarChart title="各任务调用次数" labels={tasks.labels} sets={callSets} horizontal testId="usage-calls-by-task" />
              </div>
            )}
          </>
        )}
      </LoadState>
    </section>
  );
}
