// The bell: polls the notification centre every 15 s, shows the unread count,
// and lists, marks and clears notifications. New ones of the kinds enabled in
// the settings are also announced as desktop notifications.
import { useAttempt } from '../hooks/useAttempt';
import { useEffect, useRef, useState } from 'react';
import { api, type NotificationItem, type NotificationsAnswer } from '../api';
import { Icon, type IconName } from '../components/Icon';
import { IconButton, useToast } from '../components/ui';
import { shouldAnnounce } from '../lib/announce';
import { formatRelative } from '../lib/format';
import { createNotificationPoller, type Poller } from '../lib/poller';
import { useApp } from '../state';

const TYPE_ICON: Record<string, IconName> = {
  new_mail: 'mail',
  account_error: 'alert',
  ai_archive: 'archive',
  ai_draft: 'sparkles',
  ai_draft_summary: 'sparkles',
  ai_proposal: 'sparkles',
  digest: 'calendar',
  compose: 'send',
  update: 'download',
};

function desktopAvailable(): boolean {
  return typeof window !== 'undefined' && 'Notification' in window;
}

/** What a notification is about: a message, an account, or nothing to open. */
export type NotificationTarget = { kind: 'email' | 'account' | 'drafts'; id: number };

export function notificationTarget(n: NotificationItem): NotificationTarget | null {
  if (!n.ref_id || !/^\d+$/.test(n.ref_id)) return null;
  const id = Number(n.ref_id);
  if (['new_mail', 'ai_archive', 'ai_draft'].includes(n.type)) return { kind: 'email', id };
  // Several AI replies were drafted: they wait in the drafts page.
  if (n.type === 'ai_draft_summary') return { kind: 'drafts', id };
  if (n.type === 'account_error') return { kind: 'account', id };
  return null;
}

export function NotificationBell({ onOpen }: { onOpen: (target: NotificationTarget) => void }) {
  const { settings, bumpMail } = useApp();
  const toast = useToast();
  const { run: attempt } = useAttempt();
  const [answer, setAnswer] = useState<NotificationsAnswer>({ unread: 0, items: [] });
  const [open, setOpen] = useState(false);
  const [permission, setPermission] = useState(desktopAvailable() ? Notification.permission : 'denied');
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const poller = useRef<Poller | null>(null);
  const panel = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const p = createNotificationPoller({
      fetch: () => api.notifications(),
      onUpdate: setAnswer,
      onNew: (items) => {
        if (items.some((i) => i.type === 'new_mail')) bumpMail();
        if (!desktopAvailable() || Notification.permission !== 'granted') return;
        for (const item of items) {
          if (!shouldAnnounce(item, settingsRef.current)) continue;
          try {
            new Notification(item.title, { body: item.body ?? '', tag: `velmo-${item.id}` });
          } catch {
            // Some browsers only allow notifications from a service worker.
          }
        }
      },
    });
    poller.current = p;
    p.start();
    return () => p.stop();
  }, [bumpMail]);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (panel.current && !panel.current.contains(e.target as Node)) setOpen(false);
    };
    // Escape closes the panel before anything else sees it (the mail view would clear its selection).
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    window.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('mousedown', onDown);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [open]);

  const run = async (fn: () => Promise<unknown>) => {
    await attempt(fn);
    await poller.current?.refresh();
  };

  const openItem = (n: NotificationItem) => {
    if (!n.is_read) void run(() => api.readNotification(n.id));
    const target = notificationTarget(n);
    if (target) {
      setOpen(false);
      onOpen(target);
    }
  };

  return (
    <div className="relative" ref={panel}>
      <IconButton
        label={answer.unread ? `通知（${answer.unread} 条未读）` : '通知'}
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={() => setOpen((v) => !v)}
        className="relative"
        data-testid="notification-bell"
      >
        <Icon name="bell" className="h-5 w-5" />
        {answer.unread ? (
          <span className="absolute -right-0.5 -top-0.5 min-w-[1.1rem] rounded-full bg-red-500 px-1 text-center text-[10px] font-semibold leading-4 text-white" data-testid="notification-count">
            {answer.unread > 99 ? '99+' : answer.unread}
          </span>
        ) : null}
      </IconButton>
      {open ? (
        <div role="dialog" aria-label="通知" className="absolute right-0 top-full z-40 mt-2 flex max-h-[70vh] w-96 flex-col rounded-xl border border-gray-200 bg-white shadow-xl">
          <div className="flex items-center gap-2 border-b border-gray-100 px-4 py-2.5">
            <h2 className="flex-1 text-sm font-semibold text-gray-900">通知</h2>
            <button type="button" className="text-xs text-indigo-600 hover:underline disabled:text-gray-300" disabled={!answer.unread} onClick={() => void run(() => api.readAllNotifications())}>
              全部已读
            </button>
            <button
              type="button"
              className="text-xs text-gray-500 hover:underline disabled:text-gray-300"
              disabled={!answer.items.some((i) => i.is_read)}
              onClick={() =>
                void run(async () => {
                  const r = await api.clearReadNotifications();
                  toast(`已清除 ${r.deleted} 条已读通知`);
                })
              }
            >
              清除已读
            </button>
          </div>
          {settings.desktop_notifications_enabled && desktopAvailable() && permission === 'default' ? (
            <button
              type="button"
              className="mx-3 mt-2 rounded-md bg-indigo-50 px-3 py-1.5 text-left text-xs text-indigo-700 hover:bg-indigo-100"
              onClick={() => void Notification.requestPermission().then(setPermission)}
            >
              开启桌面通知，新邮件到达时提醒你
            </button>
          ) : null}
          <ul className="scroll-thin min-h-0 flex-1 overflow-y-auto py-1" aria-label="通知列表">
            {answer.items.length === 0 ? (
              <li className="px-4 py-10 text-center text-sm text-gray-400">暂无通知</li>
            ) : (
              answer.items.map((n) => (
                <li key={n.id} className="group relative" data-testid="notification-item" data-read={n.is_read ? 'true' : 'false'}>
                  <button type="button" onClick={() => openItem(n)} className={`flex w-full gap-3 px-4 py-2.5 text-left hover:bg-gray-50 ${n.is_read ? '' : 'bg-indigo-50/40'}`}>
                    <Icon name={TYPE_ICON[n.type] ?? 'info'} className={`mt-0.5 h-4 w-4 shrink-0 ${n.type === 'account_error' ? 'text-red-500' : 'text-indigo-500'}`} />
                    <span className="min-w-0 flex-1">
                      <span className={`block text-sm ${n.is_read ? 'text-gray-600' : 'font-medium text-gray-900'}`}>{n.title}</span>
                      {n.body ? <span className="mt-0.5 line-clamp-2 block text-xs text-gray-500">{n.body}</span> : null}
                      <span className="mt-1 block text-[11px] text-gray-400">{formatRelative(n.created_at)}</span>
                    </span>
                    {!n.is_read ? <span className="mt-1.5 h-2 w-2 shrink-0 rounded-full bg-indigo-500" aria-label="未读" /> : null}
                  </button>
                  <IconButton
                    label="删除通知"
                    className="absolute right-2 top-2 p-1 opacity-0 group-hover:opacity-100 focus:opacity-100"
                    onClick={() => void run(() => api.deleteNotification(n.id))}
                  >
                    <Icon name="x" className="h-3.5 w-3.5" />
                  </IconButton>
                </li>
              ))
            )}
          </ul>
        </div>
      ) : null}
    </div>
  );
}
