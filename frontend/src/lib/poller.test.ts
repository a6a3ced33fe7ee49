import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { NotificationItem, NotificationsAnswer } from '../api/types';
import { shouldAnnounce } from './announce';
import { createNotificationPoller } from './poller';

const item = (id: number, type = 'new_mail', is_read = false): NotificationItem => ({
  id,
  type,
  title: `t${id}`,
  body: null,
  ref_id: null,
  is_read,
  created_at: '2025-03-01T17:15:00+08:00',
});
const answer = (...items: NotificationItem[]): NotificationsAnswer => ({ unread: items.filter((i) => !i.is_read).length, items });

describe('notification poller', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('polls every 15 s, announces only what is new and unread, once', async () => {
    const answers = [answer(item(3), item(2)), answer(item(5), item(4, 'digest', true), item(3)), answer(item(5), item(3))];
    const fetch = vi.fn(async () => answers.shift() ?? answer());
    const onNew = vi.fn();
    const onUpdate = vi.fn();
    const p = createNotificationPoller({ fetch, onUpdate, onNew });
    p.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(onNew).not.toHaveBeenCalled(); // the first answer is the baseline
    await vi.advanceTimersByTimeAsync(14_999);
    expect(fetch).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(onNew).toHaveBeenCalledTimes(1);
    expect(onNew.mock.calls[0][0].map((i: NotificationItem) => i.id)).toEqual([5]);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(onNew).toHaveBeenCalledTimes(1);
    expect(onUpdate).toHaveBeenCalledTimes(3);
    p.stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fetch).toHaveBeenCalledTimes(3);
  });

  it('never overlaps polls and keeps going after a failure', async () => {
    let release: (a: NotificationsAnswer) => void = () => {};
    const fetch = vi
      .fn<() => Promise<NotificationsAnswer>>()
      .mockImplementationOnce(() => new Promise((r) => (release = r)))
      .mockRejectedValueOnce(new Error('down'))
      .mockResolvedValue(answer(item(1)));
    const onError = vi.fn();
    const onUpdate = vi.fn();
    const p = createNotificationPoller({ fetch, onUpdate, onError });
    p.start();
    await vi.advanceTimersByTimeAsync(15_000);
    void p.refresh();
    expect(fetch).toHaveBeenCalledTimes(1); // the first is still out
    release(answer());
    await vi.advanceTimersByTimeAsync(15_000);
    expect(onError).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(onUpdate).toHaveBeenLastCalledWith(answer(item(1)));
    p.stop();
  });
});

describe('shouldAnnounce', () => {
  const on = { new_mail: true, ai_draft: true, digest: true, account_error: true };
  it.each([
    ['new mail, all on', item(1), true, on, true],
    ['switch off', item(1), false, on, false],
    ['kind switched off', item(1), true, { ...on, new_mail: false }, false],
    ['draft summary follows ai_draft', item(1, 'ai_draft_summary'), true, { ...on, ai_draft: false }, false],
    ['a kind without a setting is never announced', item(1, 'update'), true, on, false],
  ])('%s', (_n, it_, enabled, types, want) => {
    expect(shouldAnnounce(it_, { desktop_notifications_enabled: enabled, notify_types: types })).toBe(want);
  });
});
