// A side panel for questions about the messages the user picked (up to five
// are read by the service). Answers stream in and are shown as escaped
// Markdown; closing the panel stops an answer still coming.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { Icon, Spinner } from '../components/Icon';
import { Button, IconButton } from '../components/ui';
import { ContextChat } from './contextChat';
import { Markdown } from './Markdown';

export const CONTEXT_MAX = 5;

export default function ContextChatPanel({ emailIds, subjects, onClose }: { emailIds: number[]; subjects: string[]; onClose: () => void }) {
  const [chat] = useState(() => new ContextChat(emailIds.slice(0, CONTEXT_MAX)));
  const st = useSyncExternalStore(chat.subscribe, chat.getState);
  const [q, setQ] = useState('');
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

  return (
    <aside role="complementary" aria-label="就所选邮件提问" className="fixed bottom-0 right-0 top-12 z-20 flex w-[26rem] max-w-full flex-col border-l border-gray-200 bg-white shadow-xl" data-testid="context-chat">
      <header className="flex items-center gap-2 border-b border-gray-100 px-4 py-2">
        <Icon name="sparkles" className="h-4 w-4 text-indigo-600" />
        <h2 className="text-sm font-semibold text-gray-900">就所选邮件提问</h2>
        <IconButton label="关闭提问面板" className="ml-auto" onClick={onClose}>
          <Icon name="x" />
        </IconButton>
      </header>
      <div className="border-b border-gray-100 px-4 py-2 text-xs text-gray-500">
        <p className="truncate" title={subjects.join('\n')}>
          上下文：{subjects.slice(0, CONTEXT_MAX).map((s) => s || '（无主题）').join('、')}
        </p>
        {emailIds.length > CONTEXT_MAX ? <p className="text-amber-700">只会参考前 {CONTEXT_MAX} 封邮件</p> : null}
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
          aria-label="关于这些邮件的问题"
          placeholder="例如：总结要点、我需要做什么？"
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
