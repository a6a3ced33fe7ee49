// The message list: only the rows in view are in the page (see lib/virtual),
// their pages are fetched as they come into view (see lib/listStore).
import { memo, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type MouseEvent } from 'react';
import type { Category, EmailSummary } from '../api';
import { Icon, Spinner, type IconName } from '../components/Icon';
import { formatListDate, plainSnippet } from '../lib/format';
import type { ListStore } from '../lib/listStore';
import { rowPeople } from '../lib/threads';
import { computeWindow, scrollTopFor, type ListGeometry } from '../lib/virtual';

export interface MessageListProps {
  store: ListStore;
  rowHeight: number;
  cursor: number;
  openId: number | null;
  selection: Set<number>;
  categories: Map<string, Category>;
  showAccount: boolean;
  emptyText: string;
  /** The list is empty because its mail is still being fetched. */
  emptyBusy?: boolean;
  onRowClick: (index: number, item: EmailSummary, e: MouseEvent) => void;
  onToggle: (index: number, item: EmailSummary, shift: boolean) => void;
  onFirstPaint?: () => void;
  /** Two lines a row, no snippet. */
  dense?: boolean;
  /** The list is the archive folder: its rows' archive button takes them out. */
  archiveView?: boolean;
  /** The buttons shown over a row under the pointer. */
  onQuick?: (item: EmailSummary, action: QuickAction) => void;
  /** Search results: each row names its folder and shows the passage that matched. */
  hitFolder?: (item: EmailSummary) => string;
  /** A row is dragged (towards a folder): the ids it carries. */
  dragIds?: (item: EmailSummary) => number[];
  /** Mail the user sent or is writing (sent and drafts folders): its row names the recipients. */
  outgoing?: (item: EmailSummary) => boolean;
}

export type QuickAction = 'archive' | 'trash' | 'read' | 'star';

/** The type of the message ids dragged from the list onto a folder. */
export const DRAG_TYPE = 'application/x-velmo-emails';

const HOLD_EMPTY_MS = 4000;

export function MessageList(p: MessageListProps) {
  const version = useSyncExternalStore(p.store.subscribe, p.store.getVersion);
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(600);
  const frame = useRef(0);
  const painted = useRef(false);
  const count = p.store.total ?? 0;
  // When the sync ends, the list it filled is still being fetched: the empty
  // state waits for that answer (or a few seconds) rather than flashing.
  const [prevBusy, setPrevBusy] = useState(!!p.emptyBusy);
  const [holdAt, setHoldAt] = useState<number | null>(null);
  if (prevBusy !== !!p.emptyBusy) {
    setPrevBusy(!!p.emptyBusy);
    setHoldAt(p.emptyBusy ? null : version);
  }
  useEffect(() => {
    if (holdAt === null) return;
    if (version !== holdAt) {
      setHoldAt(null);
      return;
    }
    const t = setTimeout(() => setHoldAt(null), HOLD_EMPTY_MS);
    return () => clearTimeout(t);
  }, [holdAt, version]);
  const busy = !!p.emptyBusy || holdAt !== null;
  const geometry: ListGeometry = { count, rowHeight: p.rowHeight, viewportHeight: viewport };
  const win = computeWindow(scrollTop, geometry);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setViewport(el.clientHeight || 600));
    ro.observe(el);
    setViewport(el.clientHeight || 600);
    return () => ro.disconnect();
  }, []);

  // Ask for the rows in view (and one screen ahead) whenever the window moves.
  useEffect(() => {
    const ahead = Math.ceil(viewport / p.rowHeight);
    p.store.ensure(win.start, Math.max(win.end, win.start + ahead));
  }, [p.store, win.start, win.end, viewport, p.rowHeight, version]);

  // A new list starts at the top.
  const total = p.store.total;
  useEffect(() => {
    if (total === null && scroller.current) {
      scroller.current.scrollTop = 0;
      setScrollTop(0);
    }
  }, [total]);

  // Keep the cursor row in view.
  useEffect(() => {
    const el = scroller.current;
    if (!el || p.cursor < 0) return;
    const target = scrollTopFor(p.cursor, el.scrollTop, { ...geometry, viewportHeight: el.clientHeight });
    if (target !== null) {
      el.scrollTop = target;
      setScrollTop(el.scrollTop);
    }
    // Only a cursor move scrolls; the geometry object is new on every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.cursor]);

  useEffect(() => {
    if (painted.current || !p.onFirstPaint) return;
    if (p.store.item(0)) {
      painted.current = true;
      requestAnimationFrame(() => p.onFirstPaint?.());
    }
  });

  const onScroll = () => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      if (scroller.current) setScrollTop(scroller.current.scrollTop);
    });
  };

  const rows = [];
  for (let i = win.start; i < win.end; i++) {
    const item = p.store.item(i);
    const top = i * p.rowHeight + win.shift;
    rows.push(
      item ? (
        <Row
          key={item.id}
          index={i}
          item={item}
          top={top}
          height={p.rowHeight}
          cursor={i === p.cursor}
          open={item.id === p.openId}
          selected={p.selection.has(item.id)}
          anySelected={p.selection.size > 0}
          category={item.category ? p.categories.get(item.category) : undefined}
          showAccount={p.showAccount}
          dense={!!p.dense}
          archiveView={!!p.archiveView}
          hitFolder={p.hitFolder ? p.hitFolder(item) : undefined}
          outgoing={p.outgoing ? p.outgoing(item) : false}
          onClick={p.onRowClick}
          onToggle={p.onToggle}
          onQuick={p.onQuick}
          dragIds={p.dragIds}
        />
      ) : (
        <SkeletonRow key={`s${i}`} top={top} height={p.rowHeight} />
      ),
    );
  }

  return (
    <div
      ref={scroller}
      onScroll={onScroll}
      className="scroll-thin relative min-h-0 flex-1 overflow-y-auto bg-white focus:outline-none"
      role="listbox"
      aria-label="邮件列表"
      aria-multiselectable="true"
      data-testid="message-list"
      tabIndex={-1}
    >
      {p.store.total === 0 && busy ? (
        <div className="flex h-full flex-col items-center justify-center gap-2 text-sm text-gray-400" role="status" data-testid="list-syncing">
          <Spinner className="h-6 w-6 text-indigo-400" />
          正在同步邮件…
        </div>
      ) : p.store.total === 0 ? (
        <div className="flex h-full flex-col items-center justify-center gap-2 text-sm text-gray-400" data-testid="list-empty">
          <Icon name="inbox" className="h-10 w-10 text-gray-300" />
          {p.emptyText}
        </div>
      ) : (
        <div style={{ height: win.spacerHeight || (p.store.total === null ? '100%' : 0), position: 'relative' }}>
          {p.store.total === null
            ? Array.from({ length: 8 }, (_, i) => <SkeletonRow key={i} top={i * p.rowHeight} height={p.rowHeight} />)
            : rows}
        </div>
      )}
    </div>
  );
}

// Text kept before the match, so the match stays in view of a one-line row.
const PASSAGE_LEAD = 24;

/** The passage a search matched, the match marked; text nodes only. */
export function Passage({ p }: { p: { before: string; match: string; after: string } }) {
  // Plain text from the service: white space folded, nothing decoded or parsed.
  const fold = (t: string) => String(t ?? '').replace(/\s+/g, ' ');
  const before = fold(p.before).trimStart();
  const lead = before.length > PASSAGE_LEAD ? `…${before.slice(-PASSAGE_LEAD)}` : before;
  return (
    <div className="truncate text-xs text-gray-500" data-testid="match-passage">
      {lead}
      <mark className="rounded-sm bg-amber-100 px-0.5 text-gray-900">{fold(p.match)}</mark>
      {fold(p.after)}
    </div>
  );
}

function QuickActions({
  item,
  archiveView,
  onQuick,
}: {
  item: EmailSummary;
  archiveView: boolean;
  onQuick: (item: EmailSummary, action: QuickAction) => void;
}) {
  const button = (action: QuickAction, label: string, icon: IconName, filled = false) => (
    <button
      type="button"
      aria-label={label}
      title={label}
      onClick={(e) => {
        e.stopPropagation();
        onQuick(item, action);
      }}
      className="rounded-md p-1.5 text-gray-500 hover:bg-gray-200 hover:text-gray-900 focus:outline-none focus-visible:ring-2 focus-visible:ring-indigo-500"
    >
      <Icon name={icon} filled={filled} className={`h-4 w-4 ${filled ? 'text-amber-400' : ''}`} />
    </button>
  );
  return (
    <div
      className="absolute right-2 top-1.5 hidden items-center gap-0.5 rounded-lg border border-gray-200 bg-white/95 px-0.5 shadow-sm group-hover:flex"
      data-testid="row-actions"
    >
      {archiveView ? button('archive', '取消归档', 'inbox') : button('archive', '归档', 'archive')}
      {button('trash', '删除', 'trash')}
      {button('read', item.is_read ? '标为未读' : '标为已读', item.is_read ? 'mail' : 'mailOpen')}
      {button('star', item.starred ? '取消星标' : '加星标', 'star', item.starred)}
    </div>
  );
}

function SkeletonRow({ top, height }: { top: number; height: number }) {
  return (
    <div className="skeleton absolute inset-x-0 flex flex-col justify-center gap-2 border-b border-gray-100 px-4 pl-10" style={{ top, height }} aria-hidden>
      <div className="h-3 w-1/3 rounded bg-gray-200" />
      <div className="h-3 w-2/3 rounded bg-gray-100" />
    </div>
  );
}

interface RowProps {
  index: number;
  item: EmailSummary;
  top: number;
  height: number;
  cursor: boolean;
  open: boolean;
  selected: boolean;
  anySelected: boolean;
  category?: Category;
  showAccount: boolean;
  dense: boolean;
  archiveView: boolean;
  hitFolder?: string;
  outgoing: boolean;
  onClick: (index: number, item: EmailSummary, e: MouseEvent) => void;
  onToggle: (index: number, item: EmailSummary, shift: boolean) => void;
  onQuick?: (item: EmailSummary, action: QuickAction) => void;
  dragIds?: (item: EmailSummary) => number[];
}

const Row = memo(function Row(r: RowProps) {
  const unread = !r.item.is_read;
  // Unread is told by more than weight: many CJK fonts have no bold face. Read
  // rows are greyed, unread ones dark with a dot before the sender.
  const bg = r.selected ? 'bg-indigo-50' : r.open ? 'bg-indigo-50/70' : unread ? 'bg-white' : 'bg-gray-50/60';
  return (
    <div
      role="option"
      aria-selected={r.selected}
      aria-current={r.cursor ? 'true' : undefined}
      data-testid="message-row"
      data-id={r.item.id}
      data-unread={unread ? 'true' : 'false'}
      data-count={r.item.count}
      onClick={(e) => r.onClick(r.index, r.item, e)}
      draggable={!!r.dragIds}
      onDragStart={(e) => {
        if (!r.dragIds) return;
        const ids = r.dragIds(r.item);
        e.dataTransfer.setData(DRAG_TYPE, JSON.stringify({ account_id: r.item.account_id, ids }));
        e.dataTransfer.effectAllowed = 'move';
      }}
      className={`group absolute inset-x-0 flex cursor-default select-none border-b border-gray-100 pr-3 hover:bg-gray-50 ${bg} ${
        r.cursor ? 'ring-2 ring-inset ring-indigo-300' : ''
      }`}
      style={{ top: r.top, height: r.height }}
    >
      {r.showAccount ? <div className="w-[3px] shrink-0" style={{ background: r.item.account_color }} title={r.item.account_email} /> : <div className="w-[3px] shrink-0" />}
      <div className={`flex w-8 shrink-0 flex-col items-center ${r.dense ? 'justify-center' : 'pt-3'}`}>
        <input
          type="checkbox"
          aria-label={`选择：${r.item.subject || '（无主题）'}`}
          checked={r.selected}
          onClick={(e) => {
            e.stopPropagation();
            r.onToggle(r.index, r.item, e.shiftKey);
          }}
          onChange={() => {}}
          className={`h-3.5 w-3.5 rounded border-gray-300 text-indigo-600 focus:ring-indigo-500 ${
            r.selected || r.anySelected ? 'opacity-100' : 'opacity-0 group-hover:opacity-100'
          }`}
        />
      </div>
      <div className="flex min-w-0 flex-1 flex-col justify-center gap-0.5 py-1.5">
        <div className="flex items-center gap-2">
          {unread ? <span className="h-2 w-2 shrink-0 rounded-full bg-indigo-600" aria-label="未读" data-testid="unread-dot" /> : null}
          <span className={`min-w-0 flex-1 truncate text-sm ${unread ? 'font-semibold text-gray-950' : 'text-gray-500'}`} data-testid="row-person">
            {rowPeople(r.item, r.outgoing)}
          </span>
          {r.item.answered ? <Icon name="reply" className="h-3.5 w-3.5 shrink-0 text-gray-400" title="已回复" /> : null}
          {r.item.forwarded ? <Icon name="forward" className="h-3.5 w-3.5 shrink-0 text-gray-400" title="已转发" /> : null}
          {r.item.has_attachments ? <Icon name="clip" className="h-3.5 w-3.5 shrink-0 text-gray-400" title="有附件" /> : null}
          {r.item.starred ? <Icon name="star" filled className="h-3.5 w-3.5 shrink-0 text-amber-400" title="已加星标" /> : null}
          <span className={`shrink-0 text-xs tabular-nums ${unread ? 'font-medium text-indigo-600' : 'text-gray-400'}`}>{formatListDate(r.item.date)}</span>
        </div>
        <div className="flex items-center gap-1.5">
          <span className={`min-w-0 truncate text-sm ${unread ? 'font-medium text-gray-900' : 'text-gray-500'}`}>{r.item.subject || '（无主题）'}</span>
          {r.category ? (
            <span className={`shrink-0 rounded px-1.5 py-px text-[11px] font-medium leading-4 ${r.category.badge_cls}`} data-testid="category-badge">
              {r.category.label}
            </span>
          ) : null}
          {r.item.needs_reply ? <span className="shrink-0 rounded bg-orange-50 px-1.5 py-px text-[11px] leading-4 text-orange-600">待回复</span> : null}
          {r.hitFolder ? (
            <span className="ml-auto shrink-0 rounded bg-gray-100 px-1.5 py-px text-[11px] leading-4 text-gray-500" data-testid="hit-folder">
              {r.hitFolder}
            </span>
          ) : null}
        </div>
        {r.dense ? null : r.hitFolder !== undefined && r.item.match_passage ? (
          <Passage p={r.item.match_passage} />
        ) : (
          <div className={`truncate text-xs ${unread ? 'text-gray-600' : 'text-gray-400'}`}>{plainSnippet(r.item.snippet)}</div>
        )}
      </div>
      {r.onQuick ? <QuickActions item={r.item} archiveView={r.archiveView} onQuick={r.onQuick} /> : null}
    </div>
  );
});
