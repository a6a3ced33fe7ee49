import { describe, expect, it } from 'vitest';
import { attachLimitProblem, defaultScheduleTime, MAX_ATTACH_BYTES, scheduleValue } from './composeRules';

describe('compose rules', () => {
  it('lets attachments up to exactly 50 MiB through, not one byte more', () => {
    expect(attachLimitProblem(MAX_ATTACH_BYTES - 10, [{ size: 10 }])).toBeNull();
    expect(attachLimitProblem(MAX_ATTACH_BYTES - 10, [{ size: 5 }, { size: 6 }])).toMatch(/50 MB/);
  });

  it('schedules in local time, only in the future', () => {
    const now = new Date(2025, 2, 4, 9, 55, 30);
    expect(defaultScheduleTime(now)).toBe('2025-03-04T11:00');
    expect(scheduleValue('2025-03-04T09:56', now)).toEqual({ sendAt: '2025-03-04T09:56:00' });
    expect(scheduleValue('2025-03-04T09:55', now)).toEqual({ error: '定时时间必须晚于当前时间' });
    expect(scheduleValue('', now)).toEqual({ error: '请选择发送时间' });
  });
});
