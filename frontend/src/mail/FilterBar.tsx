// Filters of the message list: unread, starred, with attachments, category and
// date range.
import type { ReactNode } from 'react';
import { Icon, type IconName } from '../components/Icon';
import { RANGE_LABELS, type RangeKind } from '../lib/dates';
import { filtersActive, type ListFilters } from '../lib/query';
import { useApp } from '../state';

function Chip({ on, icon, children, onClick }: { on: boolean; icon: IconName; children: ReactNode; onClick: () => void }) {
  return (
    <button
      type="button"
      aria-pressed={on}
      onClick={onClick}
      className={`inline-flex shrink-0 items-center gap-1 whitespace-nowrap rounded-full border px-2 py-0.5 text-xs ${
        on ? 'border-indigo-300 bg-indigo-50 text-indigo-700' : 'border-gray-200 bg-white text-gray-600 hover:bg-gray-50'
      }`}
    >
      <Icon name={icon} filled={icon === 'star' && on} className="h-3 w-3" />
      {children}
    </button>
  );
}

// Selects may shrink so the bar stays on one line in a narrow list.
const selectCls = 'min-w-0 max-w-[8rem] shrink truncate rounded-full border border-gray-200 bg-white bg-[right_0.25rem_center] py-0.5 pl-2 pr-5 text-xs text-gray-600 focus:border-indigo-400 focus:outline-none focus:ring-1 focus:ring-indigo-400';

export function FilterBar({ filters, onChange, rangeError }: { filters: ListFilters; onChange: (f: ListFilters) => void; rangeError?: string }) {
  const { meta, aiReady } = useApp();
  const set = (patch: Partial<ListFilters>) => onChange({ ...filters, ...patch });
  return (
    <div className="border-b border-gray-100 bg-white px-3 py-2" role="group" aria-label="筛选">
      <div className="flex min-w-0 flex-nowrap items-center gap-1" data-testid="filter-row">
        <Chip on={filters.unread} icon="mail" onClick={() => set({ unread: !filters.unread })}>
          未读
        </Chip>
        <Chip on={filters.starred} icon="star" onClick={() => set({ starred: !filters.starred })}>
          星标
        </Chip>
        <Chip on={filters.attachments} icon="clip" onClick={() => set({ attachments: !filters.attachments })}>
          附件
        </Chip>
 {aiReady || filters.category ? (
        <select aria-label="分类" className={`${selectCls} ${filters.category ? 'border-indigo-300 text-indigo-700' : ''}`} value={filters.category} onChange={(e) => set({ category: e.target.value })}>
          <option value="">全部分类</option>
          {meta.categories.map((c) => (
            <option key={c.key} value={c.key}>
              {c.label}
            </option>
          ))}
        </select>
        ) : null}
        <select
          aria-label="时间范围"
          className={`${selectCls} ${filters.range.kind !== 'all' ? 'border-indigo-300 text-indigo-700' : ''}`}
          value={filters.range.kind}
          onChange={(e) => set({ range: { ...filters.range, kind: e.target.value as RangeKind } })}
        >
          {(Object.keys(RANGE_LABELS) as RangeKind[]).map((k) => (
            <option key={k} value={k}>
              {RANGE_LABELS[k]}
            </option>
          ))}
        </select>
        {filtersActive(filters) ? (
          <button
            type="button"
            className="ml-auto shrink-0 whitespace-nowrap text-xs text-gray-400 hover:text-gray-700"
            onClick={() => onChange({ ...filters, unread: false, starred: false, attachments: false, category: '', range: { kind: 'all' } })}
          >
            清除筛选
          </button>
        ) : null}
      </div>
      {filters.range.kind === 'custom' ? (
        <div className="mt-2 flex items-center gap-2 text-xs text-gray-600">
          <input
            type="date"
            aria-label="开始日期"
            className="rounded border border-gray-200 px-1.5 py-0.5"
            value={filters.range.after ?? ''}
            onChange={(e) => set({ range: { ...filters.range, after: e.target.value } })}
          />
          <span>至</span>
          <input
            type="date"
            aria-label="结束日期"
            className="rounded border border-gray-200 px-1.5 py-0.5"
            value={filters.range.before ?? ''}
            onChange={(e) => set({ range: { ...filters.range, before: e.target.value } })}
          />
          {rangeError ? (
            <span role="alert" className="text-red-600">
              {rangeError}
            </span>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
