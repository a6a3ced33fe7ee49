// The notification centre.
import { request } from './client';
import type { NotificationsAnswer } from './types';

type Ok = { ok: true };

export const notificationsApi = {
  notifications: (unreadOnly = false) =>
    request<NotificationsAnswer>('GET', '/api/notifications', { query: { unread_only: unreadOnly || undefined } }),
  readNotification: (id: number) => request<Ok>('POST', `/api/notifications/${id}/read`),
  readAllNotifications: () => request<Ok>('POST', '/api/notifications/read-all'),
  deleteNotification: (id: number) => request<Ok>('DELETE', `/api/notifications/${id}`),
  clearReadNotifications: () => request<{ ok: true; deleted: number }>('POST', '/api/notifications/clear-read'),
};
