// From what the user picked in the mail view to the query of GET /api/emails.
import type { EmailQuery } from '../api/types';
import { rangeBounds, type DateRange } from './dates';

/** Which mailbox the list shows: everything's inbox, or one folder of one account. */
export type View = { kind: 'all_inboxes' } | { kind: 'folder'; accountId: number; folder: string };

export interface ListFilters {
  search: string;
  unread: boolean;
  starred: boolean;
  attachments: boolean;
  category: string;
  range: DateRange;
  /** Rank search hits by relevance instead of newest first. */
  relevance?: boolean;
}

export const EMPTY_FILTERS: ListFilters = {
  search: '',
  unread: false,
  starred: false,
  attachments: false,
  category: '',
  range: { kind: 'all' },
};

export interface BuiltQuery {
  query: EmailQuery;
  /** Stable text of the query: a new key means a new list. */
  key: string;
  error?: string;
}

export function buildEmailQuery(view: View, f: ListFilters, now: Date): BuiltQuery {
  const query: EmailQuery = {};
  if (view.kind === 'folder') {
    query.account_id = view.accountId;
    query.folder = view.folder;
  }
  // A search covers every folder of the account (the service ignores the folder then).
  const q = f.search.trim();
  if (q) query.q = q;
  if (q && f.relevance) query.sort = 'relevance';
  if (f.unread) query.is_read = false;
  if (f.starred) query.starred = true;
  if (f.attachments) query.has_attachments = true;
  if (f.category) query.category = f.category;
  const bounds = rangeBounds(f.range, now);
  if (!bounds.error) {
    if (bounds.after) query.after = bounds.after;
    if (bounds.before) query.before = bounds.before;
  }
  const key = JSON.stringify(
    Object.keys(query)
      .sort()
      .map((k) => [k, query[k as keyof EmailQuery]]),
  );
  return { query, key, error: bounds.error };
}

export function filtersActive(f: ListFilters): boolean {
  return f.unread || f.starred || f.attachments || !!f.category || f.range.kind !== 'all';
}
