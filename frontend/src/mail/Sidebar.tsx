// Left pane: the unified inbox, then each account with its colour, its live
// sync status and its folder tree (unread counts, special-folder icons).
import { useAttempt } from '../hooks/useAttempt';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { type Account, type Folder } from '../api';
import { Icon, Spinner, type IconName } from '../components/Icon';
import { Button, IconButton, useToast } from '../components/ui';
import { buildFolderTree, folderGuard, type FolderKind, type FolderNode } from '../lib/folders';
import { explainError } from '../lib/errorText';
import { formatRelative } from '../lib/format';
import type { View } from '../lib/query';
import type { Route, SettingsTab } from '../lib/routes';
import { useApp } from '../state';
import type { FolderDialog } from './FolderDialogs';
import { DRAG_TYPE } from './MessageList';

/** What a folder in the tree can be asked to do besides opening. */
interface FolderHandlers {
  /** Messages dragged from the list were dropped on a folder. */
  onDropMessages: (accountId: number, folder: string, ids: number[]) => void;
  onMarkAllRead: (accountId: number, folder: string) => void;
}

export const KIND_ICON: Record<FolderKind, IconName> = {
  inbox: 'inbox',
  sent: 'send',
  drafts: 'draft',
  junk: 'junk',
  trash: 'trash',
  all: 'layers',
  flagged: 'star',
  archive: 'archive',
  plain: 'folder',
};

export function Sidebar({
  view,
  onView,
  onDialog,
  onOpenSettings,
  onDropMessages,
  onMarkAllRead,
  onCompose,
  onGo,
}: {
  view: View;
  onView: (v: View) => void;
  onDialog: (d: FolderDialog) => void;
  onOpenSettings: (to?: SettingsTab | 'addAccount') => void;
  onCompose: () => void;
  onGo: (to: Route) => void;
} & FolderHandlers) {
  const { accounts, folders } = useApp();
  const inboxUnread = accounts.reduce((n, a) => n + (folders[a.id]?.find((f) => f.name.toUpperCase() === 'INBOX')?.unread ?? 0), 0);
  useEffect(() => {
    document.title = inboxUnread ? `(${inboxUnread}) Velmo` : 'Velmo';
  }, [inboxUnread]);
  return (
    <nav className="scroll-thin flex h-full flex-col overflow-y-auto bg-gray-50 py-3" aria-label="邮箱与文件夹">
      <div className="px-3 pb-3">
        <Button variant="primary" className="w-full" onClick={onCompose} disabled={!accounts.length} data-testid="compose-button">
          <Icon name="pen" /> 写邮件
        </Button>
      </div>
      <div className="px-2">
        <NavItem
          icon="layers"
          label="所有收件箱"
          count={inboxUnread}
          active={view.kind === 'all_inboxes'}
          onClick={() => onView({ kind: 'all_inboxes' })}
        />
      </div>
      {accounts.map((a) => (
        <AccountSection
          key={a.id}
          account={a}
          folders={folders[a.id]}
          view={view}
          onView={onView}
          onDialog={onDialog}
          onOpenSettings={onOpenSettings}
          onDropMessages={onDropMessages}
          onMarkAllRead={onMarkAllRead}
        />
      ))}
      <div className="mt-4 space-y-0.5 border-t border-gray-200 px-2 pt-3">
        <NavItem icon="draft" label="草稿与待审" active={false} onClick={() => onGo({ name: 'drafts', tab: 'pending_review' })} />
        <NavItem icon="users" label="通讯录" active={false} onClick={() => onGo({ name: 'contacts' })} />
        <NavItem icon="shield" label="发件人名单" active={false} onClick={() => onGo({ name: 'senderLists' })} />
        <NavItem icon="calendar" label="每日摘要" active={false} onClick={() => onGo({ name: 'digest' })} />
      </div>
      <div className="mt-auto px-3 pt-4">
        <button
          type="button"
          onClick={() => onOpenSettings('addAccount')}
          className="flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-sm text-gray-500 hover:bg-gray-200/60 hover:text-gray-800"
        >
          <Icon name="plus" /> 添加账号
        </button>
      </div>
    </nav>
  );
}

function NavItem({
  icon,
  label,
  count,
  active,
  onClick,
  depth = 0,
  title,
  trailing,
  onContextMenu,
  testId,
}: {
  icon: IconName;
  label: string;
  count?: number;
  active: boolean;
  onClick?: () => void;
  depth?: number;
  title?: string;
  trailing?: ReactNode;
  onContextMenu?: (e: React.MouseEvent) => void;
  testId?: string;
}) {
  return (
    <div className="group relative" onContextMenu={onContextMenu}>
      <button
        type="button"
        onClick={onClick}
        disabled={!onClick}
        title={title}
        aria-current={active ? 'page' : undefined}
        data-testid={testId}
        className={`flex w-full items-center gap-2 rounded-md py-1.5 pr-8 text-left text-sm ${
          active ? 'bg-indigo-100 font-medium text-indigo-800' : 'text-gray-700 hover:bg-gray-200/60'
        } disabled:cursor-default disabled:text-gray-400 disabled:hover:bg-transparent`}
        style={{ paddingLeft: 8 + depth * 14 }}
      >
        <Icon name={icon} className={`h-4 w-4 shrink-0 ${active ? 'text-indigo-600' : 'text-gray-400'}`} />
        <span className="min-w-0 flex-1 truncate">{label}</span>
        {count ? (
          <span className={`text-xs tabular-nums ${active ? 'text-indigo-700' : 'font-medium text-gray-500'}`} aria-label={`${count} 封未读`}>
            {count > 9999 ? '9999+' : count}
          </span>
        ) : null}
      </button>
      {trailing ? <div className="absolute inset-y-0 right-1 flex items-center">{trailing}</div> : null}
    </div>
  );
}

function statusLine(a: Account, pending: boolean): { text: string; tone: 'muted' | 'busy' | 'error' | 'warn' } {
  if (a.status === 'syncing') return { text: a.status_detail || '同步中…', tone: 'busy' };
  if (pending) return { text: '正在同步…', tone: 'busy' };
  switch (a.status) {
    case 'never_synced':
      return { text: '等待首次同步…', tone: 'busy' };
    case 'auth_error':
      return { text: a.status_detail || '登录失败，请更新密码或授权码', tone: 'error' };
    case 'connection_error':
      return { text: a.status_detail ? explainError(a.status_detail).text : '连接失败', tone: 'warn' };
    default:
      return { text: a.last_sync_at ? `已同步 · ${formatRelative(a.last_sync_at)}` : '已同步', tone: 'muted' };
  }
}

function AccountSection({
  account,
  folders,
  view,
  onView,
  onDialog,
  onOpenSettings,
  ...handlers
}: {
  account: Account;
  folders: Folder[] | undefined;
  view: View;
  onView: (v: View) => void;
  onDialog: (d: FolderDialog) => void;
  onOpenSettings: (to?: SettingsTab | 'addAccount') => void;
} & FolderHandlers) {
  const { syncPending, syncNow, refreshFolders } = useApp();
  const toast = useToast();
  const { run } = useAttempt();
  const [open, setOpen] = useState(true);
  const [menu, setMenu] = useState(false);
  const pending = syncPending.has(account.id);
  const st = statusLine(account, pending);
  const tree = folders ? buildFolderTree(folders) : [];
  const busy = st.tone === 'busy';

  // The folder on screen is synced when it belongs to this account, else INBOX.
  const sync = async () => {
    await run(() => syncNow(account.id, view.kind === 'folder' && view.accountId === account.id ? view.folder : undefined));
  };

  return (
    <section className="mt-4 px-2" aria-label={account.email} data-testid="account-section">
      <div className="group flex items-center gap-1 px-2">
        <button type="button" onClick={() => setOpen((v) => !v)} aria-expanded={open} className="flex min-w-0 flex-1 items-center gap-2 text-left" title={account.email}>
          <span className="h-2.5 w-2.5 shrink-0 rounded-full" style={{ background: account.color }} aria-hidden />
          <span className="min-w-0 flex-1 truncate text-xs font-semibold text-gray-600">{account.email}</span>
        </button>
        <IconButton label="立即同步" onClick={() => void sync()} disabled={busy} className="p-1">
          {busy ? <Spinner className="h-3.5 w-3.5" /> : <Icon name="refresh" className="h-3.5 w-3.5" />}
        </IconButton>
        <div className="relative">
          <IconButton label="账号菜单" aria-haspopup="menu" aria-expanded={menu} onClick={() => setMenu((v) => !v)} className="p-1">
            <Icon name="chevronDown" className="h-3.5 w-3.5" />
          </IconButton>
          {menu ? (
            <Menu onClose={() => setMenu(false)}>
              <MenuItem onClick={() => void sync()}>立即同步</MenuItem>
              <MenuItem
                onClick={() =>
                  void refreshFolders(account.id, true).then(() => toast('文件夹列表已刷新', 'success'))
                }
              >
                刷新文件夹列表
              </MenuItem>
              <MenuItem onClick={() => onDialog({ kind: 'create', account })}>新建文件夹…</MenuItem>
              <MenuItem onClick={() => onOpenSettings('accounts')}>账号设置…</MenuItem>
            </Menu>
          ) : null}
        </div>
      </div>
      <p
        className={`mb-1 mt-0.5 truncate px-2 pl-[26px] text-[11px] ${
          st.tone === 'error' ? 'text-red-600' : st.tone === 'warn' ? 'text-amber-600' : st.tone === 'busy' ? 'text-indigo-600' : 'text-gray-400'
        }`}
        title={st.text}
        data-testid="account-status"
        role={st.tone === 'error' ? 'alert' : undefined}
      >
        {st.text}
        {st.tone === 'error' ? (
          <button type="button" className="ml-1 underline" onClick={() => onOpenSettings('accounts')}>
            去更新
          </button>
        ) : null}
      </p>
      {open ? (
        <div role="tree" aria-label={`${account.email} 的文件夹`}>
          {folders === undefined ? (
            <div className="px-3 py-1 text-xs text-gray-400">正在加载文件夹…</div>
          ) : tree.length === 0 ? (
            <div className="px-3 py-1 text-xs text-gray-400">暂无文件夹</div>
          ) : (
            tree.map((n) => <FolderItem key={n.name} node={n} depth={0} account={account} view={view} onView={onView} onDialog={onDialog} {...handlers} />)
          )}
        </div>
      ) : null}
    </section>
  );
}

function FolderItem({
  node,
  depth,
  account,
  view,
  onView,
  onDialog,
  ...handlers
}: {
  node: FolderNode;
  depth: number;
  account: Account;
  view: View;
  onView: (v: View) => void;
  onDialog: (d: FolderDialog) => void;
} & FolderHandlers) {
  const [menu, setMenu] = useState(false);
  const [dropping, setDropping] = useState(false);
  const f = node.folder;
  const active = view.kind === 'folder' && view.accountId === account.id && view.folder === node.name;
  const guard = f ? folderGuard(f) : null;
  return (
    <div
      role="treeitem"
      aria-selected={active}
      aria-label={node.label}
      className={dropping ? 'rounded-md ring-2 ring-inset ring-indigo-400' : undefined}
      onDragOver={(e) => {
        if (!f || !e.dataTransfer.types.includes(DRAG_TYPE)) return;
        e.preventDefault();
        e.stopPropagation();
        e.dataTransfer.dropEffect = 'move';
        if (!dropping) setDropping(true);
      }}
      onDragLeave={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setDropping(false);
      }}
      onDrop={(e) => {
        setDropping(false);
        if (!f) return;
        const raw = e.dataTransfer.getData(DRAG_TYPE);
        if (!raw) return;
        e.preventDefault();
        e.stopPropagation();
        try {
          const { ids } = JSON.parse(raw) as { ids: number[] };
          if (Array.isArray(ids) && ids.every((x) => Number.isInteger(x))) handlers.onDropMessages(account.id, node.name, ids);
        } catch {
          // Not ours.
        }
      }}
    >
      <NavItem
        icon={KIND_ICON[node.kind]}
        label={node.label}
        title={node.name}
        count={f?.unread}
        active={active}
        depth={depth}
        testId="folder-item"
        onClick={
          // A folder the server will not open only holds sub-folders: nothing to show or sync.
          f && f.selectable !== false ? () => onView({ kind: 'folder', accountId: account.id, folder: node.name }) : undefined
        }
        onContextMenu={
          f
            ? (e) => {
                e.preventDefault();
                setMenu(true);
              }
            : undefined
        }
        trailing={
          f ? (
            <div className="relative">
              <IconButton
                label={`管理文件夹 ${node.label}`}
                aria-haspopup="menu"
                onClick={() => setMenu((v) => !v)}
                className={`p-0.5 ${menu ? '' : 'opacity-0 group-hover:opacity-100 focus:opacity-100'}`}
              >
                <Icon name="chevronDown" className="h-3.5 w-3.5" />
              </IconButton>
              {menu ? (
                <Menu onClose={() => setMenu(false)}>
                  <MenuItem disabled={!f.unread} onClick={() => handlers.onMarkAllRead(account.id, node.name)}>
                    全部标为已读
                  </MenuItem>
                  <MenuItem onClick={() => onDialog({ kind: 'create', account, parent: f })}>新建子文件夹…</MenuItem>
                  <MenuItem disabled={!!guard} title={guard ?? undefined} onClick={() => onDialog({ kind: 'rename', account, folder: f })}>
                    重命名…
                  </MenuItem>
                  <MenuItem danger disabled={!!guard} title={guard ?? undefined} onClick={() => onDialog({ kind: 'delete', account, folder: f })}>
                    删除…
                  </MenuItem>
                  {guard ? <p className="px-3 pb-1.5 pt-1 text-[11px] text-gray-400">{guard}</p> : null}
                </Menu>
              ) : null}
            </div>
          ) : null
        }
      />
      {node.children.length ? (
        <div role="group">
          {node.children.map((c) => (
            <FolderItem key={c.name} node={c} depth={depth + 1} account={account} view={view} onView={onView} onDialog={onDialog} {...handlers} />
          ))}
        </div>
      ) : null}
    </div>
  );
}

export function Menu({ children, onClose, align = 'right' }: { children: ReactNode; onClose: () => void; align?: 'left' | 'right' }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    ref.current?.querySelector<HTMLElement>('[role=menuitem]:not([disabled])')?.focus();
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [onClose]);
  return (
    <div
      ref={ref}
      role="menu"
      onClick={(e) => {
        if ((e.target as HTMLElement).closest('[role=menuitem]:not([disabled])')) onClose();
      }}
      className={`absolute top-full z-40 mt-1 min-w-[10rem] rounded-lg border border-gray-200 bg-white py-1 shadow-lg ${align === 'right' ? 'right-0' : 'left-0'}`}
    >
      {children}
    </div>
  );
}

export function MenuItem({
  children,
  onClick,
  disabled,
  danger,
  title,
}: {
  children: ReactNode;
  onClick: () => void;
  disabled?: boolean;
  danger?: boolean;
  title?: string;
}) {
  return (
    <button
      type="button"
      role="menuitem"
      disabled={disabled}
      title={title}
      onClick={onClick}
      className={`block w-full whitespace-nowrap px-3 py-1.5 text-left text-sm ${
        danger ? 'text-red-600' : 'text-gray-700'
      } hover:bg-gray-100 focus:bg-gray-100 focus:outline-none disabled:cursor-not-allowed disabled:text-gray-300 disabled:hover:bg-transparent`}
    >
      {children}
    </button>
  );
}
