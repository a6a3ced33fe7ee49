// @vitest-environment jsdom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import type { Category, EmailSummary } from '../api/types';
import { ListStore } from '../lib/listStore';
import { MessageList } from './MessageList';

const CATEGORIES = new Map<string, Category>([['work', { key: 'work', label: '工作', color: '#6366f1', badge_cls: 'bg-indigo-100 text-indigo-700' }]]);

function row(i: number): EmailSummary {
  return {
    id: i + 1,
    account_id: 1,
    account_email: 'me@example.com',
    account_color: '#6366f1',
    folder: 'INBOX',
    uid: i,
    subject: `主题 ${i}`,
    sender_name: `发件人 ${i}`,
    sender_email: `s${i}@example.com`,
    date: '2025-03-01T09:15:00+08:00',
    snippet: '',
    is_read: i % 2 === 1,
    starred: false,
    archived_local: false,
    has_attachments: false,
    needs_reply: false,
    category: i === 0 ? 'work' : null,
    importance: null,
    reply_reason: '',
  };
}

beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  globalThis.ResizeObserver = class {
    observe() {}
    disconnect() {}
    unobserve() {}
  } as unknown as typeof ResizeObserver;
});

let container: HTMLDivElement;
afterEach(() => container?.remove());

describe('MessageList', () => {
  it('draws only the rows in view of a 100,000-message list', async () => {
    const total = 100_000;
    const fetchPage = vi.fn(async (offset: number, limit: number) => ({
      total,
      items: Array.from({ length: Math.min(limit, total - offset) }, (_, k) => row(offset + k)),
    }));
    const store = new ListStore(fetchPage, 100);
    store.setQuery('all', fetchPage);
    const onRowClick = vi.fn();
    container = document.createElement('div');
    document.body.appendChild(container);
    const root = createRoot(container);
    await act(async () => {
      root.render(
        <MessageList
          store={store}
          rowHeight={80}
          cursor={-1}
          openId={null}
          selection={new Set()}
          categories={CATEGORIES}
          showAccount={false}
          emptyText="空"
          onRowClick={onRowClick}
          onToggle={() => {}}
        />,
      );
    });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });

    const rows = container.querySelectorAll('[data-testid=message-row]');
    expect(rows.length).toBeGreaterThan(5);
    expect(rows.length).toBeLessThan(40);
    expect(fetchPage).toHaveBeenCalledTimes(1);
    expect(rows[0].getAttribute('data-unread')).toBe('true');
    expect(rows[1].getAttribute('data-unread')).toBe('false');
    const badge = rows[0].querySelector('[data-testid=category-badge]')!;
    expect(badge.textContent).toBe('工作');
    expect(badge.className).toContain('bg-indigo-100 text-indigo-700');
    // The spacer is as tall as the whole list, so the scroll bar is true to size.
    const spacer = container.querySelector('[data-testid=message-list] > div') as HTMLElement;
    expect(spacer.style.height).toBe(`${total * 80}px`);

    await act(async () => {
      (rows[2] as HTMLElement).click();
    });
    expect(onRowClick).toHaveBeenCalledWith(2, expect.objectContaining({ id: 3 }), expect.anything());
    act(() => root.unmount());
  });
  it('search hits show their folder and the matched passage as text, with the match marked; the snippet otherwise', async () => {
    const hits: EmailSummary[] = [
      { ...row(0), snippet: 'snippet&nbsp;zero', match_passage: { before: 'say <b>hi</b> to ', match: '<img src=x onerror=alert(1)>', after: ' today' } },
      { ...row(1), snippet: 'the&nbsp;snippet', match_passage: null },
    ];
    const fetchPage = async () => ({ total: 2, items: hits });
    const store = new ListStore(fetchPage, 100);
    store.setQuery('q', fetchPage);
    container = document.createElement('div');
    document.body.appendChild(container);
    const root = createRoot(container);
    await act(async () => {
      root.render(
        <MessageList
          store={store}
          rowHeight={80}
          cursor={-1}
          openId={null}
          selection={new Set()}
          categories={CATEGORIES}
          showAccount
          emptyText="空"
          onRowClick={() => {}}
          onToggle={() => {}}
          hitFolder={(it) => (it.folder === 'INBOX' ? '收件箱' : it.folder)}
        />,
      );
    });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    const rows = container.querySelectorAll('[data-testid=message-row]');
    const passage = rows[0].querySelector('[data-testid=match-passage]')!;
    expect(passage.textContent).toBe('say <b>hi</b> to <img src=x onerror=alert(1)> today');
    expect(passage.querySelector('mark')!.textContent).toBe('<img src=x onerror=alert(1)>');
    expect(passage.querySelector('img, b')).toBeNull();
    expect(rows[0].querySelector('[data-testid=hit-folder]')!.textContent).toBe('收件箱');
    expect(rows[1].querySelector('[data-testid=match-passage]')).toBeNull();
    expect(rows[1].textContent).toContain('the snippet');
    act(() => root.unmount());
  });

  it('rows of sent mail and drafts name the recipients, other rows the sender; answered and forwarded mail shows so', async () => {
    const items: EmailSummary[] = [
      { ...row(0), folder: 'Sent', recipients: ['李娜 <lina@x.test>', 'bob@x.test'] },
      { ...row(1), folder: 'Drafts' },
      { ...row(2), recipients: ['李娜 <lina@x.test>'], answered: true, forwarded: true },
      { ...row(3), answered: true, forwarded: false },
    ];
    const fetchPage = async () => ({ total: items.length, items });
    const store = new ListStore(fetchPage, 100);
    store.setQuery('sent', fetchPage);
    container = document.createElement('div');
    document.body.appendChild(container);
    const root = createRoot(container);
    await act(async () => {
      root.render(
        <MessageList
          store={store}
          rowHeight={80}
          cursor={-1}
          openId={null}
          selection={new Set()}
          categories={CATEGORIES}
          showAccount={false}
          emptyText="空"
          onRowClick={() => {}}
          onToggle={() => {}}
          outgoing={(it) => it.folder !== 'INBOX'}
        />,
      );
    });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    const people = [...container.querySelectorAll('[data-testid=row-person]')].map((e) => e.textContent);
    // A draft listed without recipients (an older service) keeps its sender.
    expect(people).toEqual(['给 李娜、bob@x.test', '发件人 1', '发件人 2', '发件人 3']);
    const marks = [...container.querySelectorAll('[data-testid=message-row]')].map((r) =>
      [...r.querySelectorAll('svg[role=img] title')].map((t) => t.textContent).filter((t) => t === '已回复' || t === '已转发'),
    );
    expect(marks).toEqual([[], [], ['已回复', '已转发'], ['已回复']]);
    act(() => root.unmount());
  });
});
