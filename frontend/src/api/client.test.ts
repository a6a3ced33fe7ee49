import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError, buildQuery, errorFromAnswer, NETWORK_ERROR, openStream, request, setFetcher } from './client';

describe('errorFromAnswer', () => {
  it.each([
    ['a detail text', 400, '{"detail":"账号不存在"}', '账号不存在', {}],
    [
      'a 422 list, filed by field',
      422,
      JSON.stringify({ detail: [{ loc: ['body', 'poll_interval_minutes'], msg: '应小于等于 60', type: 'less_than_equal' }] }),
      'poll_interval_minutes: 应小于等于 60',
      { poll_interval_minutes: '应小于等于 60' },
    ],
    [
      'several entries, nested location, body-level entry',
      422,
      JSON.stringify({
        detail: [
          { loc: ['body', 'notify_types', 'digest'], msg: '应为布尔值', type: 'bool' },
          { loc: ['body'], msg: '缺少请求体', type: 'missing' },
          { loc: ['body', 'notify_types', 'new_mail'], msg: '第二条同名', type: 'bool' },
        ],
      }),
      'notify_types.digest: 应为布尔值；缺少请求体；notify_types.new_mail: 第二条同名',
      { 'notify_types.digest': '应为布尔值', body: '缺少请求体', 'notify_types.new_mail': '第二条同名' },
    ],
    ['the plain-text 500', 500, 'Internal Server Error', '服务器内部错误（500）', {}],
    ['a non-JSON error page', 403, '<html>forbidden</html>', '请求失败（403）', {}],
    ['an empty 422 list', 422, '{"detail":[]}', '请求失败（422）', {}],
    ['a blank detail', 404, '{"detail":"  "}', '请求失败（404）', {}],
  ])('%s', (_name, status, body, message, fields) => {
    const err = errorFromAnswer(status, body);
    expect(err).toBeInstanceOf(ApiError);
    expect(err.status).toBe(status);
    expect(err.message).toBe(message);
    expect(err.fields).toEqual(fields);
  });
});

describe('buildQuery', () => {
  it('leaves out empty values and keeps false and 0', () => {
    expect(buildQuery({ a: 1, b: '', c: null, d: undefined, e: false, f: 0, q: '合同 & co' })).toBe(
      '?a=1&e=false&f=0&q=%E5%90%88%E5%90%8C+%26+co',
    );
    expect(buildQuery({})).toBe('');
  });
});

describe('request', () => {
  afterEach(() => setFetcher((i, init) => fetch(i, init)));

  it('sends JSON and parses the answer', async () => {
    let seen: { url: string; init: RequestInit } | null = null;
    setFetcher(async (url, init) => {
      seen = { url, init };
      return new Response('{"ok":true}', { status: 200 });
    });
    await expect(request('PUT', '/api/settings', { body: { ui_font: 'large' }, query: { x: 1 } })).resolves.toEqual({ ok: true });
    expect(seen!.url).toBe('/api/settings?x=1');
    expect(seen!.init.body).toBe('{"ui_font":"large"}');
    expect((seen!.init.headers as Record<string, string>)['Content-Type']).toBe('application/json');
  });

  it('carries the tab session as a header on plain and streamed requests, and nothing without one', async () => {
    const headers: Record<string, string>[] = [];
    setFetcher(async (_url, init) => {
      headers.push(init.headers as Record<string, string>);
      return new Response('{}', { status: 200 });
    });
    const stored = new Map<string, string>();
    vi.stubGlobal('sessionStorage', { getItem: (k: string) => stored.get(k) ?? null });
    await request('GET', '/api/health');
    stored.set('velmo-session', 'n.m');
    await request('POST', '/api/quit');
    await openStream('/api/ai/chat/stream', {});
    vi.unstubAllGlobals();
    expect(headers.map((h) => h['X-Velmo-Session'])).toEqual([undefined, 'n.m', 'n.m']);
  });

  it('turns an error status into ApiError with the service message', async () => {
    setFetcher(async () => new Response('{"detail":"邮件不存在"}', { status: 404 }));
    await expect(request('GET', '/api/emails/9')).rejects.toMatchObject({ status: 404, message: '邮件不存在' });
  });

  it('reports a refused connection as a network error, but lets an abort through', async () => {
    setFetcher(async () => {
      throw new TypeError('Failed to fetch');
    });
    await expect(request('GET', '/api/health')).rejects.toMatchObject({ status: 0, message: NETWORK_ERROR });
    setFetcher(async () => {
      throw new DOMException('aborted', 'AbortError');
    });
    await expect(request('GET', '/api/health')).rejects.toMatchObject({ name: 'AbortError' });
  });

  it('rejects a success answer that is not JSON', async () => {
    setFetcher(async () => new Response('<html>', { status: 200 }));
    await expect(request('GET', '/api/meta')).rejects.toBeInstanceOf(ApiError);
  });
});
