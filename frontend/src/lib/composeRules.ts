// Small rules of the compose form: the attachment limit, checked before an
// upload starts so the user learns it before waiting, and the schedule time,
// picked and shown in the computer's local time (the service stores it as
// given and compares it with its own local clock).
import { formatSize } from './format';

/** What one message may carry: mail servers commonly refuse larger messages. */
export const MAX_ATTACH_BYTES = 50 * 1024 * 1024;

export const ATTACH_LIMIT_HINT = '附件合计不超过 50 MB（很多邮件服务器拒收更大的邮件）';

/** Why these files cannot be added, or null when they fit. */
export function attachLimitProblem(currentBytes: number, files: { size: number }[]): string | null {
  const adding = files.reduce((n, f) => n + f.size, 0);
  if (currentBytes + adding <= MAX_ATTACH_BYTES) return null;
  return `附件合计不能超过 50 MB：已有 ${formatSize(currentBytes)}，所选文件 ${formatSize(adding)}。请压缩文件，或改用网盘链接发送。`;
}

const pad = (n: number) => String(n).padStart(2, '0');

/** A local time as a datetime-local field shows it ("2025-03-04T09:30"). */
export function localInputValue(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** The proposed time: the next full hour at least 10 minutes away. */
export function defaultScheduleTime(now: Date): string {
  const d = new Date(now.getTime() + 10 * 60_000);
  d.setMinutes(0, 0, 0);
  d.setHours(d.getHours() + 1);
  return localInputValue(d);
}

/** The field's value as sent to the service, or a message when it cannot be. */
export function scheduleValue(input: string, now: Date): { sendAt: string } | { error: string } {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(input);
  if (!m) return { error: '请选择发送时间' };
  const when = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]);
  if (when.getTime() <= now.getTime()) return { error: '定时时间必须晚于当前时间' };
  return { sendAt: `${input}:00` };
}

/** A stored send time ("2025-03-04T09:30:00", local) as the user reads it. */
export function formatSendAt(sendAt: string | null): string {
  if (!sendAt) return '';
  const m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})/.exec(sendAt);
  if (!m) return sendAt;
  return `${+m[2]}月${+m[3]}日 ${m[4]}:${m[5]}${+m[1] !== new Date().getFullYear() ? `（${m[1]}年）` : ''}`;
}
