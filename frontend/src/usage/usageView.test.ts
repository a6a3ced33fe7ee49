import { describe, expect, it } from 'vitest';
import { daySeries, taskSeries } from './usageView';

describe('usage series', () => {
  it('puts days oldest first and tasks by tokens, named', () => {
    expect(daySeries([
      { day: '2026-12-16', calls: 3, tokens: 30 },
      { day: '2026-12-14', calls: 1, tokens: 10 },
    ])).toEqual({ labels: ['12-14', '12-16'], calls: [1, 3], tokens: [10, 30] });
    expect(taskSeries([
      { task_type: 'classify', calls: 9, tokens: 100 },
      { task_type: 'agent', calls: 2, tokens: 900 },
      { task_type: 'new_task', calls: 1, tokens: 100 },
    ]).labels).toEqual(['AI 总管家', '邮件分类', 'new_task']);
  });
});
