// Which notifications become desktop notifications: only while the setting is
// on, and only for the kinds enabled in notify_types.
import type { NotificationItem, NotifyKind, Settings } from '../api/types';

const KIND_OF_TYPE: Record<string, NotifyKind> = {
  new_mail: 'new_mail',
  ai_draft: 'ai_draft',
  ai_draft_summary: 'ai_draft',
  digest: 'digest',
  account_error: 'account_error',
};

export function notifyKind(type: string): NotifyKind | null {
  return KIND_OF_TYPE[type] ?? null;
}

export function shouldAnnounce(
  item: NotificationItem,
  settings: Pick<Settings, 'desktop_notifications_enabled' | 'notify_types'>,
): boolean {
  if (!settings.desktop_notifications_enabled) return false;
  const kind = notifyKind(item.type);
  return kind !== null && settings.notify_types[kind] !== false;
}
