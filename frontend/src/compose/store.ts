// The page's one set of open drafts. It outlives the workbench: a draft keeps
// saving after the workbench is closed, and the tabs are there again when it
// is reopened.
import { api } from '../api';
import { DraftStore } from '../lib/draftStore';

let store: DraftStore | null = null;

export function draftStore(): DraftStore {
  if (!store) {
    const s = new DraftStore(
      {
        load: async (id) => (await api.draft(id)).draft,
        create: async (fields) => (await api.createDraft(fields)).draft,
        patch: (id, fields, keepalive) => api.patchDraft(id, fields, keepalive),
      },
      window.localStorage,
    );
    window.addEventListener('pagehide', () => s.flushOnUnload());
    store = s;
  }
  return store;
}
