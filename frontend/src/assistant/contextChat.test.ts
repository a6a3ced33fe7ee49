import { describe, expect, it, vi } from 'vitest';
import { ContextChat } from './contextChat';
import { STREAM_CUT } from './sse';

const enc = new TextEncoder();
const body = (text: string) =>
  new ReadableStream<Uint8Array>({
    start(c) {
      c.enqueue(enc.encode(text));
      c.close();
    },
  });

describe('ContextChat', () => {
  it('streams answers, sends the answered turns as history, and keeps a partial answer with its error', async () => {
    const open = vi
      .fn()
      .mockResolvedValueOnce(body('data: {"delta":"会议"}\n\ndata: {"delta":"在周五"}\n\ndata: [DONE]\n\n'))
      .mockResolvedValueOnce(body('data: {"delta":"地点是"}\n\ndata: {"error":"AI 调用失败：超时"}\n\ndata: [DONE]\n\n'))
      .mockResolvedValueOnce(body('data: {"delta":"再"}\n\n'));
    const c = new ContextChat([3, 4], open);
    await c.ask('什么时候开会？');
    await c.ask('在哪里？');
    await c.ask('还有吗？');
    expect(open.mock.calls[0][0]).toEqual({ email_ids: [3, 4], question: '什么时候开会？', history: [] });
    expect(open.mock.calls[2][0].history).toEqual([
      { role: 'user', content: '什么时候开会？' },
      { role: 'assistant', content: '会议在周五' },
    ]);
    expect(c.state.turns.filter((t) => t.role === 'assistant')).toEqual([
      { role: 'assistant', content: '会议在周五', live: false },
      { role: 'assistant', content: '地点是', error: 'AI 调用失败：超时', live: false },
      { role: 'assistant', content: '再', error: STREAM_CUT, live: false },
    ]);
    expect(c.state.streaming).toBe(false);
  });
});
