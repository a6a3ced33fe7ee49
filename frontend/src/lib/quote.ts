// What a reply or forward starts with: recipients, subject and the quote of
// the original, in the same shape the service builds for its own reply and
// forward drafts, so drafts look alike wherever they were started.
import type { EmailDetail } from '../api/types';
import { parseAddresses, joinAddresses, type Address } from './addresses';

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

/** The quote block put below the user's text. */
export function quoteBlock(kind: 'reply' | 'forward', m: Quoted): string {
  const name = m.sender_name.trim();
  const email = m.sender_email.trim();
  const sender = name && email ? `${name} <${email}>` : name || email;
  const head = [
    kind === 'forward' ? '-------- 转发邮件 --------' : '-------- 原始邮件 --------',
    `发件人: ${sender}`,
    `日期: ${m.date ?? ''}`,
    `主题: ${m.subject || '（无主题）'}`,
  ];
  const text = Array.from(m.body_text ?? '').slice(0, QUOTE_CHARS).join('');
  const quoted = text ? escapeHtml(text).replace(/\n/g, '<br>') : '<br>';
  return `<p><br></p><blockquote><p><b>${head.map(escapeHtml).join('<br>')}</b></p><p>${quoted}</p></blockquote>`;
}

/** To and Cc of an answer; reply-all copies the other recipients, never the user nor the sender twice. */
export function replyRecipients(kind: ReplyKind, m: Pick<EmailDetail, 'sender_name' | 'sender_email' | 'recipients' | 'cc'>, own: string): { to: string; cc: string } {
  if (kind === 'forward') return { to: '', cc: '' };
  const sender: Address = { name: m.sender_name.trim(), email: m.sender_email.trim() };
  const to = sender.email ? joinAddresses([sender]) : '';
  if (kind === 'reply') return { to, cc: '' };
  const skip = new Set([own.trim().toLowerCase(), sender.email.toLowerCase()]);
  const others = parseAddresses([...m.recipients, ...m.cc].join(',')).filter((a) => !skip.has(a.email.toLowerCase()));
  return { to, cc: joinAddresses(others) };
}
