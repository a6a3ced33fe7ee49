// AI profiles: the master switch, the profiles, model lists and the connection test.
import { request } from './client';
import type { AiModelsAnswer, AiProfile, AiProfileInput, AiProfilesAnswer, AiTestAnswer } from './types';

type Ok = { ok: true };
const enc = encodeURIComponent;

export const aiApi = {
  aiProfiles: () => request<AiProfilesAnswer>('GET', '/api/ai/profiles'),
  setAiEnabled: (enabled: boolean) =>
    request<{ ok: true; ai_enabled: boolean }>('PUT', '/api/ai/enabled', { body: { enabled } }),
  createAiProfile: (input: AiProfileInput) =>
    request<{ profile: AiProfile }>('POST', '/api/ai/profiles', { body: input }),
  patchAiProfile: (id: string, input: AiProfileInput) =>
    request<{ profile: AiProfile }>('PATCH', `/api/ai/profiles/${enc(id)}`, { body: input }),
  deleteAiProfile: (id: string) => request<Ok>('DELETE', `/api/ai/profiles/${enc(id)}`),
  activateAiProfile: (id: string) =>
    request<{ ok: true; active_profile_id: string }>('PUT', `/api/ai/profiles/${enc(id)}/activate`),
  aiModels: (input: { profile_id?: string; base_url?: string; api_key?: string }) =>
    request<AiModelsAnswer>('POST', '/api/ai/models', { body: input }),
  aiTest: (input: { base_url?: string; model?: string; api_key?: string }) =>
    request<AiTestAnswer>('POST', '/api/ai/test', { body: input }),
  /** Classifies the never-classified mail of one account's INBOX (every account's without one), as a job. */
  organizeInbox: (accountId?: number) =>
    request<{ job_id: number }>('POST', '/api/ai/organize', { body: accountId === undefined ? { folder: 'INBOX' } : { account_id: accountId, folder: 'INBOX' } }),
};
