// The daily digest: the most recent one with the dates of earlier ones,
// removing an entry from its important list, and starting an AI brief by hand.
// Agent runs are read to show how far a running brief has got.
import { request } from './client';

export interface DigestOverview {
  new_today: number;
  unread: number;
  auto_archived: number;
  need_reply: number;
}

export interface DigestAccount {
  email: string;
  color: string;
  count: number;
  unread: number;
}

export interface DigestNeedReply {
  email_id: number;
  subject: string;
  sender: string;
  date: string;
  date_key: string;
  reason: string;
  has_draft: boolean;
}

export interface DigestImportant {
  email_id: number;
  subject: string;
  sender: string;
  date: string;
  date_key: string;
  category: string;
  importance: string;
  reason: string;
}

export interface Digest {
  date: string;
  overview: DigestOverview;
  by_category: Record<string, number>;
  trend: { day: string; count: number }[];
  by_account: DigestAccount[];
  need_reply: DigestNeedReply[];
  important: DigestImportant[];
  dismissed_important?: number[];
  /** Markdown written by the model: untrusted text. */
  agent_brief?: string;
}

export interface DigestPageAnswer {
  dates: string[];
  digest: Digest | null;
  brief_running: boolean;
  /** When the digest shown was made (local time), null without one. */
  generated_at?: string | null;
  /** The overview's counts right now (unread over the whole mailbox). */
  live?: DigestOverview;
}

export interface AgentRunRow {
  id: number;
  session_id: number | null;
  mode: string;
  origin: string;
  status: string;
  steps: number;
  created_at: string;
  updated_at: string;
}

export const digestApi = {
  digest: (signal?: AbortSignal) => request<DigestPageAnswer>('GET', '/api/digest', { signal }),
  dismissImportant: (emailId: number) => request<{ ok: true }>('POST', `/api/digest/important/${emailId}/dismiss`),
  generateDigest: () => request<{ started: true }>('POST', '/api/digest/generate'),
  agentRuns: (limit = 5) => request<{ runs: AgentRunRow[] }>('GET', '/api/ai/agent/runs', { query: { limit } }),
};
