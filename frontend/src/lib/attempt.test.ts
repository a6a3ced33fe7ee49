import { describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api/client';
import { attempt, fieldErrors } from './attempt';

describe('attempt', () => {
  const fieldsErr = new ApiError(422, 'x', { 'notify_types.digest': '应为布尔值', 'notify_types.new_mail': '第二条', poll: '太大' });

  it('returns the value and reports nothing on success', async () => {
    const toast = vi.fn();
    expect(await attempt(async () => 7, { toast })).toBe(7);
    expect(toast).not.toHaveBeenCalled();
  });

  interface Use {
    fields?: boolean;
    message?: boolean;
    prefix?: string;
  }
  interface Want {
    fields?: Record<string, string>;
    message?: string;
    toast?: string;
  }
  it.each<[string, unknown, Use, Want]>([
    ['field errors go to the fields sink, by top-level field', fieldsErr, { fields: true }, { fields: { notify_types: '应为布尔值', poll: '太大' } }],
    ['field errors without a fields sink are toasted as one message', fieldsErr, {}, { toast: 'x' }],
    ['a plain error goes to the message sink with its prefix', new ApiError(502, '连接失败'), { fields: true, message: true, prefix: '加载失败：' }, { message: '加载失败：连接失败' }],
    ['a cancelled request reports nothing', new DOMException('aborted', 'AbortError'), { fields: true, message: true }, {}],
  ])('%s', async (_name, err, use, want) => {
    const toast = vi.fn();
    const fields = vi.fn();
    const message = vi.fn();
    const got = await attempt(() => Promise.reject(err), {
      toast,
      fields: use.fields ? fields : undefined,
      message: use.message ? message : undefined,
      prefix: use.prefix,
    });
    expect(got).toBeUndefined();
    expect(fields.mock.calls).toEqual(want.fields ? [[want.fields]] : []);
    expect(message.mock.calls).toEqual(want.message ? [[want.message]] : []);
    expect(toast.mock.calls).toEqual(want.toast ? [[want.toast, 'error']] : []);
  });

  it('keeps only ApiError fields', () => {
    expect(fieldErrors(new Error('x'))).toEqual({});
  });
});
