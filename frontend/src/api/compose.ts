// Writing mail: drafts (saved, checked, scheduled and sent through the
// service), their attachments, templates and signatures and the editor's
// conversions (Markdown, cleaning, the preview as sent).
import { request, upload, type UploadProgress } from './client';
import type { ComposeExtras, Draft, DraftFields, DraftStatus, PrecheckAnswer } from './types';

type Ok = { ok: true };
type DraftAnswer = { draft: Draft };

export const composeApi = {
  drafts: (status: DraftStatus, signal?: AbortSignal) =>
    request<{ drafts: Draft[] }>('GET', '/api/user-drafts', { query: { status }, signal }),
  draft: (id: number, signal?: AbortSignal) => request<DraftAnswer>('GET', `/api/user-drafts/${id}`, { signal }),
  createDraft: (fields: Partial<DraftFields>) => request<DraftAnswer>('POST', '/api/user-drafts', { body: fields }),
  /** keepalive lets the last save of a page being closed still reach the service. */
  patchDraft: (id: number, fields: Partial<DraftFields>, keepalive = false) =>
    request<Ok>('PATCH', `/api/user-drafts/${id}`, { body: fields, keepalive }),
  deleteDraft: (id: number) => request<Ok>('DELETE', `/api/user-drafts/${id}`),
  clearDrafts: (status: 'sent' | 'discarded') =>
    request<{ deleted: number }>('DELETE', '/api/user-drafts', { query: { status } }),
  uploadDraftFiles: (id: number, files: File[], onProgress?: (p: UploadProgress) => void, signal?: AbortSignal) =>
    upload<DraftAnswer>(`/api/user-drafts/${id}/attachments`, files, onProgress, signal),
  deleteDraftFile: (id: number, attId: number) =>
    request<DraftAnswer>('DELETE', `/api/user-drafts/${id}/attachments/${attId}`),
  precheck: (id: number, useAi: boolean) =>
    request<PrecheckAnswer>('POST', `/api/user-drafts/${id}/precheck`, { body: { use_ai: useAi } }),
  copyTemplateFiles: (id: number, templateId: string) =>
    request<DraftAnswer & { copied: number }>('POST', `/api/user-drafts/${id}/copy-template-attachments`, {
      body: { template_id: templateId },
    }),
  schedule: (id: number, sendAt: string) =>
    request<DraftAnswer>('POST', `/api/user-drafts/${id}/schedule`, { body: { send_at: sendAt } }),
  unschedule: (id: number) => request<DraftAnswer>('POST', `/api/user-drafts/${id}/unschedule`),
  discard: (id: number) => request<DraftAnswer>('POST', `/api/user-drafts/${id}/discard`),
  reopen: (id: number) => request<DraftAnswer>('POST', `/api/user-drafts/${id}/reopen`),
  regenerate: (id: number, instruction: string) =>
    request<DraftAnswer & Ok>('POST', `/api/user-drafts/${id}/regenerate`, { body: { instruction } }),
  regenerateForEmail: (emailId: number, instruction?: string) =>
    request<DraftAnswer & Ok>('POST', '/api/user-drafts/regenerate-for-email', {
      body: instruction ? { email_id: emailId, instruction } : { email_id: emailId },
    }),
  send: (id: number) => request<Ok>('POST', `/api/user-drafts/${id}/send`),

  composeExtras: () => request<ComposeExtras>('GET', '/api/compose-extras'),
  saveComposeExtras: (extras: ComposeExtras) => request<ComposeExtras>('PUT', '/api/compose-extras', { body: extras }),
  uploadTemplateFiles: (templateId: string, files: File[], onProgress?: (p: UploadProgress) => void) =>
    upload<Pick<ComposeExtras, 'templates'>>(
      `/api/compose-extras/templates/${encodeURIComponent(templateId)}/attachments`,
      files,
      onProgress,
    ),
  deleteTemplateFile: (templateId: string, index: number) =>
    request<Pick<ComposeExtras, 'templates'>>(
      'DELETE',
      `/api/compose-extras/templates/${encodeURIComponent(templateId)}/attachments/${index}`,
    ),
  markdown: (text: string) => request<{ html: string }>('POST', '/api/compose-extras/markdown', { body: { text } }),
  sanitizeHtml: (html: string) => request<{ html: string }>('POST', '/api/compose-extras/sanitize-html', { body: { html } }),
  preview: (html: string) => request<{ html: string }>('POST', '/api/compose-extras/preview', { body: { html } }),
};
