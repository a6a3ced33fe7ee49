// Date ranges of the message list. The service filters by calendar day
// (YYYY-MM-DD, both ends included); presets are counted in local days.

export type RangeKind = 'all' | 'today' | '7d' | '30d' | 'year' | 'custom';

export interface DateRange {
  kind: RangeKind;
  /** Custom range only: YYYY-MM-DD or empty. */
  after?: string;
  before?: string;
}

export const RANGE_LABELS: Record<RangeKind, string> = {
  all: '全部时间',
  today: '今天',
  '7d': '最近 7 天',
  '30d': '最近 30 天',
  year: '今年',
  custom: '自定义…',
};

const DAY_RE = /^\d{4}-\d{2}-\d{2}$/;

export function localDay(d: Date): string {
  const m = String(d.getMonth() + 1).padStart(2, '0');
  const day = String(d.getDate()).padStart(2, '0');
  return `${d.getFullYear()}-${m}-${day}`;
}

function daysBefore(now: Date, n: number): string {
  return localDay(new Date(now.getFullYear(), now.getMonth(), now.getDate() - n));
}

export interface RangeBounds {
  after?: string;
  before?: string;
  /** Set when the range cannot be used as it stands. */
  error?: string;
}

export function rangeBounds(range: DateRange, now: Date): RangeBounds {
  switch (range.kind) {
    case 'all':
      return {};
    case 'today':
      return { after: localDay(now), before: localDay(now) };
    case '7d':
      return { after: daysBefore(now, 6) };
    case '30d':
      return { after: daysBefore(now, 29) };
    case 'year':
      return { after: `${now.getFullYear()}-01-01` };
    case 'custom': {
      const after = range.after?.trim() || undefined;
      const before = range.before?.trim() || undefined;
      if ((after && !DAY_RE.test(after)) || (before && !DAY_RE.test(before))) {
        return { error: '日期格式应为 YYYY-MM-DD' };
      }
      if (after && before && after > before) return { error: '开始日期不能晚于结束日期' };
      return { after, before };
    }
  }
}
