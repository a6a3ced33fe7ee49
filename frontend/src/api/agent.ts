// The assistant's routes: agent runs over server-sent events, decisions on
// the actions a run proposes, the stored chat sessions, and the simpler AI
// help (questions about selected mail, writing help). Streams are opened here
// and taken apart by assistant/sse.ts.
import { openStream, request } from './client';

const enc = encodeURIComponent;

export type AgentMode = 'approval' | 'auto';

/** A display segment of an assistant message, as stored and as built live. */
export type Segment =
  | { kind: 'text'; content: string }
  | {
      kind: 'step';
      tool: string;
      call_id: string;
      args: Record<string, unknown>;
      status: 'running' | 'waiting' | 'ok' | 'fail';
      summary?: string;
      action_id?: number;
      echo?: boolean;
    }
  | {
      kind: 'approval';
      action_id: number;
      tool: string;
      args: Record<string, unknown>;
      reason: string;
      meta: Record<string, unknown>;
      run_id: number;
      /** Set once decided: "已拒绝", "已执行" or "失败". */
      status?: string;
    }
  | { kind: 'ask_user'; call_id: string; question: string; options: string[]; run_id: number }
  | { kind: 'error'; content: string };

/** One event of an agent stream. */
export type AgentEvent =
  | { type: 'run_started'; run_id: number }
  | { type: 'text_delta'; delta: string }
  | { type: 'text'; text: string }
  | { type: 'tool_call'; tool: string; call_id: string; args?: Record<string, unknown>; grant?: string }
  | { type: 'tool_result'; tool: string; call_id: string; ok: boolean; summary: string; action_id?: number }
  | {
      type: 'approval_required';
      action_id: number;
      tool: string;
      call_id: string;
      args?: Record<string, unknown>;
      reason: string;
      run_id: number;
      meta?: Record<string, unknown>;
    }
  | { type: 'ask_user'; call_id: string; question?: string; options?: string[]; run_id: number }
  | { type: 'paused'; reason: 'max_steps' | 'budget' | 'approval' | 'ask_user'; run_id: number }
  | { type: 'error'; error: string }
  | { type: 'done' };

export interface ChatSession {
  id: number;
  title: string;
  kind: string;
  account_id: number | null;
  pinned: boolean;
  created_at: string;
  updated_at: string;
  message_count?: number;
}

export interface ChatMessage {
  id: number;
  role: 'user' | 'assistant';
  content: string;
  model: string;
  created_at: string;
  segments: Segment[] | null;
}

export interface AgentStart {
  question: string;
  session_id?: number | null;
  account_ids?: number[];
  mode: AgentMode;
  profile_id?: string | null;
}

/** The answer to a decision: the outcome, or the reason it was refused. */
export interface DecideAnswer {
  status?: 'executed' | 'failed' | 'rejected';
  summary?: string;
  result?: unknown;
  error?: string;
}

export interface ContextChatInput {
  email_ids: number[];
  question: string;
  history?: { role: 'user' | 'assistant'; content: string }[];
}

export type WriteOp = 'polish' | 'formal' | 'casual' | 'shorten' | 'expand' | 'translate_zh' | 'translate_en' | 'custom' | 'compose';

export const agentApi = {
  agentStream: (body: AgentStart, signal?: AbortSignal) => openStream('/api/ai/agent/stream', body, signal),
  agentResume: (runId: number, answer: string | null, signal?: AbortSignal) =>
    openStream('/api/ai/agent/resume', { run_id: runId, answer }, signal),
  decideAction: (actionId: number, decision: 'approve' | 'reject', args?: Record<string, unknown>) =>
    request<DecideAnswer>('POST', `/api/ai/agent/action/${actionId}/decide`, { body: { decision, args: args ?? null } }),

  chatSessions: () => request<{ sessions: ChatSession[] }>('GET', '/api/ai/chats'),
  createChatSession: (title = '') => request<{ session: ChatSession }>('POST', '/api/ai/chats', { body: { title } }),
  chatSession: (id: number, signal?: AbortSignal) =>
    request<{ session: ChatSession; messages: ChatMessage[] }>('GET', `/api/ai/chats/${enc(id)}`, { signal }),
  patchChatSession: (id: number, patch: { title?: string; pinned?: boolean }) =>
    request<{ session: ChatSession }>('PATCH', `/api/ai/chats/${enc(id)}`, { body: patch }),
  deleteChatSession: (id: number) => request<{ ok: true }>('DELETE', `/api/ai/chats/${enc(id)}`),

  contextChatStream: (body: ContextChatInput, signal?: AbortSignal) => openStream('/api/ai/chat/stream', body, signal),
  /** Questions over the whole mailbox: the service sends an overview of the last `days` days as the context. */
  managerChatStream: (body: { question: string; history?: ContextChatInput['history']; days: number }, signal?: AbortSignal) =>
    openStream('/api/ai/chat-manager/stream', body, signal),
  writeHelp: (body: { text: string; op: WriteOp; instruction?: string; want_html?: boolean }, signal?: AbortSignal) =>
    request<{ text: string; html?: string }>('POST', '/api/ai/write', { body, signal }),
};
