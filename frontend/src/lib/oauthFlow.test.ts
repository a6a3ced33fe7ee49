import { describe, expect, it } from 'vitest';
import { ApiError } from '../api/client';
import type { OAuthFlow, OAuthProviderStatus } from '../api/oauth';
import { followOAuthFlow, providerForEmail } from './oauthFlow';

const provider = (key: string, domains: string[]) => ({ key, name: key, domains }) as OAuthProviderStatus;

describe('providerForEmail', () => {
  const list = [provider('gmail', ['gmail.com', 'googlemail.com']), provider('outlook', ['outlook.com', 'hotmail.com'])];
  it.each([
    ['Someone@GMail.com', 'gmail'],
    ['  x@hotmail.com ', 'outlook'],
    ['x@gmail.com.evil.test', undefined],
    ['a@b@outlook.com', 'outlook'],
    ['no-at-sign', undefined],
  ])('%s → %s', (email, key) => {
    expect(providerForEmail(email, list)?.key).toBe(key);
  });
});

describe('followOAuthFlow', () => {
  const script = (answers: (OAuthFlow | Error)[]) => {
    let calls = 0;
    const get = async () => {
      const a = answers[Math.min(calls++, answers.length - 1)];
      if (a instanceof Error) throw a;
      return a;
    };
    return { get, calls: () => calls };
  };
  const pending: OAuthFlow = { status: 'pending', detail: '', email: 'a@x' };
  const noSleep = async () => {};

  it('waits through pending answers and network failures until the flow settles', async () => {
    const s = script([pending, new ApiError(0, 'offline'), pending, { status: 'done', detail: 'a@x 已接入 Velmo', email: 'a@x' }]);
    const flow = await followOAuthFlow('st', s.get, { sleep: noSleep });
    expect(flow.status).toBe('done');
    expect(s.calls()).toBe(4);
  });

  it('ends as an error when the service forgot the flow or the lifetime passed', async () => {
    const gone = script([new ApiError(404, '授权流程不存在或已过期')]);
    expect(await followOAuthFlow('st', gone.get, { sleep: noSleep })).toMatchObject({ status: 'error', detail: '授权流程不存在或已过期' });

    let t = 0;
    const forever = script([pending]);
    const flow = await followOAuthFlow('st', forever.get, { sleep: async (ms) => void (t += ms), now: () => t, lifetimeMs: 5000, intervalMs: 1000 });
    expect(flow.status).toBe('error');
    expect(forever.calls()).toBe(6);
  });

  it('passes other failures on and stops when cancelled', async () => {
    await expect(followOAuthFlow('st', script([new ApiError(500, 'boom')]).get, { sleep: noSleep })).rejects.toThrow('boom');
    const ctl = new AbortController();
    ctl.abort();
    await expect(followOAuthFlow('st', script([pending]).get, { signal: ctl.signal })).rejects.toMatchObject({ name: 'AbortError' });
  });
});
