import { describe, expect, it } from 'vitest';
import { parseDailyLimit } from './keyForm';

describe('parseDailyLimit', () => {
  it.each([
    ['', null],
    [' 0 ', null],
    ['500', 500],
    ['100000', 100000],
    ['100001', { error: '每日上限不能超过 100000' }],
    ['-3', { error: '每日上限需为整数，留空表示不限' }],
    ['1.5', { error: '每日上限需为整数，留空表示不限' }],
  ])('%j → %j', (text, want) => {
    expect(parseDailyLimit(text)).toEqual(want);
  });
});
