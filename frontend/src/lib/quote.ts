// What a reply or forward starts with: recipients, subject and the quote of
// the original.
import type { EmailDetail } from '../api/types';
import { parseAddresses, joinAddresses, type Address } from './addresses';
import { formatFullDate, parseDate } from './format';

export type ReplyKind = 'reply' | 'replyAll' | 'forward';

const QUOTE_CHARS = 2000;

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);
}

const REPLY_PREFIX = /^\s*(re|回复|答复)\s*[:：]/i;
const FORWARD_PREFIX = /^\s*(fw|fwd|转发)\s*[:：]/i;

export function replySubject(subject: string): string {
  const s = subject.trim();
  if (!s) return 'Re:';
  return REPLY_PREFIX.test(s) ? s : `Re: ${s}`;
}

export function forwardSubject(subject: string): string {
  const s = subject.trim();
  if (!s) return 'Fwd:';
  return FORWARD_PREFIX.test(s) ? s : `Fwd: ${s}`;
}

type Quoted = Pick<EmailDetail, 'sender_name' | 'sender_email' | 'date' | 'subject' | 'body_text'>;

/** The line above a reply's quote: "2026年12月18日 周五 05:40，李娜 写道：" in
 * local time; the address stands in for a missing name, and the date is left
 * out when the message has none that can be read. */
export function quoteIntro(m: Pick<Quoted, 'sender_name' | 'sender_email' | 'date'>): string {
  const who = m.sender_name.trim() || m.sender_email.trim() || '对方';
  const when = parseDate(m.date) ? formatFullDate(m.date) : '';
  return `${when ? `${when}，` : ''}${who} 写道：`;
}

/** The quote put below the user's text: a reply's quote is introduced by who
 * wrote it and when; a forward's carries the original's header lines. */
export function quoteBlock(kind: 'reply' | 'forward', m: Quoted): string {
  const text = Array.from(m.body_text ?? '').slice(0, QUOTE_CHARS).join('');
  const quoted = text ? escapeHtml(text).replace(/\n/g, '<br>') : '<br>';
  if (kind === 'reply') return `<p><br></p><p>${escapeHtml(quoteIntro(m))}</p><blockquote><p>${quoted}</p></blockquote>`;
  const name = m.sender_name.trim();
  const email = m.sender_email.trim();
  const sender = name && email && name !== email ? `${name} <${email}>` : name || email;
  const head = [
    '-------- 转发邮件 --------',
    `发件人: ${sender}`,
    `日期: ${parseDate(m.date) ? formatFullDate(m.date) : (m.date ?? '')}`,
    `主题: ${m.subject || '（无主题）'}`,
  ];
  return `<p><br></p><blockquote><p><b>${head.map(escapeHtml).join('<br>')}</b></p><p>${quoted}</p></blockquote>`;
}

/** To and Cc of an answer; reply-all copies the other recipients, never the user nor the sender twice. */
export function replyRecipients(kind: ReplyKind, m: Pick<EmailDetail, 'sender_name' | 'sender_email' | 'recipients' | 'cc'>, own: string): { to: string; cc: string } {
  if (kind === 'forward') return { to: '', cc: '' };
  const email = m.sender_email.trim();
  // A sender without a name is stored with the address as its name.
  const name = m.sender_name.trim().toLowerCase() === email.toLowerCase() ? '' : m.sender_name.trim();
  const sender: Address = { name, email };
  const to = sender.email ? joinAddresses([sender]) : '';
  if (kind === 'reply') return { to, cc: '' };
  const skip = new Set([own.trim().toLowerCase(), sender.email.toLowerCase()]);
  const others = parseAddresses([...m.recipients, ...m.cc].join(',')).filter((a) => !skip.has(a.email.toLowerCase()));
  return { to, cc: joinAddresses(others) };
}
