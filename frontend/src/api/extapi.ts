// Keys for the external API that the user's own scripts call, the master
// switch and the call log. A key's text is shown only in the answer that makes
// it (creation and reset); listings never carry it.
import { request } from './client';

export const EXT_SCOPES = ['read', 'write', 'send', 'agent'] as const;
export type ExtScope = (typeof EXT_SCOPES)[number];

export interface ExtKey {
  id: number;
  name: string;
  scopes: string[];
  daily_limit: number | null;
  last_used_at: string | null;
  revoked: boolean;
  created_at: string;
  /** Only in the answer of a creation or a reset. */
  key?: string;
}

export interface ExtKeysAnswer {
  enabled: boolean;
  log_enabled: boolean;
  rate_limit_per_min: number;
  base_url: string;
  keys: ExtKey[];
}

export interface ExtCall {
  id: number;
  key_id: number;
  key_name: string;
  method: string;
  path: string;
  status: number;
  created_at: string;
}

export interface ExtKeyInput {
  name?: string;
  scopes?: string[];
  daily_limit?: number | null;
}

export const extApi = {
  extKeys: () => request<ExtKeysAnswer>('GET', '/api/extkeys'),
  createExtKey: (input: ExtKeyInput) => request<{ key: ExtKey }>('POST', '/api/extkeys', { body: input }),
  updateExtKey: (id: number, input: ExtKeyInput & { reset?: boolean }) =>
    request<{ key: ExtKey }>('PATCH', `/api/extkeys/${id}`, { body: input }),
  deleteExtKey: (id: number) => request<{ ok: true; purged: boolean }>('DELETE', `/api/extkeys/${id}`),
  setExtEnabled: (enabled: boolean, logEnabled?: boolean) =>
    request<{ ok: true; enabled: boolean }>('POST', '/api/extkeys/enabled', {
      body: logEnabled === undefined ? { enabled } : { enabled, log_enabled: logEnabled },
    }),
  extCalls: (limit = 100) => request<{ calls: ExtCall[] }>('GET', '/api/extkeys/calls', { query: { limit } }),
};
