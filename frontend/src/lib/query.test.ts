import { describe, expect, it } from 'vitest';
import { rangeBounds, type DateRange } from './dates';
import { buildEmailQuery, EMPTY_FILTERS, type ListFilters, type View } from './query';

// A Wednesday, late in the local day.
const now = new Date(2025, 2, 5, 23, 30);

describe('rangeBounds', () => {
  it.each<[string, DateRange, object]>([
    ['all time', { kind: 'all' }, {}],
    ['today', { kind: 'today' }, { after: '2025-03-05', before: '2025-03-05' }],
    ['last 7 days includes today', { kind: '7d' }, { after: '2025-02-27' }],
    ['last 30 days crosses the month', { kind: '30d' }, { after: '2025-02-04' }],
    ['this year', { kind: 'year' }, { after: '2025-01-01' }],
    ['custom, both ends', { kind: 'custom', after: '2025-01-01', before: '2025-01-31' }, { after: '2025-01-01', before: '2025-01-31' }],
    ['custom, one day', { kind: 'custom', after: '2025-01-01', before: '2025-01-01' }, { after: '2025-01-01', before: '2025-01-01' }],
    ['custom, open end', { kind: 'custom', after: '2025-01-01', before: '' }, { after: '2025-01-01', before: undefined }],
    ['custom, reversed', { kind: 'custom', after: '2025-02-01', before: '2025-01-01' }, { error: '开始日期不能晚于结束日期' }],
    ['custom, malformed', { kind: 'custom', after: '2025/02/01' }, { error: '日期格式应为 YYYY-MM-DD' }],
  ])('%s', (_n, range, want) => {
    expect(rangeBounds(range, now)).toEqual(want);
  });
});

describe('buildEmailQuery', () => {
  const folder: View = { kind: 'folder', accountId: 3, folder: 'Projects/2025' };
  const f = (x: Partial<ListFilters>): ListFilters => ({ ...EMPTY_FILTERS, ...x });

  it.each<[string, View, ListFilters, object]>([
    ['every inbox, no filter', { kind: 'all_inboxes' }, EMPTY_FILTERS, {}],
    ['a folder', folder, EMPTY_FILTERS, { account_id: 3, folder: 'Projects/2025' }],
    [
      'every filter at once',
      folder,
      f({ search: '  合同 ', unread: true, starred: true, attachments: true, category: 'work', range: { kind: 'today' } }),
      { account_id: 3, folder: 'Projects/2025', q: '合同', is_read: false, starred: true, has_attachments: true, category: 'work', after: '2025-03-05', before: '2025-03-05' },
    ],
    ['blank search is no search', { kind: 'all_inboxes' }, f({ search: '   ' }), {}],
    ['a bad custom range is left out', { kind: 'all_inboxes' }, f({ range: { kind: 'custom', after: '2025-02-01', before: '2025-01-01' } }), {}],
  ])('%s', (_n, view, filters, want) => {
    expect(buildEmailQuery(view, filters, now).query).toEqual(want);
  });

  it('gives equal queries equal keys and different ones different keys', () => {
    const a = buildEmailQuery(folder, f({ unread: true, starred: true }), now).key;
    const b = buildEmailQuery(folder, f({ starred: true, unread: true }), now).key;
    const c = buildEmailQuery(folder, f({ starred: true }), now).key;
    expect(a).toBe(b);
    expect(a).not.toBe(c);
  });
});
