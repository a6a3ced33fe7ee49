// A side column for questions about the messages the user picked (up to five
// are read by the service), beside the message rather than over it. Answers stream in and are shown as escaped
// Markdown; closing the panel stops an answer still coming.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { Icon, Spinner } from '../components/Icon';
import { Button, IconButton } from '../components/ui';
import { agentApi } from '../api/agent';
import { ContextChat } from './contextChat';
import { Markdown } from './Markdown';

export const CONTEXT_MAX = 5;

/** Days of mail the whole-mailbox questions look at. */
export const MAILBOX_DAYS = 30;

/**
 * Questions about the messages picked, or (`mailbox`) about the whole mailbox:
 * the service then sends an overview of the last MAILBOX_DAYS days instead.
 */
export default function ContextChatPanel({
  emailIds,
  subjects,
  onClose,
  mailbox = false,
}: {
  emailIds: number[];
  subjects: string[];
  onClose: () => void;
  mailbox?: boolean;
}) {
  const [chat] = useState(() =>
    mailbox
      ? new ContextChat([], (body, signal) => agentApi.managerChatStream({ question: body.question, history: body.history, days: MAILBOX_DAYS }, signal))
      : new ContextChat(emailIds.slice(0, CONTEXT_MAX)),
  );
  const title = mailbox ? '全局问答' : '就所选邮件提问';
  const st = useSyncExternalStore(chat.subscribe, chat.getState);
  const [q, setQ] = useState('');
  const [folded, setFolded] = useState(false);
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => () => chat.stop(), [chat]);
  // A block body: newer browsers make scrollIntoView answer a promise, which
  // React would take for the effect's clean-up.
  useEffect(() => {
    end.current?.scrollIntoView({ block: 'end' });
  }, [st.turns]);

  const send = () => {
    if (!q.trim() || st.streaming) return;
    void chat.ask(q);
    setQ('');
  };

  // Folded to a narrow strip, the panel gives the message its whole width back
  // and keeps the conversation (an answer still coming goes on).
  if (folded) {
    return (
      <aside role="complementary" aria-label={title} className="flex h-full w-10 shrink-0 flex-col items-center gap-2 border-l border-gray-200 bg-white py-2" data-testid="context-chat" data-folded="true">
        <IconButton label="展开提问面板" onClick={() => setFolded(false)}>
          <Icon name="sparkles" className="h-4 w-4 text-indigo-600" />
        </IconButton>
        {st.streaming ? <Spinner className="h-3.5 w-3.5 text-gray-400" /> : null}
        <IconButton label="关闭提问面板" onClick={onClose}>
          <Icon name="x" />
        </IconButton>
      </aside>
    );
  }

  return (
    <aside role="complementary" aria-label={title} className="flex h-full w-80 shrink-0 flex-col border-l border-gray-200 bg-white" data-testid="context-chat">
      <header className="flex items-center gap-2 border-b border-gray-100 px-4 py-2">
        <Icon name="sparkles" className="h-4 w-4 text-indigo-600" />
        <h2 className="text-sm font-semibold text-gray-900">{title}</h2>
        <IconButton label="收起提问面板" className="ml-auto" onClick={() => setFolded(true)}>
          <Icon name="chevronRight" />
        </IconButton>
        <IconButton label="关闭提问面板" onClick={onClose}>
          <Icon name="x" />
        </IconButton>
      </header>
      <div className="border-b border-gray-100 px-4 py-2 text-xs text-gray-500">
        {mailbox ? (
          <p>上下文：全部账号最近 {MAILBOX_DAYS} 天的邮件概况（最多 150 封）</p>
        ) : (
          <p className="truncate" title={subjects.join('\n')}>
            上下文：{subjects.slice(0, CONTEXT_MAX).map((s) => s || '（无主题）').join('、')}
          </p>
        )}
        {!mailbox && emailIds.length > CONTEXT_MAX ? <p className="text-amber-700">只会参考前 {CONTEXT_MAX} 封邮件</p> : null}
      </div>
      <div className="min-h-0 flex-1 space-y-3 overflow-y-auto px-4 py-3 text-sm" role="log" aria-live="polite">
        {st.turns.map((t, i) =>
          t.role === 'user' ? (
            <div key={i} className="ml-8 whitespace-pre-wrap break-words rounded-xl bg-indigo-600 px-3 py-2 text-white">
              {t.content}
            </div>
          ) : (
            <div key={i} className="space-y-1 text-gray-800" data-testid="context-answer" aria-busy={t.live || undefined}>
              {t.content ? <Markdown text={t.content} /> : null}
              {t.live && !t.content ? (
                <p className="flex items-center gap-2 text-gray-500">
                  <Spinner className="h-3.5 w-3.5" /> 正在思考…
                </p>
              ) : null}
              {t.error ? (
                <p role="alert" className="rounded-md bg-red-50 px-2 py-1 text-red-700">
                  {t.error}
                </p>
              ) : null}
              {t.stopped ? <p className="text-xs text-gray-400">已停止</p> : null}
            </div>
          ),
        )}
        <div ref={end} />
      </div>
      <form
        className="flex items-end gap-2 border-t border-gray-100 p-3"
        onSubmit={(e) => {
          e.preventDefault();
          send();
        }}
      >
        <textarea
          value={q}
          onChange={(e) => setQ(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              send();
            }
          }}
          rows={2}
          aria-label={mailbox ? '关于整个邮箱的问题' : '关于这些邮件的问题'}
          placeholder={mailbox ? '例如：这周有哪些要紧的事？' : '例如：总结要点、我需要做什么？'}
          className="min-w-0 flex-1 resize-none rounded-lg border border-gray-300 px-3 py-2 text-sm focus:border-indigo-500 focus:outline-none focus:ring-1 focus:ring-indigo-500"
        />
        {st.streaming ? (
          <Button onClick={() => chat.stop()}>停止</Button>
        ) : (
          <Button type="submit" variant="primary" disabled={!q.trim()}>
            提问
          </Button>
        )}
      </form>
    </aside>
  );
}
