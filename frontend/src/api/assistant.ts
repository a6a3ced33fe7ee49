// What the AI assistant keeps about the user and itself: long-term memories,
// rule proposals made from what the user tidies by hand, and usage counts.
import { request } from './client';
import type { Refusal } from './actions';

export interface Memory {
  id: number;
  content: string;
  evidence: string;
  source: string;
  created_at: string;
  updated_at: string;
}

export interface Proposal {
  id: number;
  kind: string;
  pattern: string;
  evidence_count: number;
  sample_subjects: string;
  status: 'pending' | 'approved' | 'rejected' | string;
  created_at: string;
  decided_at: string | null;
}

export interface UsageStats {
  calls: number;
  prompt_tokens: number;
  completion_tokens: number;
  failures: number;
  /** The 14 most recent days with calls, newest first (UTC days). */
  by_day: { day: string; calls: number; tokens: number }[];
  by_task: { task_type: string; calls: number; tokens: number }[];
}

export const assistantApi = {
  memories: () => request<{ memories: Memory[] }>('GET', '/api/ai/memory'),
  deleteMemory: (id: number) => request<Refusal | { ok: true; deleted: number }>('DELETE', `/api/ai/memory/${id}`),
  proposals: () => request<{ proposals: Proposal[] }>('GET', '/api/ai/proposals'),
  decideProposal: (id: number, decision: 'approve' | 'reject') =>
    request<Refusal | { status: string }>('POST', `/api/ai/proposals/${id}/decide`, { body: { decision } }),
  usage: () => request<UsageStats>('GET', '/api/ai/usage'),
};
