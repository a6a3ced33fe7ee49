// Dates, sizes and addresses as the interface shows them.
import type { EmailSummary } from '../api/types';
import { parseAddresses } from './addresses';

/** Parses ISO 8601 and SQLite's "YYYY-MM-DD HH:MM:SS" (UTC); null when neither. */
export function parseDate(text: string | null | undefined): Date | null {
  if (!text) return null;
  const t = text.trim();
  const sqlite = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(t);
  const d = sqlite ? new Date(`${t.replace(' ', 'T')}Z`) : new Date(t);
  return Number.isNaN(d.getTime()) ? null : d;
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

const pad = (n: number) => String(n).padStart(2, '0');

/** Compact date of a list row: time today, "昨天", weekday this week, month/day this year, else full date. */
export function formatListDate(text: string | null, now: Date = new Date()): string {
  const d = parseDate(text);
  if (!d) return '';
  if (sameDay(d, now)) return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(d, yesterday)) return '昨天';
  const weekAgo = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 6);
  if (d >= weekAgo && d <= now) return ['周日', '周一', '周二', '周三', '周四', '周五', '周六'][d.getDay()];
  if (d.getFullYear() === now.getFullYear()) return `${d.getMonth() + 1}月${d.getDate()}日`;
  return `${d.getFullYear()}/${d.getMonth() + 1}/${d.getDate()}`;
}

export function formatFullDate(text: string | null): string {
  const d = parseDate(text);
  if (!d) return text ?? '';
  const week = ['日', '一', '二', '三', '四', '五', '六'][d.getDay()];
  return `${d.getFullYear()}年${d.getMonth() + 1}月${d.getDate()}日 周${week} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** "刚刚", "5 分钟前", "3 小时前", else the date. */
export function formatRelative(text: string | null, now: Date = new Date()): string {
  const d = parseDate(text);
  if (!d) return text ?? '';
  const s = Math.round((now.getTime() - d.getTime()) / 1000);
  if (s < 60) return '刚刚';
  if (s < 3600) return `${Math.floor(s / 60)} 分钟前`;
  if (s < 86400 && sameDay(d, now)) return `${Math.floor(s / 3600)} 小时前`;
  return formatListDate(text, now);
}

export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(bytes < 10 * 1024 ? 1 : 0)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

export function senderLabel(name: string, email: string): string {
  return name.trim() || email.trim() || '（无发件人）';
}

const NAMED_AT_MOST = 3;

/** Whom a message went (or goes) to, for the rows of sent mail and drafts:
 * "给 李娜、Bob", past three "给 李娜、Bob、Cy 等 5 人". Each recipient is
 * "Name <address>" or a bare address; shown by name, else by address. */
export function recipientsLabel(recipients: readonly string[]): string {
  const people = parseAddresses(recipients.join(', '));
  if (!people.length) return '（无收件人）';
  const shown = people.slice(0, NAMED_AT_MOST).map((a) => a.name || a.email);
  return `给 ${shown.join('、')}${people.length > NAMED_AT_MOST ? ` 等 ${people.length} 人` : ''}`;
}

/** The person a list row names: the recipients for mail the user sent or is
 * writing (when the service listed them), else the sender. */
export function rowPerson(item: Pick<EmailSummary, 'sender_name' | 'sender_email' | 'recipients'>, outgoing: boolean): string {
  if (outgoing && item.recipients) return recipientsLabel(item.recipients);
  return senderLabel(item.sender_name, item.sender_email);
}

/** One or two characters for an avatar. */
export function initials(name: string, email: string): string {
  const base = (name.trim() || email.trim() || '?').replace(/^["'<]+/, '');
  const first = Array.from(base)[0] ?? '?';
  return /[a-z]/i.test(first) ? first.toUpperCase() : first;
}

export function domainOf(email: string): string {
  const at = email.lastIndexOf('@');
  return (at >= 0 ? email.slice(at + 1) : email).trim().toLowerCase();
}

const NAMED_ENTITIES: Record<string, string> = {
  nbsp: ' ',
  amp: '&',
  lt: '<',
  gt: '>',
  quot: '"',
  apos: "'",
  hellip: '…',
  mdash: '—',
  ndash: '–',
  middot: '·',
  copy: '©',
  reg: '®',
  laquo: '«',
  raquo: '»',
  lsquo: '‘',
  rsquo: '’',
  ldquo: '“',
  rdquo: '”',
  zwnj: '',
  zwj: '',
};

/**
 * A list snippet as plain text: character references left in it by mail that
 * wrote them into its text part ("&nbsp;", "&#8203;") are decoded, invisible
 * spacing characters dropped and runs of white space folded. Unknown names
 * stay as they are. The result is only ever rendered as a text node.
 */
export function plainSnippet(text: string): string {
  return text
    .replace(/&(#x[0-9a-f]{1,6}|#\d{1,7}|[a-z]{2,8});/gi, (whole, ref: string) => {
      if (ref[0] !== '#') return NAMED_ENTITIES[ref.toLowerCase()] ?? whole;
      const code = ref[1] === 'x' || ref[1] === 'X' ? Number.parseInt(ref.slice(2), 16) : Number.parseInt(ref.slice(1), 10);
      if (!Number.isFinite(code) || code <= 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return whole;
      return String.fromCodePoint(code);
    })
    .replace(/[\u200b-\u200d\u2060\ufeff\u00ad]/g, '')
    .replace(/\s+/g, ' ')
    .trim();
}
