// Application-wide state: the metadata loaded once at start, the settings, the
// accounts (polled for their sync status) and each account's folder list.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { api, type Account, type Category, type Folder, type Meta, type Settings } from './api';

export interface AppState {
  meta: Meta;
  categories: Map<string, Category>;
  settings: Settings;
  setSettings: (s: Settings) => void;
  accounts: Account[];
  refreshAccounts: () => Promise<Account[]>;
  /** Accounts whose manual sync was just started and has not reported back yet. */
  syncPending: Set<number>;
  syncNow: (id: number, folder?: string) => Promise<void>;
  folders: Record<number, Folder[]>;
  refreshFolders: (accountId?: number, fromServer?: boolean) => Promise<void>;
  /** Bumped whenever an account finished a sync, so views can reload their mail. */
  mailEpoch: number;
  bumpMail: () => void;
  /** AI is switched on with an active profile: only then are messages categorised. */
  aiReady: boolean;
  refreshAi: () => Promise<void>;
}

const Ctx = createContext<AppState | null>(null);

export function useApp(): AppState {
  const s = useContext(Ctx);
  if (!s) throw new Error('useApp outside AppProvider');
  return s;
}

const FAST_POLL_MS = 2500;
const SLOW_POLL_MS = 20_000;
const SYNC_WAIT_MS = 90_000;

export function AppProvider({
  meta,
  initialSettings,
  initialAccounts,
  children,
}: {
  meta: Meta;
  initialSettings: Settings;
  initialAccounts: Account[];
  children: ReactNode;
}) {
  const [settings, setSettings] = useState(initialSettings);
  const [accounts, setAccounts] = useState(initialAccounts);
  const [folders, setFolders] = useState<Record<number, Folder[]>>({});
  const [syncPending, setSyncPending] = useState<Map<number, { since: string | null; at: number }>>(new Map());
  const [mailEpoch, setMailEpoch] = useState(0);
  const [aiReady, setAiReady] = useState(false);
  const refreshAi = useCallback(async () => {
    try {
      const a = await api.aiProfiles();
      setAiReady(a.ai_enabled && !!a.active_profile_id && a.profiles.some((p) => p.id === a.active_profile_id));
    } catch {
      // Left as it was; the AI settings page reports its own errors.
    }
  }, []);
  useEffect(() => {
    void refreshAi();
  }, [refreshAi]);
  const prevAccounts = useRef(initialAccounts);

  const refreshFolders = useCallback(async (accountId?: number, fromServer = false) => {
    const ids = accountId !== undefined ? [accountId] : prevAccounts.current.map((a) => a.id);
    await Promise.all(
      ids.map(async (id) => {
        try {
          const { folders: list } = await api.folders(id, fromServer);
          setFolders((f) => ({ ...f, [id]: list }));
        } catch {
          // The account may have no connection yet; its tree stays as it was.
        }
      }),
    );
  }, []);

  const refreshAccounts = useCallback(async () => {
    const { accounts: list } = await api.accounts();
    const before = new Map(prevAccounts.current.map((a) => [a.id, a]));
    let finished = false;
    const added: number[] = [];
    for (const a of list) {
      const old = before.get(a.id);
      if (!old) added.push(a.id);
      else if (old.last_sync_at !== a.last_sync_at || (old.status === 'syncing' && a.status !== 'syncing')) finished = true;
      // A long first sync reports its progress; show the mail as it arrives.
      else if (a.status === 'syncing' && old.status_detail !== a.status_detail) finished = true;
    }
    prevAccounts.current = list;
    setAccounts(list);
    setSyncPending((m) => {
      if (!m.size) return m;
      const next = new Map(m);
      for (const a of list) {
        const p = next.get(a.id);
        if (!p) continue;
        // Done once a sync ended after the request and none runs or waits: a
        // folder asked for while another sync ran is queued behind it, and a
        // sync that ended just before the request (the IDLE watcher's) must
        // not pass for the one asked for.
        const done =
          (a.last_sync_at !== p.since && !a.sync_running && !a.sync_queued) ||
          a.status === 'auth_error' ||
          a.status === 'connection_error' ||
          Date.now() - p.at > SYNC_WAIT_MS;
        if (done) next.delete(a.id);
      }
      for (const id of next.keys()) if (!list.some((a) => a.id === id)) next.delete(id);
      return next;
    });
    if (finished) {
      setMailEpoch((e) => e + 1);
      void refreshFolders();
    }
    for (const id of added) void refreshFolders(id);
    return list;
  }, [refreshFolders]);

  const syncNow = useCallback(
    async (id: number, folder?: string) => {
      const acc = prevAccounts.current.find((a) => a.id === id);
      setSyncPending((m) => new Map(m).set(id, { since: acc?.last_sync_at ?? null, at: Date.now() }));
      try {
        const answer = await api.syncAccount(id, folder);
        if (!answer.started && answer.reason !== 'syncing') {
          setSyncPending((m) => {
            const next = new Map(m);
            next.delete(id);
            return next;
          });
          throw new Error(answer.reason === 'no_credentials' ? '该账号缺少登录凭据，请在设置中重新输入密码' : '无法开始同步');
        }
      } catch (err) {
        setSyncPending((m) => {
          const next = new Map(m);
          next.delete(id);
          return next;
        });
        throw err;
      }
      void refreshAccounts();
    },
    [refreshAccounts],
  );

  // Poll the accounts: quickly while something syncs, slowly otherwise.
  const busy = accounts.some((a) => a.status === 'syncing' || a.status === 'never_synced') || syncPending.size > 0;
  useEffect(() => {
    const t = setInterval(() => void refreshAccounts().catch(() => {}), busy ? FAST_POLL_MS : SLOW_POLL_MS);
    return () => clearInterval(t);
  }, [busy, refreshAccounts]);

  useEffect(() => {
    void refreshFolders();
  }, [refreshFolders]);

  const categories = useMemo(() => new Map(meta.categories.map((c) => [c.key, c])), [meta]);
  const pendingIds = useMemo(() => new Set(syncPending.keys()), [syncPending]);
  const bumpMail = useCallback(() => setMailEpoch((e) => e + 1), []);

  const value: AppState = {
    meta,
    categories,
    settings,
    setSettings,
    accounts,
    refreshAccounts,
    syncPending: pendingIds,
    syncNow,
    folders,
    refreshFolders,
    mailEpoch,
    bumpMail,
    aiReady,
    refreshAi,
  };
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}
