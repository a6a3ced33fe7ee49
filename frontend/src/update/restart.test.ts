import { describe, expect, it } from 'vitest';
import { ApiError } from '../api/client';
import type { Health } from '../api/types';
import { pagePort, waitForRestart } from './restart';

const h = (version: string): Health => ({ status: 'ok', version, db: 'ok' });

describe('waitForRestart', () => {
  const script = (answers: (Health | Error)[]) => {
    let i = 0;
    return async () => {
      const a = answers[Math.min(i++, answers.length - 1)];
      if (a instanceof Error) throw a;
      return a;
    };
  };
  it.each([
    ['the old process answers, goes away, the new one answers', [h('0.4.0'), h('0.4.0'), new Error('down'), h('0.4.0')], '0.4.0'],
    ['the new version answers at once', [h('0.5.0')], '0.5.0'],
  ])('%s', async (_, answers, version) => {
    const r = await waitForRestart({ health: script(answers), oldVersion: '0.4.0', sleep: async () => {} });
    expect(r !== null && r !== 'relaunched' ? r.version : null).toBe(version);
  });

  it('stops when the new process no longer knows this tab', async () => {
    const r = await waitForRestart({
      health: script([h('0.4.0'), new Error('down'), new ApiError(401, '未授权')]),
      oldVersion: '0.4.0',
      sleep: async () => {},
    });
    expect(r).toBe('relaunched');
  });

  it('gives up when the old process never goes away', async () => {
    let t = 0;
    const r = await waitForRestart({ health: script([h('0.4.0')]), oldVersion: '0.4.0', sleep: async (ms) => void (t += ms), now: () => t, timeoutMs: 5000 });
    expect(r).toBeNull();
  });

  it('takes the page port', () => {
    expect(pagePort({ port: '8731', protocol: 'http:' })).toBe(8731);
    expect(pagePort({ port: '', protocol: 'http:' })).toBe(80);
  });
});
