import { describe, expect, it, vi } from 'vitest';
import type { AgentEvent, ChatSession } from '../api/agent';
import { ApiError } from '../api/client';
import { AgentStore, type AgentTransport } from './agentStore';
import { applyEvent } from './segments';
import { STREAM_CUT } from './sse';

const enc = new TextEncoder();
const frames = (events: (AgentEvent | '[DONE]')[]) => events.map((e) => `data: ${typeof e === 'string' ? e : JSON.stringify(e)}\n\n`).join('');

/** A stream body from text, written in small slices; `open` keeps it from ending. */
function body(text: string, { open = false } = {}): ReadableStream<Uint8Array> {
  const b = enc.encode(text);
  let i = 0;
  return new ReadableStream({
    pull(c) {
      if (i < b.length) {
        c.enqueue(b.slice(i, i + 7));
        i += 7;
      } else if (!open) c.close();
      else return new Promise(() => {});
    },
  });
}

/** A stream that waits for the request's signal, as fetch does. */
function hanging(text: string, signal?: AbortSignal): ReadableStream<Uint8Array> {
  let sent = false;
  return new ReadableStream({
    pull(c) {
      if (!sent) {
        sent = true;
        c.enqueue(enc.encode(text));
        return;
      }
      return new Promise((_, reject) => signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
    },
  });
}

const session: ChatSession = { id: 7, title: '新对话', kind: 'manager', account_id: null, pinned: false, created_at: '', updated_at: '' };

function transport(over: Partial<AgentTransport> = {}): AgentTransport {
  return {
    agentStream: vi.fn(),
    agentResume: vi.fn(),
    decideAction: vi.fn(),
    chatSessions: vi.fn(async () => ({ sessions: [session] })),
    createChatSession: vi.fn(async () => ({ session })),
    chatSession: vi.fn(),
    patchChatSession: vi.fn(),
    deleteChatSession: vi.fn(),
    ...over,
  } as AgentTransport;
}

const lastTurn = (s: AgentStore) => s.state.turns[s.state.turns.length - 1];

describe('applyEvent', () => {
  it('builds the segments the service stores', () => {
    const events: AgentEvent[] = [
      { type: 'run_started', run_id: 3 },
      { type: 'text_delta', delta: '我来' },
      { type: 'text_delta', delta: '看看' },
      { type: 'text', text: '我来看看。' },
      { type: 'tool_call', tool: 'search_emails', call_id: 'c1', args: { q: '发票' } },
      { type: 'tool_result', tool: 'search_emails', call_id: 'c1', ok: true, summary: '找到 2 封' },
      { type: 'tool_call', tool: 'archive_emails', call_id: 'c2', args: { ids: [5] } },
      { type: 'approval_required', action_id: 9, tool: 'archive_emails', call_id: 'c2', args: { ids: [5] }, reason: '审批模式：写操作需人工批准', run_id: 3 },
      { type: 'tool_result', tool: 'mark_emails', call_id: 'x', ok: false, summary: '失败', action_id: 4 },
      { type: 'paused', reason: 'approval', run_id: 3 },
      { type: 'error', error: '' },
      { type: 'done' },
    ];
    expect(events.reduce(applyEvent, [])).toEqual([
      { kind: 'text', content: '我来看看。' },
      { kind: 'step', tool: 'search_emails', call_id: 'c1', args: { q: '发票' }, status: 'ok', summary: '找到 2 封' },
      { kind: 'step', tool: 'archive_emails', call_id: 'c2', args: { ids: [5] }, status: 'waiting', action_id: 9 },
      { kind: 'approval', action_id: 9, tool: 'archive_emails', args: { ids: [5] }, reason: '审批模式：写操作需人工批准', meta: {}, run_id: 3 },
      { kind: 'step', tool: 'mark_emails', call_id: 'x', args: {}, status: 'fail', summary: '失败', action_id: 4, echo: true },
      { kind: 'error', content: '执行出错' },
    ]);
  });
});

describe('AgentStore', () => {
  it('streams an answer into a new session: text grows, a tool step runs and settles', async () => {
    const api = transport({
      agentStream: vi.fn(async () =>
        body(
          frames([
            { type: 'run_started', run_id: 1 },
            { type: 'tool_call', tool: 'digest_stats', call_id: 'c1', args: {} },
            { type: 'tool_result', tool: 'digest_stats', call_id: 'c1', ok: true, summary: '收件箱 3 封' },
            { type: 'text_delta', delta: '共有' },
            { type: 'text_delta', delta: ' 3 封。' },
            { type: 'done' },
            '[DONE]',
          ]),
        ),
      ),
    });
    const s = new AgentStore(api, 'approval');
    const seen: string[] = [];
    s.subscribe(() => {
      const t = lastTurn(s);
      if (t?.role === 'assistant') seen.push(t.segments.map((g) => (g.kind === 'text' ? g.content : g.kind === 'step' ? `${g.tool}:${g.status}` : g.kind)).join('|'));
    });
    await s.send('  有几封？ ');
    expect(api.agentStream).toHaveBeenCalledWith({ question: '有几封？', session_id: 7, account_ids: [], mode: 'approval' }, expect.any(AbortSignal));
    expect(seen).toContain('digest_stats:running');
    expect(seen).toContain('digest_stats:ok|共有');
    expect(s.state.sessionId).toBe(7);
    expect(s.state.streaming).toBe(false);
    expect(s.state.turns.map((t) => [t.role, t.content || t.segments.length])).toEqual([['user', '有几封？'], ['assistant', 2]]);
    expect(lastTurn(s)).toMatchObject({ live: false, segments: [{ kind: 'step', status: 'ok' }, { kind: 'text', content: '共有 3 封。' }] });
  });

  it.each([
    ['a stream cut midway keeps what arrived and says it broke off', () => body(frames([{ type: 'text_delta', delta: '一半' }]) + 'data: {"ty'), [{ kind: 'text', content: '一半' }, { kind: 'error', content: STREAM_CUT }]],
    ['an error event is shown as an error', () => body(frames([{ type: 'error', error: 'AI 未配置' }, '[DONE]'])), [{ kind: 'error', content: 'AI 未配置' }]],
    ['a refusal before the stream is shown as an error', () => Promise.reject(new ApiError(404, '会话不存在')), [{ kind: 'error', content: '会话不存在' }]],
  ])('%s', async (_name, open, segments) => {
    const s = new AgentStore(transport({ agentStream: vi.fn(async () => open()) }));
    await s.send('问');
    expect(lastTurn(s).segments).toEqual(segments);
    expect(s.state.streaming).toBe(false);
  });

  it('approves an action with edited arguments, settles its card, and resumes the run', async () => {
    const approval = { type: 'approval_required', action_id: 9, tool: 'archive_emails', call_id: 'c1', args: { ids: [5] }, reason: 'r', run_id: 3 } as const;
    const api = transport({
      agentStream: vi.fn(async () => body(frames([{ type: 'tool_call', tool: 'archive_emails', call_id: 'c1', args: { ids: [5] } }, approval, { type: 'paused', reason: 'approval', run_id: 3 }, { type: 'done' }, '[DONE]']))),
      decideAction: vi.fn(async () => ({ status: 'executed' as const, summary: '已归档 1 封' })),
      agentResume: vi.fn(async () => body(frames([{ type: 'tool_result', tool: 'archive_emails', call_id: 'c1', ok: true, summary: '已归档 1 封', action_id: 9 }, { type: 'text', text: '好了' }, { type: 'done' }, '[DONE]']))),
    });
    const s = new AgentStore(api);
    await s.send('归档');
    const card = lastTurn(s).segments.find((g) => g.kind === 'approval');
    expect(card).toMatchObject({ action_id: 9, run_id: 3 });
    await s.decide(card as Extract<typeof card, { kind: 'approval' }>, 'approve', { ids: [5, 6] });
    expect(api.decideAction).toHaveBeenCalledWith(9, 'approve', { ids: [5, 6] });
    expect(api.agentResume).toHaveBeenCalledWith(3, null, expect.any(AbortSignal));
    expect(s.state.turns[1].segments).toMatchObject([{ kind: 'step', status: 'ok', summary: '已归档 1 封' }, { kind: 'approval', status: '已执行' }]);
    // The resumed run's report of the same result is not shown a second time.
    expect(lastTurn(s).segments).toEqual([{ kind: 'text', content: '好了' }]);
  });

  it('undoes an executed action from its card, and keeps a refusal on the card', async () => {
    const actions = { agentActions: vi.fn(), undoAction: vi.fn(async () => ({ error: '仅已执行的动作可撤销' })) };
    const s = new AgentStore(transport(), 'approval', actions);
    const card = { kind: 'approval' as const, action_id: 4, tool: 'archive_emails', args: {}, reason: '', meta: {}, run_id: 1, status: '已执行' };
    s.state = { ...s.state, turns: [{ key: 'a', role: 'assistant', content: '', segments: [card] }] };
    await s.undo(card);
    expect(s.state.cards['4']).toEqual({ busy: false, error: '仅已执行的动作可撤销' });
    actions.undoAction.mockResolvedValueOnce({ status: 'undone' } as never);
    await s.undo(card);
    expect(actions.undoAction).toHaveBeenCalledWith(4);
    expect(s.state.turns[0].segments[0]).toMatchObject({ status: '已撤销' });
  });

  it('a reopened conversation shows decided cards as decided and each result once', async () => {
    const card = (action_id: number, status?: string) => ({ kind: 'approval' as const, action_id, tool: 'trash_emails', args: { ids: [1] }, reason: 'r', meta: {}, run_id: 2, ...(status ? { status } : {}) });
    const messages = [
      { id: 1, role: 'user' as const, content: '删', model: '', created_at: '', segments: null },
      {
        id: 2, role: 'assistant' as const, content: '', model: '', created_at: '',
        segments: [{ kind: 'step' as const, tool: 'trash_emails', call_id: 'c', args: {}, status: 'waiting' as const, action_id: 5 }, card(5), card(6, '已执行')],
      },
      {
        id: 3, role: 'assistant' as const, content: '', model: '', created_at: '',
        segments: [
          { kind: 'step' as const, tool: 'trash_emails', call_id: 'c', args: {}, status: 'fail' as const, summary: '用户已拒绝该操作', action_id: 5, echo: true },
          { kind: 'step' as const, tool: 'trash_emails', call_id: 'c', args: {}, status: 'ok' as const, summary: '已删除 1 封', action_id: 6, echo: true },
          { kind: 'text' as const, content: '好' },
        ],
      },
    ];
    const actions = { agentActions: vi.fn(async () => ({ actions: [{ id: 5, status: 'rejected' }, { id: 6, status: 'executed' }] })), undoAction: vi.fn() };
    const s = new AgentStore(transport({ chatSession: vi.fn(async () => ({ session, messages })) }), 'approval', actions as never);
    await s.open(7);
    const [, first, second] = s.state.turns;
    expect(first.segments).toMatchObject([{ kind: 'step', status: 'fail', summary: '用户已拒绝该操作' }, { kind: 'approval', status: '已拒绝' }, { kind: 'approval', status: '已执行' }]);
    expect(second.segments).toEqual([{ kind: 'text', content: '好' }]);
  });

  it('answers a question by resuming its run with the answer', async () => {
    const api = transport({
      agentStream: vi.fn(async () => body(frames([{ type: 'ask_user', call_id: 'q1', question: '归档哪个文件夹？', options: ['INBOX', 'Work'], run_id: 5 }, { type: 'paused', reason: 'ask_user', run_id: 5 }, { type: 'done' }, '[DONE]']))),
      agentResume: vi.fn(async () => body(frames([{ type: 'tool_result', tool: 'ask_user', call_id: 'q1', ok: true, summary: '用户已回答' }, { type: 'done' }, '[DONE]']))),
    });
    const s = new AgentStore(api);
    await s.send('整理一下');
    const ask = lastTurn(s).segments[0];
    expect(ask).toEqual({ kind: 'ask_user', call_id: 'q1', question: '归档哪个文件夹？', options: ['INBOX', 'Work'], run_id: 5 });
    expect(s.state.paused).toBeNull(); // a question is answered on its card, not continued
    await s.answer(ask as Extract<typeof ask, { kind: 'ask_user' }>, ' Work ');
    expect(api.agentResume).toHaveBeenCalledWith(5, 'Work', expect.any(AbortSignal));
    expect(s.state.cards['ask:5:q1']).toEqual({ answer: 'Work' });
  });

  it('keeps a refused decision on its card and does not resume', async () => {
    const api = transport({ decideAction: vi.fn(async () => ({ error: '该动作已是 expired 状态' })) });
    const s = new AgentStore(api);
    await s.decide({ kind: 'approval', action_id: 2, tool: 't', args: {}, reason: '', meta: {}, run_id: 1 }, 'reject');
    expect(s.state.cards['2']).toEqual({ busy: false, error: '该动作已是 expired 状态' });
    expect(api.agentResume).not.toHaveBeenCalled();
  });

  it('stops a running stream: what arrived stays, marked stopped; a paused run can be continued', async () => {
    const api = transport({
      agentStream: vi.fn(async (_b, signal) => hanging(frames([{ type: 'run_started', run_id: 4 }, { type: 'text_delta', delta: '正在' }]), signal)),
    });
    const s = new AgentStore(api);
    const sent = s.send('慢慢来');
    await vi.waitFor(() => expect(lastTurn(s)?.segments).toEqual([{ kind: 'text', content: '正在' }]));
    expect(s.state.streaming).toBe(true);
    s.stop();
    await sent;
    expect(lastTurn(s)).toMatchObject({ stopped: true, live: false });
    expect(s.state.streaming).toBe(false);

    api.agentStream = vi.fn(async () => body(frames([{ type: 'text', text: '小结' }, { type: 'paused', reason: 'max_steps', run_id: 4 }, { type: 'done' }, '[DONE]'])));
    api.agentResume = vi.fn(async () => body(frames([{ type: 'text', text: '完成' }, { type: 'done' }, '[DONE]'])));
    await s.send('继续做');
    expect(s.state.paused).toEqual({ runId: 4, reason: 'max_steps' });
    await s.continueRun();
    expect(api.agentResume).toHaveBeenCalledWith(4, null, expect.any(AbortSignal));
    expect(s.state.paused).toBeNull();
  });
});
