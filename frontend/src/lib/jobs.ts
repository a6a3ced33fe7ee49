// Follows a background job until it ends, reporting its progress on the way.
import type { Job } from '../api/types';

export async function followJob(
  id: number,
  getJob: (id: number) => Promise<Job>,
  onProgress: (job: Job) => void,
  opts: { intervalMs?: number; signal?: AbortSignal; sleep?: (ms: number) => Promise<void> } = {},
): Promise<Job> {
  const sleep = opts.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  for (;;) {
    if (opts.signal?.aborted) throw new DOMException('aborted', 'AbortError');
    const job = await getJob(id);
    onProgress(job);
    if (job.status !== 'running') return job;
    await sleep(opts.intervalMs ?? 600);
  }
}

const ACTION_LABELS: Record<string, string> = {
  archive: '归档',
  unarchive: '取消归档',
  trash: '删除',
  move: '移动',
  read: '标为已读',
  unread: '标为未读',
  star: '加星标',
  unstar: '取消星标',
  organize: 'AI 整理',
};

export function actionLabel(action: string): string {
  return ACTION_LABELS[action] ?? action;
}

/** The closing message of an "imap_batch" job, or of an "organize" job. */
export function batchSummary(job: Job, action: string): { text: string; ok: boolean } {
  if (action === 'organize') {
    if (job.status === 'failed') return { text: `AI 整理失败：${job.detail || '未知错误'}`, ok: false };
    if (job.result?.skipped_no_ai) return { text: 'AI 未开启或未配置，没有整理', ok: false };
    return { text: `AI 整理完成：已分类 ${Number(job.result?.classified ?? 0)} 封，归档 ${Number(job.result?.archived ?? 0)} 封`, ok: true };
  }
  if (job.status === 'failed') return { text: `${actionLabel(action)}失败：${job.detail || '未知错误'}`, ok: false };
  const updated = Number(job.result?.updated ?? 0);
  const failed = Number(job.result?.failed ?? 0);
  if (failed > 0) return { text: `${actionLabel(action)}完成 ${updated} 封，${failed} 封失败`, ok: false };
  return { text: `已${actionLabel(action)} ${updated} 封邮件`, ok: true };
}
