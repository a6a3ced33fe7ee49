// The assistant ("AI 总管家"): stored conversations on the left, the open one
// in the middle, the question box below. The store outlives this screen (an
// answer keeps coming while the user reads mail); the route names the open
// session, so a reload or the back button returns to it.
import { lazy, Suspense, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { Icon } from '../components/Icon';
import { Button, IconButton } from '../components/ui';
import { agentStore } from './agentStore';
import { TurnView } from './Conversation';
import { ModeSwitch } from './ModeSwitch';
import { SessionList } from './SessionList';
import { useEscapeToClose } from '../hooks/useEscapeToClose';

const ContextChatPanel = lazy(() => import('./ContextChatPanel'));

const PAUSE_TEXT = { max_steps: '本轮已用完步数预算，已给出进度小结。', budget: '本轮已用完时间预算，已给出进度小结。' };

export default function AssistantPage({
  sessionId,
  onSession,
  onClose,
}: {
  sessionId?: number;
  /** Puts a session into the address; `replace` keeps the history entry. */
  onSession: (id: number | null, replace?: boolean) => void;
  onClose: () => void;
}) {
  const [store] = useState(agentStore);
  const st = useSyncExternalStore(store.subscribe, store.getState);
  const [question, setQuestion] = useState('');
  // 全局: plain questions over the whole mailbox's recent mail, beside the agent's conversation.
  const [mailboxChat, setMailboxChat] = useState(false);
  const scroller = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);

  useEffect(() => {
    void store.loadSessions();
  }, [store]);

  // The route leads: a session named in the address is opened. An address
  // without one shows the conversation left open (a new one is started by
  // the button, which clears the store first), and a session created by the
  // first question is put into the address.
  useEffect(() => {
    if (sessionId === undefined && store.state.sessionId !== null) onSession(store.state.sessionId, true);
    else void store.open(sessionId ?? null);
    // Only the address moves this; the parent's callback is new on each render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store, sessionId]);
  useEffect(() => {
    if (st.sessionId !== null && st.sessionId !== sessionId) onSession(st.sessionId, true);
    // Only the store moves this: an address changed meanwhile is opened above.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [st.sessionId]);

  // New text keeps the view at the bottom unless the user scrolled up to read.
  useEffect(() => {
    const el = scroller.current;
    if (el && atBottom.current) el.scrollTop = el.scrollHeight;
  }, [st.turns]);

  useEscapeToClose(onClose);

  const send = () => {
    const q = question.trim();
    if (!q || st.streaming) return;
    setQuestion('');
    atBottom.current = true;
    void store.send(q);
  };

  return (
    <div className="fixed inset-0 z-30 flex flex-col bg-white" role="region" aria-label="AI 总管家" data-testid="assistant-page">
      <header className="flex h-12 shrink-0 items-center gap-3 border-b border-gray-200 px-4">
        <Icon name="sparkles" className="h-5 w-5 text-indigo-600" />
        <h1 className="text-base font-semibold text-gray-900">AI 总管家</h1>
        <div className="ml-auto flex items-center gap-3">
          <Button variant={mailboxChat ? 'primary' : 'secondary'} aria-pressed={mailboxChat} onClick={() => setMailboxChat((v) => !v)} title="不执行操作，只就整个邮箱最近的邮件回答问题">
            <Icon name="info" className="h-4 w-4" /> 全局问答
          </Button>
          <ModeSwitch mode={st.mode} onChange={(m) => store.setMode(m)} disabled={st.streaming} />
          <IconButton label="关闭 AI 总管家" onClick={onClose}>
            <Icon name="x" className="h-5 w-5" />
          </IconButton>
        </div>
      </header>
      {st.mode === 'auto' ? (
        <p className="flex items-center gap-2 border-b border-amber-200 bg-amber-50 px-4 py-1.5 text-xs text-amber-800" role="note" data-testid="auto-mode-banner">
          <Icon name="alert" className="h-4 w-4" />
          自动模式：写操作（归档、移动、删除文件夹、发送草稿等）将不经批准直接执行。
        </p>
      ) : null}
      <div className="flex min-h-0 flex-1">
        <aside className="w-64 shrink-0 border-r border-gray-200 bg-gray-50/50">
          <SessionList store={store} sessions={st.sessions} current={st.sessionId} error={st.sessionsError} onOpen={(id) => {
              void store.open(id);
              onSession(id);
            }} />
        </aside>
        <main className="flex min-w-0 flex-1 flex-col">
          <div
            ref={scroller}
            className="min-h-0 flex-1 overflow-y-auto"
            onScroll={(e) => {
              const el = e.currentTarget;
              atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
            }}
          >
            <div className="mx-auto max-w-3xl space-y-4 px-6 py-6" role="log" aria-label="对话内容" aria-live="polite">
              {st.loading ? <p className="text-sm text-gray-500">正在加载对话…</p> : null}
              {st.loadError ? (
                <p role="alert" className="text-sm text-red-600">
                  {st.loadError}
                </p>
              ) : null}
              {!st.loading && !st.turns.length && !st.loadError ? (
                <div className="py-16 text-center text-sm text-gray-500">
                  <Icon name="sparkles" className="mx-auto mb-3 h-8 w-8 text-indigo-300" />
                  <p>问问总管家：查找邮件、总结往来、归档整理、起草回复……</p>
                  <p className="mt-1 text-xs text-gray-400">{st.mode === 'auto' ? '当前为自动模式，写操作会直接执行。' : '当前为审批模式，每个写操作都会先请你批准。'}</p>
                </div>
              ) : null}
              {st.turns.map((t, i) => (
                <TurnView key={t.key} turn={t} store={store} cards={st.cards} busy={st.streaming} last={i === st.turns.length - 1} />
              ))}
              {st.paused && !st.streaming ? (
                <div className="flex items-center gap-3 rounded-md bg-gray-50 px-3 py-2 text-sm text-gray-600" data-testid="paused-run">
                  <span>{PAUSE_TEXT[st.paused.reason]}</span>
                  <Button variant="primary" className="ml-auto" onClick={() => void store.continueRun()}>
                    继续
                  </Button>
                </div>
              ) : null}
            </div>
          </div>
          <form
            className="border-t border-gray-200 px-6 py-3"
            onSubmit={(e) => {
              e.preventDefault();
              send();
            }}
          >
            <div className="mx-auto flex max-w-3xl items-end gap-2">
              <textarea
                value={question}
                onChange={(e) => setQuestion(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
                    e.preventDefault();
                    send();
                  }
                }}
                rows={2}
                aria-label="向总管家提问"
                placeholder="输入问题或任务，Enter 发送，Shift+Enter 换行"
                className="min-h-[2.5rem] flex-1 resize-none rounded-lg border border-gray-300 px-3 py-2 text-sm focus:border-indigo-500 focus:outline-none focus:ring-1 focus:ring-indigo-500"
              />
              {st.streaming ? (
                <Button variant="secondary" onClick={() => store.stop()}>
                  <Icon name="x" className="h-4 w-4" /> 停止
                </Button>
              ) : (
                <Button type="submit" variant="primary" disabled={!question.trim()}>
                  <Icon name="send" className="h-4 w-4" /> 发送
                </Button>
              )}
            </div>
          </form>
        </main>
        {mailboxChat ? (
          <Suspense fallback={null}>
            <ContextChatPanel emailIds={[]} subjects={[]} mailbox onClose={() => setMailboxChat(false)} />
          </Suspense>
        ) : null}
      </div>
    </div>
  );
}
