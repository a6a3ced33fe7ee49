// The list on screen: the view (every inbox or one folder), its filters and
// the search typed, and the store that pages its rows in from the service:
// one row per conversation (GET /api/threads) or per message (GET /api/emails).
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { api, errorMessage, type Account, type EmailListAnswer, type EmailQuery } from '../api';
import { useToast } from '../components/ui';
import { ListStore } from '../lib/listStore';
import { usePrefs } from '../lib/prefs';
import { buildEmailQuery, EMPTY_FILTERS, type ListFilters, type View } from '../lib/query';
import { groupingNotice, threadRow } from '../lib/threads';

/** The key of a list: the mode is part of it, so switching starts a new list. */
export function listKey(conversations: boolean, queryKey: string): string {
  return `${conversations ? 'threads' : 'emails'}:${queryKey}`;
}

/** A page of the list: threads as rows (see lib/threads), or messages. */
export async function fetchRows(conversations: boolean, query: EmailQuery, signal?: AbortSignal): Promise<EmailListAnswer> {
  if (!conversations) return api.emails(query, signal);
  const page = await api.threads(query, signal);
  return { total: page.total, items: page.items.map(threadRow), pending: page.pending ?? 0 };
}

// How often a list whose messages are still being grouped is read again.
const GROUPING_POLL_MS = 3000;

export function useMailList({ firstPage, accounts, mailEpoch }: { firstPage?: Promise<EmailListAnswer>; accounts: Account[]; mailEpoch: number }) {
  const toast = useToast();
  const [view, setView] = useState<View>({ kind: 'all_inboxes' });
  const [filters, setFilters] = useState<ListFilters>(EMPTY_FILTERS);
  const [searchText, setSearchText] = useState('');
  const [{ conversations }] = usePrefs();

  // Search as the user types, once typing pauses.
  useEffect(() => {
    const t = setTimeout(() => setFilters((f) => (f.search === searchText ? f : { ...f, search: searchText })), 200);
    return () => clearTimeout(t);
  }, [searchText]);

  const built = useMemo(() => buildEmailQuery(view, filters, new Date()), [view, filters]);
  // Messages not yet grouped into conversations, as the last answer said: a
  // new object per answer while any wait, so each answer schedules the next look.
  const [pending, setPending] = useState<{ count: number }>({ count: 0 });
  const hearPending = useRef((answer: EmailListAnswer) => {
    const count = answer.pending ?? 0;
    setPending((p) => (count === 0 && p.count === 0 ? p : { count }));
    return answer;
  });
  const storeRef = useRef<ListStore | null>(null);
  if (!storeRef.current) {
    storeRef.current = new ListStore(() => Promise.resolve({ total: 0, items: [] }));
    if (firstPage) storeRef.current.prime(listKey(conversations, buildEmailQuery({ kind: 'all_inboxes' }, EMPTY_FILTERS, new Date()).key), firstPage.then(hearPending.current));
  }
  const store = storeRef.current;
  // Only the total matters here; the list subscribes to its rows itself, so a
  // page arriving does not redraw the whole window.
  const total = useSyncExternalStore(store.subscribe, () => store.total);

  useEffect(() => {
    store.onError = (err) => toast(`加载邮件失败：${errorMessage(err)}`, 'error');
  }, [store, toast]);

  useEffect(() => {
    const query = built.query;
    const heard = hearPending.current;
    store.setQuery(listKey(conversations, built.key), (offset, limit, signal) => fetchRows(conversations, { ...query, offset, limit }, signal).then(heard));
  }, [store, built.key, built.query, conversations]);

  // While messages wait to be grouped each shows alone: read the list again
  // every few seconds until none is left.
  const groupingText = groupingNotice(conversations, pending.count);
  useEffect(() => {
    if (!groupingText) return;
    const t = setTimeout(() => store.invalidate(), GROUPING_POLL_MS);
    return () => clearTimeout(t);
  }, [store, groupingText, pending]);

  // The account on screen was deleted: back to every inbox.
  useEffect(() => {
    if (view.kind === 'folder' && !accounts.some((a) => a.id === view.accountId)) setView({ kind: 'all_inboxes' });
  }, [accounts, view]);

  // New mail arrived (a sync finished): refresh what is on screen. Until the
  // refreshed rows are in, the list still shows the mail from before that
  // sync (`caughtUp` false): an empty list then says nothing yet.
  const firstEpoch = useRef(true);
  const refreshedFor = useRef(mailEpoch);
  const [shownEpoch, setShownEpoch] = useState(mailEpoch);
  useEffect(() => {
    if (firstEpoch.current) {
      firstEpoch.current = false;
      return;
    }
    refreshedFor.current = mailEpoch;
    store.invalidate();
    if (!store.loading) setShownEpoch(mailEpoch);
  }, [store, mailEpoch]);
  useEffect(
    () =>
      store.subscribe(() => {
        if (!store.loading) setShownEpoch(refreshedFor.current);
      }),
    [store],
  );

  useEffect(() => () => store.dispose(), [store]);

  return { view, setView, filters, setFilters, searchText, setSearchText, built, store, total, conversations, caughtUp: shownEpoch === mailEpoch, groupingText };
}
