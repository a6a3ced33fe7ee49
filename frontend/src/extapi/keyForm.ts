// The key form's rules, apart from React: which scopes mean what, and the
// daily limit as typed (blank for unlimited).
export const SCOPE_TEXT: Record<string, { label: string; hint: string }> = {
  read: { label: '读取', hint: '查询邮件、草稿、摘要' },
  write: { label: '整理', hint: '标记、归档、移动、起草' },
  send: { label: '发送', hint: '发送邮件' },
  agent: { label: 'AI 总管家', hint: '向 AI 总管家提问并让它代办' },
};

export const DAILY_LIMIT_MAX = 100_000;

/** null = unlimited; a string = why the text is not a limit. */
export function parseDailyLimit(text: string): number | null | { error: string } {
  const t = text.trim();
  if (!t) return null;
  if (!/^\d+$/.test(t)) return { error: '每日上限需为整数，留空表示不限' };
  const n = Number(t);
  if (n > DAILY_LIMIT_MAX) return { error: `每日上限不能超过 ${DAILY_LIMIT_MAX}` };
  return n === 0 ? null : n;
}
