// The main window: top bar with search and notifications, then three panes
// (accounts and folders, the message list, the reading pane). Owns what is
// selected and opened, runs the actions on messages and the keyboard shortcuts.
import { lazy, Suspense, useCallback, useEffect, useRef, useState, useSyncExternalStore, type MouseEvent } from 'react';
import { api, errorMessage, type EmailAction, type EmailDetail, type EmailListAnswer, type EmailSummary } from '../api';
import { Icon } from '../components/Icon';
import { Button, IconButton, useToast } from '../components/ui';
import { archiveFolderOf, folderKind, folderLabel, folderLabelByName, isOutgoingFolder } from '../lib/folders';
import type { PaletteEntry } from '../lib/commands';
import { senderLabel } from '../lib/format';
import { actionLabel } from '../lib/jobs';
import { attempt } from '../lib/attempt';
import type { Route, SettingsTab } from '../lib/routes';
import type { ReplyKind } from '../lib/quote';
import { SearchBox } from './SearchBox';
import { filtersActive } from '../lib/query';
import { usePrefs } from '../lib/prefs';
import { rowAfterRemoval } from '../lib/advance';
import { movedThreadRows } from '../lib/threads';
import { useApp } from '../state';
import { ArchiveBanner } from './ArchiveBanner';
import { FilterBar } from './FilterBar';
import { FolderDialogView, type FolderDialog } from './FolderDialogs';
import { MessageList } from './MessageList';
import { MoveDialog } from './MoveDialog';
import { NotificationBell } from './NotificationBell';
import { CommandPalette } from './CommandPalette';
import { ConversationPane } from './ConversationPane';
import { ReadingPane, type ReadingPaneProps } from './ReadingPane';
import { ShortcutHelp } from './ShortcutHelp';
import { Sidebar } from './Sidebar';
import { useMailKeys } from './useMailKeys';
import { useMailList } from './useMailList';
import { useMessageActions, type RunningJob } from './useMessageActions';
import { useSelection } from './useSelection';

// Questions about selected mail load with the panel, on first use.
const ContextChatPanel = lazy(() => import('../assistant/ContextChatPanel'));

const ROW_HEIGHT: Record<string, number> = { compact: 64, standard: 72, large: 80 };
const DENSE_ROW_HEIGHT: Record<string, number> = { compact: 46, standard: 50, large: 54 };

export function MailView({
  onOpenSettings,
  hidden,
  firstPage,
  onGo,
  onCompose,
  onAnswer,
  onAiReply,
  openRequest,
}: {
  onOpenSettings: (to?: SettingsTab | 'addAccount') => void;
  hidden: boolean;
  firstPage?: Promise<EmailListAnswer>;
  onGo: (to: Route) => void;
  /** A new message, from the account on screen when there is one (to someone, from the palette). */
  onCompose: (accountId?: number, to?: string) => void;
  onAnswer: (kind: ReplyKind, d: EmailDetail) => void;
  onAiReply: (d: EmailDetail) => void;
  /** A message another page asked to open (a new object for every request). */
  openRequest?: { id: number };
}) {
  const app = useApp();
  const [prefs, setPrefs] = usePrefs();
  const dense = prefs.listDensity === 'compact';
  const { settings, folders, accounts, categories, refreshFolders, mailEpoch } = app;
  const toast = useToast();
  const { view, setView, filters, setFilters, searchText, setSearchText, built, store, total, conversations, caughtUp, groupingText } = useMailList({ firstPage, accounts, mailEpoch });
  const sel = useSelection(store);
  const { cursor, setCursor, selection, setSelection, moveTo, toggle } = sel;
  const [openId, setOpenId] = useState<number | null>(null);
  const [openSummary, setOpenSummary] = useState<EmailSummary | undefined>(undefined);
  const [help, setHelp] = useState(false);
  const [palette, setPalette] = useState(false);
  const [moveIds, setMoveIds] = useState<number[] | null>(null);
  const [folderDialog, setFolderDialog] = useState<FolderDialog | null>(null);
  const [readerReload, setReaderReload] = useState(0);
  // Back from a page laid over the mail (compose, the assistant): the open
  // message is read again, so what changed meanwhile (a reply draft now
  // waiting, say) shows.
  const wasHidden = useRef(hidden);
  useEffect(() => {
    if (wasHidden.current && !hidden) setReaderReload((r) => r + 1);
    wasHidden.current = hidden;
  }, [hidden]);
  const [asking, setAsking] = useState<{ key: number; items: { id: number; subject: string }[] } | null>(null);
  const askAbout = (items: { id: number; subject: string }[]) => {
    if (items.length) setAsking({ key: Date.now(), items: items.map(({ id, subject }) => ({ id, subject })) });
  };
  const searchBox = useRef<HTMLInputElement>(null);

  // A new list starts with nothing chosen, and the pane follows it: a message
  // of the previous list must not stay open with a toolbar that would still
  // act on it.
  const reset = sel.reset;
  useEffect(() => {
    reset();
    setOpenId(null);
  }, [reset, built, conversations]);

  // A conversation's row id is its newest message's, so it changes when mail
  // arrives in it: the chosen and open conversations follow their new row.
  const threadOf = useRef(new Map<number, number>());
  useEffect(() => {
    if (!conversations) return;
    const known = new Map<number, number>();
    for (const id of openId === null ? selection : [...selection, openId]) {
      const thread = store.find(id)?.thread_id ?? threadOf.current.get(id);
      if (thread !== undefined) known.set(id, thread);
    }
    threadOf.current = known;
  }, [conversations, selection, openId, store]);
  useEffect(() => {
    if (!conversations) return;
    return store.subscribe(() => {
      if (store.loading || !threadOf.current.size) return;
      const ids = openId === null ? [...selection] : [...selection, openId];
      if (!ids.some((id) => store.indexOf(id) < 0 && threadOf.current.has(id))) return;
      const rows = store.loadedIds().map((id) => ({ id, thread_id: store.find(id)?.thread_id }));
      const moved = movedThreadRows(ids, threadOf.current, rows);
      if (!moved.size) return;
      if (openId !== null && moved.has(openId)) setOpenId(moved.get(openId)!);
      if ([...selection].some((id) => moved.has(id))) setSelection(new Set([...selection].map((id) => moved.get(id) ?? id)));
    });
  }, [conversations, selection, openId, store, setSelection]);

  // The open message's row, for live flags in the reading pane.
  const listed = useSyncExternalStore(store.subscribe, () => (openId !== null ? store.find(openId) : undefined));
  const liveSummary = listed ?? (openSummary?.id === openId ? openSummary : undefined);

  const archiveOf = useCallback((accountId: number) => archiveFolderOf(folders[accountId]), [folders]);
  const outgoing = useCallback((item: EmailSummary) => isOutgoingFolder(folders[item.account_id], item.folder), [folders]);
  const inArchive = (item: { account_id: number; folder: string } | undefined) => !!item && item.folder === archiveOf(item.account_id);

  const itemsById = (ids: number[]): EmailSummary[] => {
    const out: EmailSummary[] = [];
    for (const id of ids) {
      const i = store.indexOf(id);
      const it = i >= 0 ? store.item(i) : id === openId ? liveSummary : undefined;
      if (it) out.push(it);
    }
    return out;
  };

  // The message that opens once the open one has left the list (处理后).
  const advanceTo = useRef<EmailSummary | null>(null);
  const { perform, trackJob, jobs, undoLast } = useMessageActions({
    store,
    folders,
    beforeRemove: (ids) => {
      if (openId === null || !ids.includes(openId)) return;
      advanceTo.current = rowAfterRemoval(prefs.afterRemoval, store.indexOf(openId), new Set(ids), store.total ?? 0, (i) => store.item(i));
    },
    onRemoved: (ids) => {
      setSelection((sel) => (ids.some((id) => sel.has(id)) ? new Set() : sel));
      if (openId === null || !ids.includes(openId)) return;
      const next = advanceTo.current;
      advanceTo.current = null;
      const at = next ? store.indexOf(next.id) : -1;
      if (next && at >= 0) openAt(at, next);
      else setOpenId(null);
    },
  });

  const openAt = useCallback(
    (index: number, item: EmailSummary) => {
      moveTo(index);
      setOpenId(item.id);
      setOpenSummary(item);
      if (!item.is_read) void perform([item], 'read', undefined, true);
    },
    [moveTo, perform],
  );

  // Opens a message that may not be in the list (a notification's); it is
  // marked read once the pane has loaded it.
  const readWhenLoaded = useRef<number | null>(null);
  const openById = (id: number) => {
    setSelection(new Set());
    const i = store.indexOf(id);
    const it = i >= 0 ? store.item(i) : undefined;
    if (it) {
      openAt(i, it);
      return;
    }
    setCursor(-1);
    setOpenId(id);
    setOpenSummary(undefined);
    readWhenLoaded.current = id;
  };
  useEffect(() => {
    if (openRequest) openById(openRequest.id);
    // Only a new request opens; the list changing under it must not reopen it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [openRequest]);
  const onLoaded = (d: EmailSummary) => {
    if (d.id !== openId) return;
    if (!listed) setOpenSummary(d);
    if (readWhenLoaded.current === d.id) {
      readWhenLoaded.current = null;
      if (!d.is_read) void perform([d], 'read', undefined, true).then((ok) => ok && setOpenSummary({ ...d, is_read: true }));
    }
  };

  const onRowClick = useCallback(
    (index: number, item: EmailSummary, e: MouseEvent) => {
      if (e.metaKey || e.ctrlKey || e.shiftKey) toggle(index, item, e.shiftKey);
      else {
        setSelection(new Set());
        openAt(index, item);
      }
    },
    [openAt, toggle, setSelection],
  );

  // The messages a command applies to: the selection, else the message shown, else the cursor row.
  const targets = (): EmailSummary[] => {
    if (selection.size) return itemsById([...selection]);
    if (liveSummary) return [liveSummary];
    const it = cursor >= 0 ? store.item(cursor) : undefined;
    return it ? [it] : [];
  };

  const archiveToggle = (items: EmailSummary[]) => {
    if (!items.length) return;
    const viewIsArchive = view.kind === 'folder' && view.folder === archiveOf(view.accountId);
    const action: EmailAction = items.length === 1 ? (inArchive(items[0]) ? 'unarchive' : 'archive') : viewIsArchive ? 'unarchive' : 'archive';
    void perform(items, action);
  };

  // Every unread message of a folder, found page by page, marked read as one undoable action.
  const markAllRead = async (accountId: number, folder: string) => {
    const unread: EmailSummary[] = [];
    try {
      for (let offset = 0; ; offset += 200) {
        const page = await api.emails({ account_id: accountId, folder, is_read: false, offset, limit: 200 });
        unread.push(...page.items);
        if (page.items.length < 200 || unread.length >= page.total) break;
      }
    } catch (err) {
      toast(errorMessage(err), 'error');
      return;
    }
    if (!unread.length) {
      toast('没有未读邮件', 'info');
      return;
    }
    void perform(unread, 'read');
  };

  const startMove = (items: EmailSummary[]) => {
    if (!items.length) return;
    if (new Set(items.map((i) => i.account_id)).size > 1) {
      toast('不同账号的邮件无法一起移动', 'error');
      return;
    }
    setMoveIds(items.map((i) => i.id));
  };

  const goToView = (v: typeof view) => {
    setView(v);
    // A folder other than INBOX is only synced on demand: opening it
    // fetches what arrived there since (quietly: a sync already
    // running or missing credentials show in the account's status).
    if (v.kind === 'folder') void app.syncNow(v.accountId, v.folder).catch(() => {});
    setSearchText('');
    setFilters((f) => ({ ...f, search: '' }));
  };

  // g i / g s / g d / g a: that folder of the account on screen (the first
  // account's from 所有收件箱, which is itself where g i stays).
  const goTo = (kind: 'inbox' | 'sent' | 'drafts' | 'archive') => {
    if (kind === 'inbox' && view.kind === 'all_inboxes') return goToView(view);
    const accountId = view.kind === 'folder' ? view.accountId : accounts[0]?.id;
    if (accountId === undefined) return;
    const folder = folders[accountId]?.find((f) => folderKind(f) === kind)?.name ?? (kind === 'inbox' ? 'INBOX' : undefined);
    if (folder) goToView({ kind: 'folder', accountId, folder });
    else toast(`该账号没有${({ sent: '已发送', drafts: '草稿箱', archive: '归档' } as const)[kind as 'sent']}文件夹`, 'error');
  };

  // r / a / f answer the message itself, so its full record is read first.
  const answer = async (kind: ReplyKind, item: EmailSummary) => {
    const d = await attempt(() => api.email(item.id, false), { toast });
    if (d) onAnswer(kind, d);
  };

  const composeHere = (to?: string) => onCompose(view.kind === 'folder' ? view.accountId : undefined, to);

  const forwardKey = useMailKeys({
    hidden,
    enabled: settings.shortcuts_enabled,
    store,
    sel,
    openAt,
    targets,
    archiveToggle,
    perform,
    startMove,
    undoLast,
    compose: () => composeHere(),
    answer: (kind, item) => void answer(kind, item),
    goTo,
    openPalette: () => setPalette(true),
    searchBox,
    help,
    setHelp,
  });

  // The palette's actions apply to what the keys would act on.
  const paletteEntries = (): PaletteEntry[] => {
    const act = (id: string, label: string, hint: string, keywords: string, run: () => void): PaletteEntry => ({ id: `action:${id}`, group: '操作', label, hint, keywords, run });
    const on = (fn: (items: EmailSummary[]) => void) => () => {
      const t = targets();
      if (t.length) fn(t);
      else toast('请先选择或打开邮件', 'info');
    };
    const actions = [
      act('compose', '写邮件', 'c', 'compose new write', () => composeHere()),
      act('archive', '归档', 'e', 'archive', on(archiveToggle)),
      act('trash', '删除', '#', 'delete trash', on((t) => void perform(t, 'trash'))),
      act('move', '移动到…', 'v', 'move folder', on(startMove)),
      act('spam', '标为垃圾邮件', '!', 'spam junk', on((t) => void perform(t, 'junk'))),
      act('read', '标为已读', 'Shift+I', 'read', on((t) => void perform(t, 'read'))),
      act('unread', '标为未读', 'Shift+U', 'unread', on((t) => void perform(t, 'unread'))),
      act('undo', '撤销上一个操作', 'z', 'undo', undoLast),
      act('inbox', '转到收件箱', 'g i', 'inbox', () => goTo('inbox')),
      act('sent', '转到已发送', 'g s', 'sent', () => goTo('sent')),
      act('drafts', '转到草稿箱', 'g d', 'drafts', () => goTo('drafts')),
      act('archiveFolder', '转到归档', 'g a', 'archive', () => goTo('archive')),
      act('help', '键盘快捷键', '?', 'keyboard shortcuts help', () => setHelp(true)),
      act('settings', '设置', '', 'settings preferences', () => onOpenSettings()),
    ];
    const folderEntries = accounts.flatMap((a) =>
      (folders[a.id] ?? []).map(
        (f): PaletteEntry => ({
          id: `folder:${a.id}:${f.name}`,
          group: '文件夹',
          label: folderLabel(f),
          hint: accounts.length > 1 ? a.email : undefined,
          keywords: f.name,
          run: () => goToView({ kind: 'folder', accountId: a.id, folder: f.name }),
        }),
      ),
    );
    return [...actions, ...folderEntries];
  };
  const paletteSearch = useCallback(
    async (q: string, signal: AbortSignal): Promise<PaletteEntry[]> => {
      const [people, mail] = await Promise.allSettled([api.contacts({ q, limit: 5 }, signal), api.emails({ q, limit: 5 }, signal)]);
      if (signal.aborted) throw new DOMException('aborted', 'AbortError');
      const out: PaletteEntry[] = [];
      if (people.status === 'fulfilled') {
        for (const c of people.value.contacts.slice(0, 5)) {
          out.push({ id: `contact:${c.id}`, group: '联系人', label: c.name ? `写信给 ${c.name}` : `写信给 ${c.email}`, hint: c.email, run: () => composeHere(c.email) });
        }
      }
      if (mail.status === 'fulfilled') {
        for (const m of mail.value.items.slice(0, 5)) {
          out.push({ id: `email:${m.id}`, group: '邮件', label: m.subject || '（无主题）', hint: senderLabel(m.sender_name, m.sender_email), run: () => openById(m.id) });
        }
      }
      return out;
    },
    // The entries open through this render's functions; the search itself does not change.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  const onFolderDone = (accountId: number, message: string, renamed?: { from: string; to: string }, deleted?: string) => {
    toast(message, 'success');
    void refreshFolders(accountId);
    if (view.kind === 'folder' && view.accountId === accountId) {
      if (renamed && view.folder === renamed.from) setView({ ...view, folder: renamed.to });
      if (deleted && view.folder === deleted) setView({ kind: 'folder', accountId, folder: 'INBOX' });
    }
  };

  // Titles
  const account = view.kind === 'folder' ? accounts.find((a) => a.id === view.accountId) : undefined;
  const viewFolder = view.kind === 'folder' ? folders[view.accountId]?.find((f) => f.name === view.folder) : undefined;
  const title = filters.search.trim()
    ? `搜索“${filters.search.trim()}”`
    : view.kind === 'all_inboxes'
      ? '所有收件箱'
      : viewFolder
        ? folderLabel(viewFolder)
        : folderLabel({ name: view.folder, delim: '/', special_use: null, is_archive: false });
  const subtitle = filters.search.trim() ? (account ? `${account.email} 的全部文件夹` : '全部账号与文件夹') : account?.email;
  const selectedItems = selection.size ? itemsById([...selection]) : [];
  const viewIsArchive = view.kind === 'folder' && view.folder === archiveOf(view.accountId);
  // 整理收件箱: the AI classifies the inbox mail it has not seen, as a job with its progress bar.
  const inboxView = !filters.search.trim() && (view.kind === 'all_inboxes' || (view.kind === 'folder' && view.folder === 'INBOX'));
  const organizeInbox = async () => {
    const r = await attempt(() => api.organizeInbox(view.kind === 'folder' ? view.accountId : undefined), { toast, prefix: 'AI 整理未能开始：' });
    if (r) void trackJob(r.job_id, 'organize', 0);
  };
  // An empty list while its mail is still on the way is not an empty mailbox;
  // nor is the list from before a sync that just ended, until it is reloaded.
  const firstSync = (a: (typeof accounts)[number] | undefined) =>
    !!a && (a.status === 'never_synced' || (a.status === 'syncing' && !a.last_sync_at));
  const syncingHere =
    !filtersActive(filters) &&
    !filters.search.trim() &&
    ((view.kind === 'folder'
      ? app.syncPending.has(view.accountId) || firstSync(accounts.find((a) => a.id === view.accountId))
      : accounts.some(firstSync)) ||
      !caughtUp);
  const emptyText = filters.search.trim() ? '没有找到匹配的邮件' : filtersActive(filters) ? '没有符合筛选条件的邮件' : '这里还没有邮件';
  const moveItems = moveIds ? itemsById(moveIds) : [];
  const moveAccount = moveItems[0]?.account_id;

  // The pane shows the conversation of the open message when it has more
  // than one (a conversation's row says so; a single message's row does not
  // know, and the pane asks).
  const threadId = liveSummary?.thread_id !== undefined && (liveSummary.count ?? 2) > 1 ? liveSummary.thread_id : undefined;
  const paneProps: ReadingPaneProps = {
    id: openId,
    summary: listed,
    inArchive: inArchive(liveSummary),
    reloadKey: readerReload,
    onLoaded,
    onAction: (action) => {
      if (!liveSummary) return;
      const id = liveSummary.id;
      void perform([liveSummary], action).then((ok) => {
        // A message not in the list (a search moved on) shows its new flags by reloading.
        if (ok && store.indexOf(id) < 0 && openId === id) setReaderReload((r) => r + 1);
      });
    },
    onMove: () => liveSummary && startMove([liveSummary]),
    onJunk: () => liveSummary && void perform([liveSummary], 'junk'),
    onKey: forwardKey,
    onAnswer,
    onAiReply,
    onAsk: (d) => askAbout([d]),
    onOpenDraft: (draftId) => onGo({ name: 'compose', draftId }),
  };

  return (
    <div className="flex h-full flex-col" aria-hidden={hidden || undefined}>
      <header className="flex h-12 shrink-0 items-center gap-3 border-b border-gray-200 bg-white px-3">
        <div className="flex w-56 items-center gap-2 pl-1">
          <div className="flex h-7 w-7 items-center justify-center rounded-lg bg-indigo-600 text-white">
            <Icon name="mail" className="h-4 w-4" />
          </div>
          <span className="text-base font-semibold text-gray-900">Velmo</span>
        </div>
        <SearchBox
          value={searchText}
          onChange={setSearchText}
          inputRef={searchBox}
          relevance={!!filters.relevance}
          onRelevance={(on) => setFilters((f) => ({ ...f, relevance: on }))}
        />
        <div className="ml-auto flex items-center gap-1">
          <NotificationBell
            onOpen={(t) =>
              t.kind === 'email' ? openById(t.id) : t.kind === 'drafts' ? onGo({ name: 'drafts', tab: 'pending_review' }) : onOpenSettings('accounts')
            }
          />
          <IconButton label="AI 总管家" onClick={() => onGo({ name: 'assistant' })}>
            <Icon name="sparkles" className="h-5 w-5" />
          </IconButton>
          <IconButton label="键盘快捷键 (?)" onClick={() => setHelp(true)}>
            <Icon name="keyboard" className="h-5 w-5" />
          </IconButton>
          <IconButton label="设置" onClick={() => onOpenSettings()}>
            <Icon name="settings" className="h-5 w-5" />
          </IconButton>
        </div>
      </header>
      <ArchiveBanner onJob={(id, count) => void trackJob(id, 'archive', count)} />
      <div className="flex min-h-0 flex-1">
        <div className="w-60 shrink-0 border-r border-gray-200">
          <Sidebar
            view={view}
            onView={goToView}
            onDialog={setFolderDialog}
            onOpenSettings={onOpenSettings}
            onDropMessages={(accountId, folder, ids) => {
              const items = itemsById(ids);
              if (items.some((i) => i.account_id !== accountId)) {
                toast('邮件只能移动到同一账号的文件夹', 'error');
                return;
              }
              setSelection(new Set());
              void perform(items, 'move', folder);
            }}
            onMarkAllRead={(accountId, folder) => void markAllRead(accountId, folder)}
            onCompose={() => composeHere()}
            onGo={onGo}
          />
        </div>
        {/* The question panel is a column of its own: the list gives up width for it, so the message stays readable. */}
        <section className={`flex ${asking ? 'w-[18rem] min-w-[16rem]' : 'w-[27rem] min-w-[20rem]'} shrink-0 flex-col border-r border-gray-200 bg-white`} aria-label="邮件列表区域">
          <div className="flex items-center gap-2 px-3 pb-1 pt-3">
            <SelectAll
              selected={selection.size}
              total={total ?? 0}
              onChange={() => setSelection(selection.size ? new Set() : new Set(store.loadedIds()))}
            />
            <div className="min-w-0 flex-1">
              <h1 className="truncate text-base font-semibold text-gray-900" data-testid="list-title">
                {title}
              </h1>
              {subtitle ? <p className="truncate text-xs text-gray-400">{subtitle}</p> : null}
            </div>
            <span className="shrink-0 text-xs text-gray-400" data-testid="list-total">
              {total === null ? '' : `共 ${total.toLocaleString('zh-CN')} ${conversations ? '个会话' : '封'}`}
            </span>
            <button
              type="button"
              aria-pressed={conversations}
              title={conversations ? '每个会话一行；关闭后每封邮件一行' : '把同一会话的邮件合为一行'}
              onClick={() => setPrefs({ conversations: !conversations })}
              className={`shrink-0 rounded-full border px-2 py-0.5 text-xs ${
                conversations ? 'border-indigo-300 bg-indigo-50 text-indigo-700' : 'border-gray-200 bg-white text-gray-600 hover:bg-gray-50'
              }`}
              data-testid="conversation-toggle"
            >
              按会话
            </button>
            {app.aiReady && inboxView ? (
              <IconButton label="整理收件箱（AI 分类未分类的邮件）" disabled={jobs.some((j) => j.action === 'organize')} onClick={() => void organizeInbox()}>
                <Icon name="sparkles" className="h-4 w-4" />
              </IconButton>
            ) : null}
          </div>
          <FilterBar filters={filters} onChange={setFilters} rangeError={built.error} />
          {groupingText ? (
            <p className="px-3 pb-1 text-xs text-gray-400" role="status" data-testid="grouping-notice">
              {groupingText}
            </p>
          ) : null}
          {selection.size ? (
            <div className="flex flex-wrap items-center gap-1 border-b border-indigo-100 bg-indigo-50 px-3 py-1.5" role="toolbar" aria-label="批量操作" data-testid="batch-bar">
              <span className="mr-1 text-xs font-medium text-indigo-800">已选择 {selection.size} {conversations ? '个会话' : '封'}</span>
              <BatchButton icon={viewIsArchive ? 'inbox' : 'archive'} label={viewIsArchive ? '取消归档' : '归档'} onClick={() => archiveToggle(selectedItems)} />
              <BatchButton icon="trash" label="删除" onClick={() => void perform(selectedItems, 'trash')} />
              <BatchButton icon="move" label="移动到…" onClick={() => startMove(selectedItems)} />
              <BatchButton icon="mailOpen" label="标为已读" onClick={() => void perform(selectedItems, 'read')} />
              <BatchButton icon="mail" label="标为未读" onClick={() => void perform(selectedItems, 'unread')} />
              <BatchButton icon="star" label="加星标" onClick={() => void perform(selectedItems, 'star')} />
              <BatchButton icon="junk" label="标为垃圾邮件" onClick={() => void perform(selectedItems, 'junk')} />
              {app.aiReady ? <BatchButton icon="sparkles" label="问 AI" onClick={() => askAbout(selectedItems)} /> : null}
              <BatchButton icon="x" label="取消选择" onClick={() => setSelection(new Set())} />
            </div>
          ) : null}
          {jobs.map((j) => (
            <JobBar key={j.id} job={j} />
          ))}
          <MessageList
            store={store}
            rowHeight={(dense ? DENSE_ROW_HEIGHT : ROW_HEIGHT)[settings.ui_font] ?? 80}
            dense={dense}
            archiveView={viewIsArchive}
            hitFolder={filters.search.trim() ? (item) => folderLabelByName(folders[item.account_id], item.folder) : undefined}
            onQuick={(item, action) => {
              if (action === 'archive') archiveToggle([item]);
              else if (action === 'trash') void perform([item], 'trash');
              else if (action === 'read') void perform([item], item.is_read ? 'unread' : 'read');
              else void perform([item], item.starred ? 'unstar' : 'star');
            }}
            dragIds={(item) => (selection.has(item.id) ? [...selection] : [item.id])}
            outgoing={outgoing}
            cursor={cursor}
            openId={openId}
            selection={selection}
            categories={categories}
            showAccount={view.kind === 'all_inboxes' || !!filters.search.trim()}
            emptyText={emptyText}
            emptyBusy={syncingHere}
            onRowClick={onRowClick}
            onToggle={toggle}
            onFirstPaint={() => performance.mark('velmo:list-painted')}
          />
        </section>
        <div className="min-w-0 flex-1">
          {openId !== null && threadId !== undefined ? (
            <ConversationPane {...paneProps} id={openId} threadId={threadId} onAskAll={askAbout} />
          ) : (
            <ReadingPane {...paneProps} />
          )}
        </div>
        {asking ? (
          <Suspense fallback={null}>
            <ContextChatPanel key={asking.key} emailIds={asking.items.map((i) => i.id)} subjects={asking.items.map((i) => i.subject)} onClose={() => setAsking(null)} />
          </Suspense>
        ) : null}
      </div>
      {palette ? <CommandPalette entries={paletteEntries()} search={paletteSearch} onClose={() => setPalette(false)} /> : null}
      {help ? <ShortcutHelp enabled={settings.shortcuts_enabled} onClose={() => setHelp(false)} /> : null}
      {moveIds && moveAccount !== undefined ? (
        <MoveDialog
          folders={folders[moveAccount] ?? []}
          current={moveItems.length === 1 ? moveItems[0].folder : view.kind === 'folder' ? view.folder : null}
          count={moveItems.reduce((n, i) => n + (i.view_ids?.length || 1), 0)}
          onClose={() => setMoveIds(null)}
          onMove={(folder) => {
            setMoveIds(null);
            void perform(moveItems, 'move', folder);
          }}
        />
      ) : null}
      {folderDialog ? <FolderDialogView dialog={folderDialog} onClose={() => setFolderDialog(null)} onDone={onFolderDone} /> : null}
    </div>
  );
}

/** The list's select-all box: mixed while only some rows are selected. */
function SelectAll({ selected, total, onChange }: { selected: number; total: number; onChange: () => void }) {
  const ref = useRef<HTMLInputElement>(null);
  const mixed = selected > 0 && selected < total;
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = mixed;
  }, [mixed]);
  const label = selected ? '取消选择' : '全选已加载的邮件';
  return (
    <input
      ref={ref}
      type="checkbox"
      aria-label={label}
      title={label}
      checked={selected > 0 && !mixed}
      onChange={onChange}
      data-testid="select-all"
      className="h-3.5 w-3.5 rounded border-gray-300 text-indigo-600 focus:ring-indigo-500"
    />
  );
}

function BatchButton({ icon, label, onClick }: { icon: Parameters<typeof Icon>[0]['name']; label: string; onClick: () => void }) {
  return (
    <Button variant="ghost" className="px-2 py-1 text-xs text-indigo-800 hover:bg-indigo-100" onClick={onClick}>
      <Icon name={icon} className="h-3.5 w-3.5" />
      {label}
    </Button>
  );
}

function JobBar({ job }: { job: RunningJob }) {
  const pct = Math.round((job.job?.progress ?? 0) * 100);
  return (
    <div className="border-b border-gray-100 bg-white px-3 py-2" role="status" data-testid="job-progress">
      <div className="mb-1 flex items-center justify-between text-xs text-gray-600">
        <span>
          {job.action === 'organize' ? '正在 AI 整理收件箱' : `正在${actionLabel(job.action)} ${job.count} 封邮件`}
          {job.job?.detail ? ` · ${job.job.detail}` : '…'}
        </span>
        <span className="tabular-nums">{pct}%</span>
      </div>
      <div className="h-1.5 overflow-hidden rounded-full bg-gray-100" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct} aria-label={`${actionLabel(job.action)}进度`}>
        <div className="h-full rounded-full bg-indigo-500 transition-all" style={{ width: `${Math.max(4, pct)}%` }} />
      </div>
    </div>
  );
}
