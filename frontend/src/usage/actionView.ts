// How one audit record reads in the action history: the tool's name, what it
// was asked to do, and its status, in the user's words rather than the
// service's keys.
import type { AgentAction } from '../api/actions';

const TOOL_LABELS: Record<string, string> = {
  mark_emails: '标记已读/未读',
  star_emails: '星标',
  archive_emails: '归档',
  move_emails: '移动邮件',
  trash_emails: '删除邮件',
  create_folder: '新建文件夹',
  rename_folder: '重命名文件夹',
  delete_folder: '删除文件夹',
  set_category: '设置分类',
  create_draft: '起草邮件',
  update_draft: '修改草稿',
  schedule_draft: '定时发送',
  discard_draft: '丢弃草稿',
  send_draft: '发送邮件',
  start_organize: 'AI 整理',
  upsert_contact: '保存联系人',
  delete_contact: '删除联系人',
  add_sender_list: '加入发件人名单',
  remove_sender_list: '移出发件人名单',
  delete_memory: '删除记忆',
  save_brief: '保存 AI 摘要',
  apply_signature: '添加签名',
  manage_contact_group: '管理联系组',
  trigger_sync: '立即收信',
  set_settings: '修改设置',
  remember: '记住偏好',
};

export const STATUS_LABELS: Record<string, string> = {
  pending: '待审批',
  approved: '已批准',
  executed: '已执行',
  failed: '失败',
  rejected: '已拒绝',
  expired: '已过期',
  undone: '已撤销',
};

export function toolLabel(tool: string): string {
  return TOOL_LABELS[tool] ?? tool;
}

/** A short line about the arguments: how many messages, which folder, which address… */
export function paramsSummary(a: AgentAction): string {
  const p = a.params ?? {};
  const parts: string[] = [];
  if (Array.isArray(p.ids)) parts.push(`${p.ids.length} 封邮件`);
  for (const key of ['folder', 'target', 'name', 'new_name', 'subject', 'to', 'pattern', 'email', 'key']) {
    const v = p[key];
    if (typeof v === 'string' && v.trim()) parts.push(v.trim().length > 40 ? `${v.trim().slice(0, 40)}…` : v.trim());
  }
  if (typeof p.read === 'boolean') parts.push(p.read ? '已读' : '未读');
  if (typeof p.star === 'boolean') parts.push(p.star ? '加星' : '去星');
  return parts.join(' · ');
}

/** Only an executed write that stored how to reverse it can be undone. */
export function canUndo(a: AgentAction): boolean {
  return a.status === 'executed' && a.undoable;
}

const RUN_STATUS: Record<string, string> = {
  running: '运行中',
  done: '已完成',
  failed: '失败',
  cancelled: '已取消',
  waiting_approval: '等待批准',
  waiting_input: '等待回答',
  paused_max_steps: '已暂停（步数上限）',
  paused_budget: '已暂停（时间上限）',
};

const RUN_ORIGIN: Record<string, string> = { ui: '助手', scheduler: '每日摘要', manual: '手动摘要', ext: '外部 API' };

/** How one agent run reads in the list: where it came from and how it ended. */
export function runLabel(run: { origin: string; status: string; mode: string }): string {
  const origin = RUN_ORIGIN[run.origin] ?? run.origin;
  const mode = run.mode === 'auto' ? '自动' : '审批';
  return `${origin} · ${mode} · ${RUN_STATUS[run.status] ?? run.status}`;
}

/** The tokens a run used, over all its model calls. */
export function runTokens(steps: { prompt_tokens: number; completion_tokens: number }[]): { prompt: number; completion: number; total: number } {
  const prompt = steps.reduce((n, s) => n + (s.prompt_tokens || 0), 0);
  const completion = steps.reduce((n, s) => n + (s.completion_tokens || 0), 0);
  return { prompt, completion, total: prompt + completion };
}
