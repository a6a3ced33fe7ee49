// The reading pane for a conversation: its messages oldest to newest, across
// folders (the user's own replies from Sent in place). Read messages fold to
// one line and open on a click; the newest, the unread ones and the one the
// user opened are open from the start. Each open message is shown as the pane
// shows a single one (MessageContent), with its quoted history folded, and
// has its own reply and forward; one 回复 below answers the latest message.
// The toolbar acts on the row in the list: for a conversation's row, on its
// messages in the list's view.
import { useEffect, useState } from 'react';
import { api, errorMessage, isAbort, type EmailDetail, type EmailSummary, type ThreadDetail } from '../api';
import { Icon, Spinner } from '../components/Icon';
import { Button, IconButton } from '../components/ui';
import { useAttempt } from '../hooks/useAttempt';
import { formatListDate, plainSnippet, senderLabel } from '../lib/format';
import type { KeyLike } from '../lib/keyboard';
import type { ReplyKind } from '../lib/quote';
import { replyTarget, sentByMe } from '../lib/threads';
import { useApp } from '../state';
import { MessageFileTools, PrintButton } from './MessageFileTools';
import { MessageContent, MessageTools, PaneWaiting, ReadingPane, useMessageDetail, type ReadingPaneProps } from './ReadingPane';

export interface ConversationPaneProps extends ReadingPaneProps {
  id: number;
  threadId: number;
  /** Questions to the AI about every message of the conversation. */
  onAskAll?: (items: EmailSummary[]) => void;
}

/** What is open when a conversation is first shown: the message opened, the newest one and every unread one. */
function initiallyOpen(items: EmailSummary[], opened: number): Set<number> {
  const open = new Set(items.filter((m) => !m.is_read).map((m) => m.id));
  open.add(opened);
  if (items.length) open.add(items[items.length - 1].id);
  return open;
}

export function ConversationPane(p: ConversationPaneProps) {
  const { aiReady } = useApp();
  const { run } = useAttempt();
  const [thread, setThread] = useState<ThreadDetail | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<{ threadId: number; opened: number; ids: Set<number> } | null>(null);
  const { threadId, id: openedId } = p;

  useEffect(() => {
    const ctl = new AbortController();
    setError(null);
    api.thread(threadId, ctl.signal).then(
      (t) => {
        setThread(t);
        // A refresh keeps what the user opened or closed (and opens the
        // message asked for, another of the same conversation, say); a new
        // conversation starts afresh.
        setOpen((o) =>
          o?.threadId !== t.thread_id
            ? { threadId: t.thread_id, opened: openedId, ids: initiallyOpen(t.items, openedId) }
            : o.opened === openedId
              ? o
              : { threadId: o.threadId, opened: openedId, ids: new Set([...o.ids, openedId]) },
        );
      },
      (err) => {
        if (!isAbort(err)) setError(errorMessage(err));
      },
    );
    return () => ctl.abort();
  }, [threadId, openedId, p.reloadKey]);

  if (!thread || thread.thread_id !== threadId) return <PaneWaiting error={error} />;
  // A conversation of one message is read as a single message; so is a
  // message the conversation leaves out (one in the trash or junk).
  if (thread.items.length <= 1 || !thread.items.some((m) => m.id === openedId)) return <ReadingPane {...p} />;

  const items = thread.items;
  const opened = open?.threadId === threadId ? open.ids : initiallyOpen(items, openedId);
  const toggle = (id: number) =>
    setOpen(() => {
      const ids = new Set(opened);
      if (ids.has(id)) ids.delete(id);
      else ids.add(id);
      return { threadId, opened: openedId, ids };
    });
  const state = p.summary ?? { is_read: items.every((m) => m.is_read), starred: items.some((m) => m.starred) };
  const target = replyTarget(items)!;
  // The full record of the message answered (its body is quoted).
  const answer = async (kind: ReplyKind | 'ai', m: EmailSummary) => {
    const d = await run(() => api.email(m.id, false));
    if (d) (kind === 'ai' ? p.onAiReply(d) : p.onAnswer(kind, d));
  };

  return (
    <article className="flex h-full min-w-0 flex-col bg-white" aria-label="会话内容" data-testid="reading-pane" data-thread={threadId} data-print-area>
      <div className="flex flex-wrap items-center gap-1 border-b border-gray-100 px-4 py-2" data-print-hide>
        <MessageTools state={state} inArchive={p.inArchive} onAction={p.onAction} onMove={p.onMove} onJunk={p.onJunk} />
        <Button variant="ghost" className="px-2 py-1" onClick={() => void answer('reply', target)}>
          <Icon name="reply" /> 回复
        </Button>
        {aiReady ? (
          <Button variant="ghost" className="px-2 py-1" onClick={() => void answer('ai', target)} title="AI 起草一封回复，放入待审草稿">
            <Icon name="sparkles" /> AI 回复
          </Button>
        ) : null}
        {aiReady && p.onAskAll ? (
          <Button variant="ghost" className="px-2 py-1" onClick={() => p.onAskAll?.(items)} title="就这个会话向 AI 提问">
            <Icon name="info" /> 问 AI
          </Button>
        ) : null}
        <div className="flex-1" />
        <PrintButton />
      </div>
      <div className="scroll-thin min-h-0 flex-1 overflow-y-auto" data-testid="reading-scroll">
        <header className="px-6 pb-2 pt-5">
          <h1 className="text-xl font-semibold leading-snug text-gray-900" data-testid="reading-subject">
            {thread.subject || items[items.length - 1].subject || '（无主题）'}
          </h1>
          <p className="mt-1 text-xs text-gray-400">{items.length} 封邮件</p>
        </header>
        <ol className="mx-4 mb-4 divide-y divide-gray-100 rounded-lg border border-gray-200" aria-label="会话中的邮件">
          {items.map((m) => (
            <li key={m.id} data-testid="conversation-message" data-id={m.id} data-open={opened.has(m.id) ? 'true' : 'false'}>
              {opened.has(m.id) ? (
                <OpenMessage
                  item={m}
                  reloadKey={p.reloadKey}
                  onKey={p.onKey}
                  onLoaded={p.onLoaded}
                  onAnswer={p.onAnswer}
                  onOpenDraft={p.onOpenDraft}
                  onFold={() => toggle(m.id)}
                />
              ) : (
                <FoldedMessage item={m} onOpen={() => toggle(m.id)} />
              )}
            </li>
          ))}
        </ol>
        <div className="mx-4 mb-6 flex gap-2" data-print-hide>
          <Button variant="secondary" onClick={() => void answer('reply', target)} data-testid="conversation-reply">
            <Icon name="reply" /> 回复
          </Button>
        </div>
      </div>
    </article>
  );
}

/** A read message folded to one line: who, the start of the text, when. */
function FoldedMessage({ item, onOpen }: { item: EmailSummary; onOpen: () => void }) {
  const unread = !item.is_read;
  return (
    <button
      type="button"
      onClick={onOpen}
      aria-expanded={false}
      className="flex w-full items-center gap-3 px-3 py-2 text-left text-sm hover:bg-gray-50"
      title="展开这封邮件"
    >
      <span className={`w-36 shrink-0 truncate ${unread ? 'font-semibold text-gray-900' : 'text-gray-700'}`}>
        {sentByMe(item) ? '我' : senderLabel(item.sender_name, item.sender_email)}
      </span>
      <span className="min-w-0 flex-1 truncate text-gray-400">{plainSnippet(item.snippet)}</span>
      <span className="shrink-0 text-xs tabular-nums text-gray-400">{formatListDate(item.date)}</span>
    </button>
  );
}

function OpenMessage({
  item,
  reloadKey,
  onKey,
  onLoaded,
  onAnswer,
  onOpenDraft,
  onFold,
}: {
  item: EmailSummary;
  reloadKey: number;
  onKey: (e: KeyLike) => boolean;
  onLoaded?: (d: EmailDetail) => void;
  onAnswer: (kind: ReplyKind, d: EmailDetail) => void;
  onOpenDraft?: (draftId: number) => void;
  onFold: () => void;
}) {
  const msg = useMessageDetail(item.id, reloadKey, onLoaded);
  const d = msg.detail;
  return (
    <div className="relative">
      <div className="absolute right-2 top-2 z-10 flex items-center gap-0.5 bg-white/90" data-print-hide>
        {d ? (
          <>
            <IconButton label="回复" onClick={() => onAnswer('reply', d)}>
              <Icon name="reply" className="h-4 w-4" />
            </IconButton>
            <IconButton label="全部回复" onClick={() => onAnswer('replyAll', d)}>
              <Icon name="replyAll" className="h-4 w-4" />
            </IconButton>
            <IconButton label="转发" onClick={() => onAnswer('forward', d)}>
              <Icon name="forward" className="h-4 w-4" />
            </IconButton>
            <MessageFileTools id={d.id} subject={d.subject} size="h-4 w-4" />
          </>
        ) : null}
        <IconButton label="收起" onClick={onFold}>
          <Icon name="x" className="h-4 w-4" />
        </IconButton>
      </div>
      {d ? (
        <>
          {d.pending_draft_id && onOpenDraft ? (
            <button type="button" className="mx-6 mt-3 text-xs text-indigo-700 hover:underline" onClick={() => onOpenDraft(d.pending_draft_id as number)} data-testid="pending-draft">
              AI 已为这封邮件起草回复，打开草稿
            </button>
          ) : null}
          <MessageContent shown={d} foldHistory onKey={onKey} onShowImages={msg.showImages} onReload={msg.reload} />
        </>
      ) : (
        <div className="flex items-center gap-2 px-6 py-4 text-sm text-gray-500" role="status">
          {msg.error ? (
            <span role="alert" className="text-red-600">
              {msg.error}
            </span>
          ) : (
            <>
              <Spinner className="h-4 w-4" /> 正在打开邮件…
            </>
          )}
        </div>
      )}
    </div>
  );
}
