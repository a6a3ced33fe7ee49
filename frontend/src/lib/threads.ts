// Conversations in the list and the reading pane: the row of a thread (who
// wrote, how many messages), the messages an action on that row applies to,
// and the quoted history a reply carries, folded behind "显示引用" since the
// messages it quotes are shown right above it.
import type { EmailSummary, Participant, ThreadDetail, ThreadSummary } from '../api/types';
import { rowPerson } from './format';
import { quoteLevel } from './quotes';

// Past this many people a row names the first and the last ones.
const NAMED_AT_MOST = 3;

/** "我, 李娜 (3)": who wrote, in the order they first did, and the count when more than one message. */
export function participantsLabel(participants: readonly Participant[], count: number): string {
  const seen = new Set<string>();
  const names: string[] = [];
  for (const p of participants) {
    const key = p.me ? '\u0000me' : (p.email.trim() || p.name.trim()).toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    names.push(p.me ? '我' : p.name.trim() || p.email.trim() || '（无发件人）');
  }
  if (!names.length) names.push('（无发件人）');
  const shown = names.length > NAMED_AT_MOST ? [names[0], '…', ...names.slice(-(NAMED_AT_MOST - 1))] : names;
  return `${shown.join(', ')}${count > 1 ? ` (${count})` : ''}`;
}

/** Who a list row names: a conversation's people and count ("我, 李娜 (3)");
 * in the sent and drafts folders whom the mail went to, with the count. */
export function rowPeople(item: EmailSummary, outgoing: boolean): string {
  const count = item.count ?? 1;
  if (count > 1 && item.participants && !outgoing) return participantsLabel(item.participants, count);
  return `${rowPerson(item, outgoing)}${count > 1 ? ` (${count})` : ''}`;
}

/**
 * A thread as a list row: the newest message of the view carrying the
 * thread's state, so a row reads as unread or starred when any of its
 * messages is, and marks laid over it (lib/listStore) show on the whole row.
 */
export function threadRow(t: ThreadSummary): EmailSummary {
  return { ...t, is_read: !t.unread, starred: t.starred, date: t.latest_date ?? t.date };
}

/** The row stands for more than one message of the view. */
export function isThreadRow(item: Pick<EmailSummary, 'view_ids'>): boolean {
  return (item.view_ids?.length ?? 0) > 1;
}

/**
 * The messages that actions on `rows` apply to: each thread row becomes the
 * messages of its view (with their own folder and flags, which the undo
 * needs: a mark is reversed only where it changed something, a move goes
 * back to each message's folder). A thread that cannot be read, or a
 * message its answer leaves out (the view is the trash), stands in with the
 * row's folder and state.
 */
export async function threadMembers(rows: EmailSummary[], fetchThread: (threadId: number) => Promise<ThreadDetail>): Promise<EmailSummary[]> {
  const parts = await Promise.all(
    rows.map(async (row) => {
      if (!isThreadRow(row) || row.thread_id === undefined) return [row];
      let known = new Map<number, EmailSummary>();
      try {
        known = new Map((await fetchThread(row.thread_id)).items.map((m) => [m.id, m]));
      } catch {
        // The row's own state stands in.
      }
      return row.view_ids!.map((id) => known.get(id) ?? { ...row, id, view_ids: undefined, count: undefined, participants: undefined });
    }),
  );
  const seen = new Set<number>();
  return parts.flat().filter((m) => !seen.has(m.id) && seen.add(m.id));
}

/**
 * The line above a conversation list while stored messages still wait to be
 * grouped (right after an upgrade, say): each shows as a row of its own
 * until then, so the list is read again until none is left. Null when
 * nothing waits or the list has a row per message anyway.
 */
export function groupingNotice(conversations: boolean, pending: number | undefined): string | null {
  if (!conversations || !pending || pending <= 0) return null;
  return `正在整理会话…（还剩 ${pending} 封）`;
}

/**
 * A conversation's row is known by its newest message, which changes when
 * mail arrives in it. Given the ids chosen or open before the list was read
 * again (with the conversation each one's row stood for) and the rows now
 * loaded, the new id of each chosen conversation whose row id changed.
 * Rows still present, and ids whose conversation is unknown or no longer
 * loaded, are left as they are.
 */
export function movedThreadRows(
  ids: Iterable<number>,
  threadOf: ReadonlyMap<number, number>,
  rows: readonly Pick<EmailSummary, 'id' | 'thread_id'>[],
): Map<number, number> {
  const present = new Set(rows.map((r) => r.id));
  const byThread = new Map<number, number>();
  for (const r of rows) if (r.thread_id !== undefined && !byThread.has(r.thread_id)) byThread.set(r.thread_id, r.id);
  const moved = new Map<number, number>();
  for (const id of ids) {
    if (present.has(id)) continue;
    const thread = threadOf.get(id);
    const now = thread === undefined ? undefined : byThread.get(thread);
    if (now !== undefined) moved.set(id, now);
  }
  return moved;
}

/** The account's own address wrote it. */
export function sentByMe(m: Pick<EmailSummary, 'sender_email' | 'account_email'>): boolean {
  return m.sender_email.trim().toLowerCase() === m.account_email.trim().toLowerCase();
}

/** The message the single 回复 below a conversation answers: the newest one someone else wrote, else the newest. */
export function replyTarget<T extends Pick<EmailSummary, 'sender_email' | 'account_email'>>(messages: readonly T[]): T | undefined {
  const others = messages.filter((m) => !sentByMe(m));
  return others[others.length - 1] ?? messages[messages.length - 1];
}

/** The line a reply puts above what it quotes: "…，李娜 写道：", "On … Ann wrote:". */
const INTRO = /(写道|wrote)\s*[:：]\s*$/i;

/**
 * A plain-text body split into the writer's text and the quoted history at
 * its end (the "> " lines and the line introducing them). Null when there is
 * none, or when nothing but the quote would be left to show; quotes between
 * the writer's own lines (answers written inline) stay in place.
 */
export function splitQuotedText(text: string): { own: string; quoted: string } | null {
  const lines = text.replace(/\r\n?/g, '\n').replace(/\s+$/, '').split('\n');
  let i = lines.length - 1;
  let firstQuoted = -1;
  for (; i >= 0; i--) {
    if (!lines[i].trim()) continue;
    if (quoteLevel(lines[i]).level === 0) break;
    firstQuoted = i;
  }
  if (firstQuoted < 0) return null;
  const start = i >= 0 && INTRO.test(lines[i]) ? i : firstQuoted;
  const own = lines.slice(0, start).join('\n').replace(/\s+$/, '');
  if (!own.trim()) return null;
  return { own, quoted: lines.slice(start).join('\n') };
}

function meaningful(n: Node): boolean {
  if (n.nodeType === 3) return !!n.textContent?.trim();
  if (n.nodeType !== 1) return false;
  const el = n as Element;
  return !!el.textContent?.trim() || !!el.querySelector('img, table, hr');
}

function textLength(n: Node): number {
  return (n.textContent ?? '').replace(/\s+/g, '').length;
}

/**
 * The quoted history at the end of an HTML body: its last block quote (looked
 * for inside the wrapping elements mail often puts around everything) and the
 * line introducing it. Empty when there is none, or when the quote is all the
 * body says. Only finds the nodes; the caller hides or shows them.
 */
export function quotedHistory(body: Element): Element[] {
  let box: Element = body;
  for (;;) {
    const kids = Array.from(box.childNodes).filter(meaningful);
    const last = kids[kids.length - 1];
    if (!last || last.nodeType !== 1) return [];
    const el = last as Element;
    if (el.tagName === 'BLOCKQUOTE') {
      const found: Element[] = [el];
      const before = kids[kids.length - 2];
      if (before && before.nodeType === 1 && INTRO.test((before.textContent ?? '').trim())) found.unshift(before as Element);
      const hidden = found.reduce((n, e) => n + textLength(e), 0);
      return textLength(body) > hidden ? found : [];
    }
    if (!el.querySelector('blockquote')) return [];
    box = el;
  }
}
