import { describe, expect, it } from 'vitest';
import type { AgentRunRow } from '../api/digest';
import type { Category } from '../api/types';
import { briefRun, categorySeries, generatedText, trendSeries } from './digestView';

describe('digest series', () => {
  it('labels the trend by day, today last', () => {
    const s = trendSeries([
      { day: '2026-12-15', count: 2 },
      { day: '2026-12-16', count: 5 },
    ]);
    expect(s.labels).toEqual(['12-15', '今天']);
    expect(s.values).toEqual([2, 5]);
  });

  it('orders categories by the service table and keeps unknown keys', () => {
    const cats = new Map<string, Category>([
      ['work', { key: 'work', label: '工作', color: '#111111', badge_cls: '' }],
      ['promo', { key: 'promo', label: '营销', color: '#f43f5e', badge_cls: '' }],
    ]);
    const s = categorySeries({ promo: 4, newkind: 1 }, cats);
    expect(s.labels).toEqual(['工作', '营销', 'newkind']);
    expect(s.values).toEqual([0, 4, 1]);
    expect(s.colors.slice(0, 2)).toEqual(['#111111', '#f43f5e']);
  });
});

describe('briefRun', () => {
  const run = (id: number, created_at: string, over: Partial<AgentRunRow> = {}): AgentRunRow => ({
    id, session_id: null, mode: 'auto', origin: 'manual', status: 'running', steps: id, created_at, updated_at: created_at, ...over,
  });
  const since = Date.parse('2026-12-16T08:00:00Z');
  it('finds the newest brief run started since the press, not chats or older runs', () => {
    const runs = [
      run(1, '2026-12-16 07:59:00'),
      run(2, '2026-12-16 08:00:05'),
      run(3, '2026-12-16 08:00:06', { origin: 'ui', session_id: 9 }),
    ];
    expect(briefRun(runs, since)?.id).toBe(2);
    expect(briefRun([runs[0]], since)).toBeUndefined();
  });
});

describe('generatedText', () => {
  it('dates the stored digest in the local time the service gives', () => {
    expect(generatedText('2026-12-18T09:32:05+08:00')).toBe('生成于 12-18 09:32');
    expect(generatedText(null)).toBeNull();
    expect(generatedText('yesterday')).toBeNull();
  });
});
