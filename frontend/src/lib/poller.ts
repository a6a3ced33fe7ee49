// Polls the notification list at a fixed interval. The first answer sets the
// baseline; after that every unread item with an id above the highest seen is
// reported once through onNew (oldest first), for desktop announcements.
// Polls never overlap: a tick that finds one in flight is skipped.
import type { NotificationItem, NotificationsAnswer } from '../api/types';

export const NOTIFICATION_POLL_MS = 15_000;

export interface PollerOptions {
  fetch: () => Promise<NotificationsAnswer>;
  onUpdate: (answer: NotificationsAnswer) => void;
  onNew?: (items: NotificationItem[]) => void;
  onError?: (err: unknown) => void;
  intervalMs?: number;
}

export interface Poller {
  start(): void;
  stop(): void;
  /** Polls now (after the user changed something); resolves when the answer is in. */
  refresh(): Promise<void>;
}

export function createNotificationPoller(o: PollerOptions): Poller {
  let timer: ReturnType<typeof setInterval> | null = null;
  let inFlight: Promise<void> | null = null;
  let maxSeen: number | null = null;
  let stopped = true;

  const poll = (): Promise<void> => {
    if (inFlight) return inFlight;
    inFlight = (async () => {
      try {
        const answer = await o.fetch();
        if (stopped) return;
        const top = answer.items.reduce((m, it) => Math.max(m, it.id), 0);
        if (maxSeen === null) {
          maxSeen = top;
        } else {
          const fresh = answer.items.filter((it) => !it.is_read && it.id > (maxSeen as number));
          maxSeen = Math.max(maxSeen, top);
          if (fresh.length && o.onNew) o.onNew([...fresh].sort((a, b) => a.id - b.id));
        }
        o.onUpdate(answer);
      } catch (err) {
        if (!stopped) o.onError?.(err);
      } finally {
        inFlight = null;
      }
    })();
    return inFlight;
  };

  return {
    start() {
      if (!stopped) return;
      stopped = false;
      void poll();
      timer = setInterval(() => void poll(), o.intervalMs ?? NOTIFICATION_POLL_MS);
    },
    stop() {
      stopped = true;
      if (timer) clearInterval(timer);
      timer = null;
    },
    refresh: () => poll(),
  };
}
