// Accounts, their folders and the jobs they run. Folder names travel in the
// query: IMAP names contain the hierarchy delimiter.
import { request } from './client';
import type {
  Account,
  AccountInput,
  AccountPatch,
  AccountTestAnswer,
  AiGrants,
  AiGrantsInput,
  Folder,
  Job,
  ProbeAnswer,
  ProvidersAnswer,
  SyncAnswer,
} from './types';

type Ok = { ok: true };

export const accountsApi = {
  providers: () => request<ProvidersAnswer>('GET', '/api/providers'),
  testAccount: (input: AccountInput) => request<AccountTestAnswer>('POST', '/api/accounts/test', { body: input }),
  probe: (email: string, signal?: AbortSignal) =>
    request<ProbeAnswer>('POST', '/api/accounts/probe', { body: { email }, signal }),
  addAccount: (input: AccountInput) =>
    request<{ account: Account & { smtp_warning?: string } }>('POST', '/api/accounts', { body: input }),
  accounts: () => request<{ accounts: Account[] }>('GET', '/api/accounts'),
  patchAccount: (id: number, patch: AccountPatch) =>
    request<{ ok: true; account: Account }>('PATCH', `/api/accounts/${id}`, { body: patch }),
  setAiGrants: (id: number, grants: AiGrantsInput) =>
    request<{ ok: true; ai_grants: AiGrants }>('PATCH', `/api/accounts/${id}/ai-grants`, { body: grants }),
  deleteAccount: (id: number) => request<Ok>('DELETE', `/api/accounts/${id}`),
  syncAccount: (id: number, folder?: string) =>
    request<SyncAnswer>('POST', `/api/accounts/${id}/sync`, { query: { folder } }),

  folders: (accountId: number, refresh = false) =>
    request<{ folders: Folder[] }>('GET', `/api/accounts/${accountId}/folders`, {
      query: { refresh: refresh || undefined },
    }),
  createFolder: (accountId: number, name: string) =>
    request<{ ok: true; name: string }>('POST', `/api/accounts/${accountId}/folders`, { body: { name } }),
  renameFolder: (accountId: number, name: string, newName: string) =>
    request<{ ok: true; name: string }>('PATCH', `/api/accounts/${accountId}/folders`, {
      query: { name },
      body: { new_name: newName },
    }),
  deleteFolder: (accountId: number, name: string) =>
    request<Ok>('DELETE', `/api/accounts/${accountId}/folders`, { query: { name } }),

  job: (id: number) => request<Job>('GET', `/api/jobs/${id}`),
  activeJobs: () => request<{ jobs: Job[] }>('GET', '/api/jobs/active'),
};
