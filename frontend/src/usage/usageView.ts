// The usage charts' series: days oldest first (the service sends the newest
// first) and task types under their names in the interface.
import type { UsageStats } from '../api/assistant';

const TASK_LABELS: Record<string, string> = {
  classify: '邮件分类',
  draft: '回复草稿',
  chat: '问答',
  write: '写作助手',
  send_review: '发送前检查',
  agent: 'AI 总管家',
};

export function taskLabel(task: string): string {
  return TASK_LABELS[task] ?? task;
}

export function daySeries(byDay: UsageStats['by_day']) {
  const days = [...byDay].sort((a, b) => a.day.localeCompare(b.day));
  return { labels: days.map((d) => d.day.slice(5)), calls: days.map((d) => d.calls), tokens: days.map((d) => d.tokens) };
}

export function taskSeries(byTask: UsageStats['by_task']) {
  const tasks = [...byTask].sort((a, b) => b.tokens - a.tokens || b.calls - a.calls);
  return { labels: tasks.map((t) => taskLabel(t.task_type)), calls: tasks.map((t) => t.calls), tokens: tasks.map((t) => t.tokens) };
}
