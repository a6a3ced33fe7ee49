// One conversation with the agent: the user's questions and the assistant's
// answers as their segments (text, tool steps, approval cards, questions,
// errors). Cards act through the store; everything the model wrote is shown
// as text.
import { useState, type ReactNode } from 'react';
import type { Segment } from '../api/agent';
import { Icon, Spinner } from '../components/Icon';
import { Button, inputCls } from '../components/ui';
import { UNDOABLE_TOOLS, type AgentStore, type CardState, type Turn } from './agentStore';
import { Markdown } from './Markdown';
import { toolLabel } from './tools';

type Approval = Extract<Segment, { kind: 'approval' }>;
type Ask = Extract<Segment, { kind: 'ask_user' }>;
type Step = Extract<Segment, { kind: 'step' }>;

const pretty = (v: unknown) => JSON.stringify(v, null, 2);

export function TurnView({ turn, store, cards, busy, last }: { turn: Turn; store: AgentStore; cards: Record<string, CardState>; busy: boolean; last: boolean }) {
  if (turn.role === 'user') {
    return (
      <div className="flex justify-end" data-testid="user-turn">
        <div className="max-w-[80%] whitespace-pre-wrap break-words rounded-2xl rounded-br-sm bg-indigo-600 px-4 py-2 text-sm text-white">{turn.content}</div>
      </div>
    );
  }
  const empty = !turn.segments.length;
  return (
    <div className="space-y-2 text-sm text-gray-800" data-testid="assistant-turn" aria-busy={turn.live || undefined}>
      {turn.segments.map((seg, i) => (
        <SegmentView key={i} seg={seg} store={store} cards={cards} busy={busy} last={last} />
      ))}
      {turn.live && empty ? (
        <p className="flex items-center gap-2 text-gray-500" role="status">
          <Spinner className="h-3.5 w-3.5" /> 正在思考…
        </p>
      ) : null}
      {turn.stopped ? (
        <p className="text-xs text-gray-400" data-testid="turn-stopped">
          已停止
        </p>
      ) : null}
    </div>
  );
}

function SegmentView({ seg, store, cards, busy, last }: { seg: Segment; store: AgentStore; cards: Record<string, CardState>; busy: boolean; last: boolean }) {
  switch (seg.kind) {
    case 'text':
      return seg.content.trim() ? (
        <div data-testid="assistant-text">
          <Markdown text={seg.content} />
        </div>
      ) : null;
    case 'step':
      return <StepView step={seg} />;
    case 'approval':
      return <ApprovalCard seg={seg} state={cards[String(seg.action_id)] ?? {}} busy={busy} store={store} />;
    case 'ask_user':
      // Only the latest question can still be answered: the conversation has moved on from older ones.
      return <AskCard seg={seg} state={cards[`ask:${seg.run_id}:${seg.call_id}`] ?? {}} busy={busy} open={last} store={store} />;
    case 'error':
      return (
        <p role="alert" className="flex items-start gap-2 rounded-md bg-red-50 px-3 py-2 text-red-700" data-testid="assistant-error">
          <Icon name="alert" className="mt-0.5 h-4 w-4 shrink-0" />
          <span className="whitespace-pre-wrap break-words">{seg.content}</span>
        </p>
      );
  }
}

const STEP_STATE: Record<Step['status'], { text: string; icon: ReactNode; cls: string }> = {
  running: { text: '进行中', icon: <Spinner className="h-3.5 w-3.5" />, cls: 'text-gray-600' },
  waiting: { text: '等待批准', icon: <Icon name="shield" className="h-3.5 w-3.5" />, cls: 'text-amber-700' },
  ok: { text: '完成', icon: <Icon name="check" className="h-3.5 w-3.5" />, cls: 'text-green-700' },
  fail: { text: '失败', icon: <Icon name="x" className="h-3.5 w-3.5" />, cls: 'text-red-700' },
};

function StepView({ step }: { step: Step }) {
  const st = STEP_STATE[step.status] ?? STEP_STATE.running;
  const hasArgs = Object.keys(step.args ?? {}).length > 0;
  return (
    <div className="rounded-md border border-gray-200 bg-gray-50 px-3 py-1.5 text-xs" data-testid="tool-step" data-status={step.status}>
      <div className="flex items-center gap-2">
        <span className={`flex items-center gap-1 ${st.cls}`} aria-label={st.text} title={st.text}>
          {st.icon}
        </span>
        <span className="font-medium text-gray-700">{toolLabel(step.tool)}</span>
        {step.summary ? <span className="min-w-0 truncate text-gray-500">{step.summary}</span> : null}
      </div>
      {hasArgs ? (
        <details className="mt-1">
          <summary className="cursor-pointer text-gray-400">参数</summary>
          <pre className="mt-1 overflow-x-auto whitespace-pre-wrap break-all text-gray-600">{pretty(step.args)}</pre>
        </details>
      ) : null}
    </div>
  );
}

function MetaView({ meta }: { meta: Record<string, unknown> }) {
  const rows: ReactNode[] = [];
  if (typeof meta.warn === 'string') rows.push(<p key="w" className="font-medium text-red-700">{meta.warn}</p>);
  if (meta.affected_emails !== undefined) rows.push(<p key="n">涉及邮件：{String(meta.affected_emails)} 封</p>);
  if (typeof meta.folder === 'string' && meta.folder) rows.push(<p key="f">文件夹：{meta.folder}</p>);
  if (meta.to !== undefined) rows.push(<p key="to">收件人：{Array.isArray(meta.to) ? meta.to.join('、') : String(meta.to)}</p>);
  if (meta.subject !== undefined) rows.push(<p key="s">主题：{String(meta.subject)}</p>);
  if (Array.isArray(meta.titles) && meta.titles.length)
    rows.push(
      <ul key="t" className="list-disc pl-5">
        {meta.titles.map((t, i) => (
          <li key={i}>{String(t)}</li>
        ))}
      </ul>,
    );
  return rows.length ? <div className="space-y-0.5 text-xs text-gray-700">{rows}</div> : null;
}

function ApprovalCard({ seg, state, busy, store }: { seg: Approval; state: CardState; busy: boolean; store: AgentStore }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(() => pretty(seg.args));
  const [parseError, setParseError] = useState<string | null>(null);
  const settled = seg.status;
  const approve = () => {
    if (!editing) return void store.decide(seg, 'approve');
    let args: unknown;
    try {
      args = JSON.parse(text);
    } catch {
      args = undefined;
    }
    if (!args || typeof args !== 'object' || Array.isArray(args)) {
      setParseError('参数需为有效的 JSON 对象');
      return;
    }
    setParseError(null);
    void store.decide(seg, 'approve', args as Record<string, unknown>);
  };
  return (
    <div role="group" aria-label={`${settled ? '审批' : '待批准'}：${toolLabel(seg.tool)}`} className={`rounded-lg border p-3 ${settled ? 'border-gray-200 bg-gray-50' : 'border-amber-300 bg-amber-50'}`} data-testid="approval-card">
      <div className="mb-1 flex items-center gap-2">
        <Icon name="shield" className="h-4 w-4 text-amber-600" />
        <span className="font-medium text-gray-900">{settled ? '审批' : '需要你的批准'}：{toolLabel(seg.tool)}</span>
        {settled ? (
          <span className={`ml-auto rounded px-1.5 py-0.5 text-xs ${settled === '已执行' ? 'bg-green-100 text-green-800' : settled === '已拒绝' || settled === '已撤销' || settled === '已过期' ? 'bg-gray-200 text-gray-700' : 'bg-red-100 text-red-800'}`} data-testid="approval-status">
            {settled}
          </span>
        ) : null}
      </div>
      {seg.reason ? <p className="mb-1 text-xs text-gray-600">{seg.reason}</p> : null}
      <MetaView meta={seg.meta ?? {}} />
      {editing && !settled ? (
        <div className="mt-2">
          <label className="mb-1 block text-xs font-medium text-gray-700" htmlFor={`args-${seg.action_id}`}>
            修改参数（JSON）
          </label>
          <textarea
            id={`args-${seg.action_id}`}
            value={text}
            onChange={(e) => setText(e.target.value)}
            rows={Math.min(12, text.split('\n').length + 1)}
            spellCheck={false}
            aria-invalid={!!parseError || undefined}
            className={`${inputCls} w-full font-mono text-xs`}
          />
        </div>
      ) : (
        // What the action touches is shown above in words; the raw arguments stay one click away.
        <details className="mt-2 text-xs">
          <summary className="cursor-pointer text-gray-400">参数</summary>
          <pre className="mt-1 max-h-48 overflow-auto whitespace-pre-wrap break-all rounded bg-white/70 p-2 text-gray-700">{pretty(seg.args)}</pre>
        </details>
      )}
      {parseError || state.error ? (
        <p role="alert" className="mt-2 text-xs text-red-700">
          {parseError ?? state.error}
        </p>
      ) : null}
      {!settled ? (
        <div className="mt-2 flex gap-2">
          <Button variant="primary" busy={state.busy} disabled={busy} onClick={approve}>
            {editing ? '按修改后的参数批准' : '批准'}
          </Button>
          <Button disabled={busy || state.busy} onClick={() => void store.decide(seg, 'reject')}>
            拒绝
          </Button>
          {!editing ? (
            <Button variant="ghost" disabled={busy || state.busy} onClick={() => setEditing(true)}>
              <Icon name="edit" className="h-3.5 w-3.5" />
              修改参数
            </Button>
          ) : null}
        </div>
      ) : settled === '已执行' && UNDOABLE_TOOLS.has(seg.tool) ? (
        <div className="mt-2 flex gap-2">
          <Button busy={state.busy} disabled={busy} onClick={() => void store.undo(seg)}>
            撤销
          </Button>
        </div>
      ) : null}
    </div>
  );
}

function AskCard({ seg, state, busy, open, store }: { seg: Ask; state: CardState; busy: boolean; open: boolean; store: AgentStore }) {
  const [text, setText] = useState('');
  const answered = state.answer;
  return (
    <div role="group" aria-label="总管家的提问" className="rounded-lg border border-indigo-200 bg-indigo-50 p-3" data-testid="ask-card">
      <p className="mb-2 flex items-start gap-2 font-medium text-gray-900">
        <Icon name="info" className="mt-0.5 h-4 w-4 shrink-0 text-indigo-600" />
        <span className="whitespace-pre-wrap break-words">{seg.question}</span>
      </p>
      {answered ? (
        <p className="text-xs text-gray-600">你的回答：{answered}</p>
      ) : !open ? null : (
        <>
          {seg.options.length ? (
            <div className="mb-2 flex flex-wrap gap-2">
              {seg.options.map((o) => (
                <Button key={o} disabled={busy} onClick={() => void store.answer(seg, o)}>
                  {o}
                </Button>
              ))}
            </div>
          ) : null}
          <form
            className="flex gap-2"
            onSubmit={(e) => {
              e.preventDefault();
              void store.answer(seg, text);
            }}
          >
            <input value={text} onChange={(e) => setText(e.target.value)} aria-label="你的回答" placeholder="输入你的回答" className={`${inputCls} min-w-0 flex-1`} />
            <Button type="submit" variant="primary" disabled={busy || !text.trim()}>
              回答
            </Button>
          </form>
        </>
      )}
    </div>
  );
}
