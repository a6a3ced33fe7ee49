// The address book (contacts aggregated per address, groups by address) and
// the three sender lists.
import { request } from './client';
import type {
  Contact,
  ContactCounts,
  ContactGroup,
  ContactQuery,
  ContactSuggestion,
  SenderListAddAnswer,
  SenderListEntry,
  SenderListType,
} from './types';

type Ok = { ok: true };
export interface ContactInput {
  email?: string;
  name?: string;
  phone?: string;
  notes?: string;
}

export const contactsApi = {
  contacts: (query: ContactQuery, signal?: AbortSignal) =>
    request<{ contacts: Contact[]; counts: ContactCounts }>('GET', '/api/contacts', { query: { ...query }, signal }),
  suggest: (q: string, signal?: AbortSignal) =>
    request<{ items: ContactSuggestion[] }>('GET', '/api/contacts/suggest', { query: { q, limit: 8 }, signal }),
  contact: (id: number) => request<{ contact: Contact; rows: unknown[] }>('GET', `/api/contacts/${id}`),
  createContact: (input: ContactInput) => request<{ contact: Contact }>('POST', '/api/contacts', { body: input }),
  patchContact: (id: number, input: ContactInput) =>
    request<{ contact: Contact }>('PATCH', `/api/contacts/${id}`, { body: input }),
  deleteContact: (id: number) => request<Ok>('DELETE', `/api/contacts/${id}`),
  groups: (signal?: AbortSignal) => request<{ groups: ContactGroup[] }>('GET', '/api/contacts/groups', { signal }),
  createGroup: (name: string) => request<{ group: ContactGroup }>('POST', '/api/contacts/groups', { body: { name } }),
  renameGroup: (id: number, name: string) =>
    request<{ group: ContactGroup }>('PATCH', `/api/contacts/groups/${id}`, { body: { name } }),
  deleteGroup: (id: number) => request<Ok>('DELETE', `/api/contacts/groups/${id}`),
  addMembers: (id: number, emails: string[]) =>
    request<Ok & { added: number }>('POST', `/api/contacts/groups/${id}/members`, { body: { emails } }),
  removeMembers: (id: number, emails: string[]) =>
    request<Ok & { removed: number }>('POST', `/api/contacts/groups/${id}/members/remove`, { body: { emails } }),

  senderLists: () =>
    request<{ entries: SenderListEntry[]; whitelist: string[]; blacklist: string[] }>('GET', '/api/sender-lists'),
  addSenderList: (pattern: string, listType: SenderListType) =>
    request<SenderListAddAnswer>('POST', '/api/sender-lists', { body: { pattern, list_type: listType } }),
  deleteSenderList: (id: number) => request<Ok>('DELETE', `/api/sender-lists/${id}`),
};
