// The audit trail of the AI assistant's writes: listing, undoing, deleting one
// record and clearing many. Refusals come back as {error} with status 200.
import { request } from './client';

export type ActionStatus = 'pending' | 'approved' | 'executed' | 'failed' | 'rejected' | 'expired' | 'undone';

export interface AgentAction {
  id: number;
  session_id: number | null;
  account_id: number | null;
  account_email: string | null;
  tool: string;
  params: Record<string, unknown> | null;
  mode: string;
  origin: string;
  status: ActionStatus | string;
  result: unknown;
  undoable: boolean;
  error: string | null;
  created_at: string;
  decided_at: string | null;
}

export interface AgentRun {
  id: number;
  session_id: number | null;
  mode: string;
  origin: string;
  status: string;
  steps: number;
  created_at: string;
  updated_at: string;
}

export interface RunStep {
  step: number | string;
  model: string;
  prompt_tokens: number;
  completion_tokens: number;
  ok: boolean;
  at: string;
}

export interface RunDetail {
  run: AgentRun;
  resumable: boolean;
  pending: { tool: string | null; args: Record<string, unknown>; kind: string } | null;
  steps: RunStep[];
}

export type ClearScope = 'failed' | 'old' | 'all';
export type Refusal = { error: string };

export const actionsApi = {
  agentActions: (status?: string, limit = 200) =>
    request<{ actions: AgentAction[] }>('GET', '/api/ai/agent/actions', { query: { status, limit } }),
  undoAction: (id: number) => request<Refusal | { status?: string; summary?: string }>('POST', `/api/ai/agent/action/${id}/undo`),
  deleteAction: (id: number) => request<Refusal | { deleted: number }>('DELETE', `/api/ai/agent/actions/${id}`),
  agentRuns: (limit = 20) => request<{ runs: AgentRun[] }>('GET', '/api/ai/agent/runs', { query: { limit } }),
  runDetail: (id: number) => request<RunDetail>('GET', `/api/ai/agent/runs/${id}`),
  clearActions: (scope: ClearScope) => request<Refusal | { deleted: number }>('DELETE', '/api/ai/agent/actions', { query: { scope } }),
};

/** Turns a refusal answered with status 200 into a thrown error, so callers report it like any failure. */
export async function orRefusal<T>(p: Promise<T | Refusal>): Promise<T> {
  const r = await p;
  if (r && typeof r === 'object' && 'error' in r && typeof (r as Refusal).error === 'string') throw new Error((r as Refusal).error);
  return r as T;
}
