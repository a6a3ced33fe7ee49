import { describe, expect, it } from 'vitest';
import type { UpdateCheck } from '../api/update';
import { checkStatus } from './checkStatus';

const check = (over: Partial<UpdateCheck>): UpdateCheck => ({
  enabled: true,
  current_version: '0.4.0',
  latest_version: '0.4.0',
  is_newer: false,
  release_url: '',
  checked_at: '2026-12-18T01:00:00Z',
  feed_configured: true,
  ...over,
});

describe('checkStatus', () => {
  it.each([
    ['no feed: never called current', check({ feed_configured: false, latest_version: null, checked_at: null }), '此版本未配置更新源（当前 0.4.0）', /git pull/],
    ['checks off in a build without a feed', check({ feed_configured: false, enabled: false }), '已关闭自动检查更新（可在「通用」中开启）', /此版本未配置更新源；.*重新构建/],
    ['checks off', check({ enabled: false }), '已关闭自动检查更新（可在「通用」中开启）', null],
    ['a newer release', check({ latest_version: '0.5.0', is_newer: true }), '有新版本 0.5.0（当前 0.4.0）', null],
    ['feed configured but never answered', check({ latest_version: null, checked_at: null }), '尚未能检查更新（当前 0.4.0）', /检查更新/],
    ['checked and current', check({}), '已是最新版本（0.4.0）', null],
  ])('%s', (_, c, text, hint) => {
    const s = checkStatus(c);
    expect(s.text).toBe(text);
    if (hint) expect(s.hint).toMatch(hint);
    else expect(s.hint).toBeNull();
  });
});
