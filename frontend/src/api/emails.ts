// Messages: the list and search, one message, actions on one or many, the
// archive migration and attachments.
import { request, requestBlob } from './client';
import type {
  ArchivedMigrateAnswer,
  ArchivedPending,
  BatchAnswer,
  EmailAction,
  EmailDetail,
  EmailListAnswer,
  EmailQuery,
  ThreadDetail,
  ThreadListAnswer,
  UnsubscribeAnswer,
  UnsubscribeMethod,
} from './types';

type Ok = { ok: true };

export const emailsApi = {
  emails: (query: EmailQuery, signal?: AbortSignal) =>
    request<EmailListAnswer>('GET', '/api/emails', { query: { ...query }, signal }),
  /** The list by conversation: same query as emails(), one item per thread. */
  threads: (query: EmailQuery, signal?: AbortSignal) =>
    request<ThreadListAnswer>('GET', '/api/threads', { query: { ...query }, signal }),
  thread: (threadId: number, signal?: AbortSignal) => request<ThreadDetail>('GET', `/api/threads/${threadId}`, { signal }),
  email: (id: number, images: boolean, signal?: AbortSignal) =>
    request<EmailDetail>('GET', `/api/emails/${id}`, { query: { images: images || undefined }, signal }),
  /** The message as the server keeps it, as text to show (cut when very long). */
  emailSource: (id: number, signal?: AbortSignal) => request<{ source: string; truncated: boolean }>('GET', `/api/emails/${id}/source`, { signal }),
  /** The message as a file (message/rfc822). */
  emailRaw: (id: number) => requestBlob(`/api/emails/${id}/raw`),
  /** Leaves the message's mailing list the way asked; open_url answers the page for the user to open. */
  unsubscribe: (id: number, method: UnsubscribeMethod) => request<UnsubscribeAnswer>('POST', `/api/emails/${id}/unsubscribe`, { body: { method } }),
  act: (id: number, action: EmailAction, folder?: string) =>
    request<Ok>('POST', `/api/emails/${id}/action`, { body: folder ? { action, folder } : { action } }),
  batch: (ids: number[], action: EmailAction, folder?: string) =>
    request<BatchAnswer>('POST', '/api/emails/batch-action', {
      body: folder ? { ids, action, folder } : { ids, action },
    }),
  archivedPending: () => request<ArchivedPending>('GET', '/api/emails/archived_pending'),
  archivedMigrate: () => request<ArchivedMigrateAnswer>('POST', '/api/emails/archived_migrate'),
  archivedDismiss: () => request<Ok>('POST', '/api/emails/archived_dismiss'),
  /** The download address (signed by the service for a few minutes), shown inline when asked. */
  attachmentUrl: (downloadUrl: string, inline: boolean) =>
    inline ? `${downloadUrl}${downloadUrl.includes('?') ? '&' : '?'}inline=1` : downloadUrl,
  /** A freshly signed download address for the attachment. */
  attachmentLink: async (id: number) =>
    (await request<{ download_url: string }>('GET', `/api/attachments/${id}/link`)).download_url,
};

/** True while a signed address has more than half a minute left ("exp" in seconds). */
export function signedUrlFresh(url: string, nowMs: number = Date.now()): boolean {
  const exp = Number(new URL(url, 'http://x').searchParams.get('exp'));
  return Number.isFinite(exp) && exp * 1000 - nowMs > 30_000;
}
