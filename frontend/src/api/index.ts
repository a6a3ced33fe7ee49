// Every route the front end calls, with the shapes of its request and answer.
// Components never build URLs themselves.
import { request } from './client';
import type {
  Account,
  AccountInput,
  AccountPatch,
  AccountTestAnswer,
  AiGrants,
  AiGrantsInput,
  AiModelsAnswer,
  AiProfile,
  AiProfileInput,
  AiProfilesAnswer,
  AiTestAnswer,
  ArchivedMigrateAnswer,
  ArchivedPending,
  BatchAnswer,
  EmailAction,
  EmailDetail,
  EmailListAnswer,
  EmailQuery,
  Folder,
  Health,
  Job,
  Meta,
  NotificationsAnswer,
  ProbeAnswer,
  ProvidersAnswer,
  SenderListAddAnswer,
  SenderListType,
  Settings,
  SettingsPatch,
  SyncAnswer,
  SystemPaths,
} from './types';

export * from './types';
export { ApiError, errorMessage, isAbort } from './client';

type Ok = { ok: true };

const enc = encodeURIComponent;

export const api = {
  // System
  health: () => request<Health>('GET', '/api/health'),
  paths: () => request<SystemPaths>('GET', '/api/system/paths'),
  meta: () => request<Meta>('GET', '/api/meta'),
  quit: () => request<Ok>('POST', '/api/quit'),

  // Settings
  settings: () => request<Settings>('GET', '/api/settings'),
  saveSettings: (patch: SettingsPatch) => request<Settings>('PUT', '/api/settings', { body: patch }),

  // Accounts
  providers: () => request<ProvidersAnswer>('GET', '/api/providers'),
  testAccount: (input: AccountInput) => request<AccountTestAnswer>('POST', '/api/accounts/test', { body: input }),
  probe: (email: string, signal?: AbortSignal) =>
    request<ProbeAnswer>('POST', '/api/accounts/probe', { body: { email }, signal }),
  addAccount: (input: AccountInput) => request<{ account: Account }>('POST', '/api/accounts', { body: input }),
  accounts: () => request<{ accounts: Account[] }>('GET', '/api/accounts'),
  patchAccount: (id: number, patch: AccountPatch) =>
    request<{ ok: true; account: Account }>('PATCH', `/api/accounts/${id}`, { body: patch }),
  setAiGrants: (id: number, grants: AiGrantsInput) =>
    request<{ ok: true; ai_grants: AiGrants }>('PATCH', `/api/accounts/${id}/ai-grants`, { body: grants }),
  deleteAccount: (id: number) => request<Ok>('DELETE', `/api/accounts/${id}`),
  syncAccount: (id: number, folder?: string) =>
    request<SyncAnswer>('POST', `/api/accounts/${id}/sync`, { query: { folder } }),

  // Folders (the name travels in the query: IMAP names contain the delimiter)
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

  // Jobs
  job: (id: number) => request<Job>('GET', `/api/jobs/${id}`),
  activeJobs: () => request<{ jobs: Job[] }>('GET', '/api/jobs/active'),

  // Mail
  emails: (query: EmailQuery, signal?: AbortSignal) =>
    request<EmailListAnswer>('GET', '/api/emails', { query: { ...query }, signal }),
  email: (id: number, images: boolean, signal?: AbortSignal) =>
    request<EmailDetail>('GET', `/api/emails/${id}`, { query: { images: images || undefined }, signal }),
  act: (id: number, action: EmailAction, folder?: string) =>
    request<Ok>('POST', `/api/emails/${id}/action`, { body: folder ? { action, folder } : { action } }),
  batch: (ids: number[], action: EmailAction, folder?: string) =>
    request<BatchAnswer>('POST', '/api/emails/batch-action', {
      body: folder ? { ids, action, folder } : { ids, action },
    }),
  archivedPending: () => request<ArchivedPending>('GET', '/api/emails/archived_pending'),
  archivedMigrate: () => request<ArchivedMigrateAnswer>('POST', '/api/emails/archived_migrate'),
  archivedDismiss: () => request<Ok>('POST', '/api/emails/archived_dismiss'),
  attachmentUrl: (downloadUrl: string, inline: boolean) => (inline ? `${downloadUrl}?inline=1` : downloadUrl),

  // Sender lists (the image-trust list)
  addSenderList: (pattern: string, listType: SenderListType) =>
    request<SenderListAddAnswer>('POST', '/api/sender-lists', { body: { pattern, list_type: listType } }),

  // Notifications
  notifications: (unreadOnly = false) =>
    request<NotificationsAnswer>('GET', '/api/notifications', { query: { unread_only: unreadOnly || undefined } }),
  readNotification: (id: number) => request<Ok>('POST', `/api/notifications/${id}/read`),
  readAllNotifications: () => request<Ok>('POST', '/api/notifications/read-all'),
  deleteNotification: (id: number) => request<Ok>('DELETE', `/api/notifications/${id}`),
  clearReadNotifications: () => request<{ ok: true; deleted: number }>('POST', '/api/notifications/clear-read'),

  // AI profiles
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
};
