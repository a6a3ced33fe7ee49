import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { parseAddresses, joinAddresses } from './addresses';
import { forwardSubject, quoteBlock, quoteIntro, replyRecipients, replySubject } from './quote';

// Dates are shown in local time; the cases are written for UTC+8.
beforeAll(() => {
  vi.stubEnv('TZ', 'Asia/Shanghai');
});
afterAll(() => {
  vi.unstubAllEnvs();
});

describe('addresses', () => {
  it.each([
    ['a@x.cn, b@x.cn', ['a@x.cn', 'b@x.cn']],
    ['"Wang, Lei" <wl@x.cn>; 李四 <ls@x.cn>\nc@x.cn\tC@X.cn', ['wl@x.cn', 'ls@x.cn', 'c@x.cn']],
    ['a@x.cn，b@x.cn；mailto:c@x.cn', ['a@x.cn', 'b@x.cn', 'c@x.cn']],
    [' , ;\n', []],
  ])('pasted %j', (text, emails) => {
    expect(parseAddresses(text).map((a) => a.email)).toEqual(emails);
  });

  it.each([
    ['李娜 <lina@x.test>', { name: '李娜', email: 'lina@x.test' }],
    ['"Wang, Lei" <wl@x.cn>', { name: 'Wang, Lei', email: 'wl@x.cn' }],
    ['"say \\"hi\\", now" <q@x.cn>', { name: 'say "hi", now', email: 'q@x.cn' }],
    ['"Lina@X.test" <lina@x.test>', { name: '', email: 'lina@x.test' }],
  ])('reads the name of %j', (text, address) => {
    expect(parseAddresses(text)).toEqual([address]);
  });

  it('writes names that need it in quotes, and reads them back', () => {
    const text = joinAddresses([{ name: 'Wang, Lei', email: 'wl@x.cn' }, { name: '', email: 'b@x.cn' }]);
    expect(text).toBe('"Wang, Lei" <wl@x.cn>, b@x.cn');
    expect(parseAddresses(text)).toEqual([{ name: 'Wang, Lei', email: 'wl@x.cn' }, { name: '', email: 'b@x.cn' }]);
  });
});

describe('reply and forward', () => {
  it.each([
    ['Hello', 'Re: Hello', 'Fwd: Hello'],
    ['RE：报价', 'RE：报价', 'Fwd: RE：报价'],
    ['回复: x', '回复: x', 'Fwd: 回复: x'],
    ['转发：x', 'Re: 转发：x', '转发：x'],
    ['  ', 'Re:', 'Fwd:'],
  ])('subject %j', (s, re, fwd) => {
    expect(replySubject(s)).toBe(re);
    expect(forwardSubject(s)).toBe(fwd);
  });

  it.each([
    ['2026-12-17T21:40:00Z', '李娜', 'lina@x.test', '2026年12月18日 周五 05:40，李娜 写道：'],
    ['2026-12-21 01:05:00', '', 'bob@x.test', '2026年12月21日 周一 09:05，bob@x.test 写道：'],
    ['2026-12-20T23:59:00+08:00', ' ', 'c@x.test', '2026年12月20日 周日 23:59，c@x.test 写道：'],
    ['', 'Ann', 'ann@x.cn', 'Ann 写道：'],
    ['not a date', 'Ann', 'ann@x.cn', 'Ann 写道：'],
  ])('introduces the quote of %j from %j', (date, sender_name, sender_email, intro) => {
    expect(quoteIntro({ date, sender_name, sender_email })).toBe(intro);
  });

  it('quotes the original escaped: a reply below its intro, a forward with its header', () => {
    const m = { sender_name: ' Ann ', sender_email: 'ann@x.cn', date: '2025-01-02T08:00:00Z', subject: '', body_text: 'a<b\nc' };
    expect(quoteBlock('reply', m)).toBe('<p><br></p><p>2025年1月2日 周四 16:00，Ann 写道：</p><blockquote><p>a&lt;b<br>c</p></blockquote>');
    expect(quoteBlock('forward', m)).toBe(
      '<p><br></p><blockquote><p><b>-------- 转发邮件 --------<br>发件人: Ann &lt;ann@x.cn&gt;<br>日期: 2025年1月2日 周四 16:00<br>主题: （无主题）</b></p><p>a&lt;b<br>c</p></blockquote>',
    );
  });

  it('reply-all copies the others, never the user or the sender', () => {
    const m = { sender_name: 'Ann', sender_email: 'ann@x.cn', recipients: ['Me <ME@x.cn>', 'bob@x.cn'], cc: ['ann@x.cn', 'Cy <cy@x.cn>'] };
    expect(replyRecipients('replyAll', m, 'me@x.cn')).toEqual({ to: 'Ann <ann@x.cn>', cc: 'bob@x.cn, Cy <cy@x.cn>' });
    expect(replyRecipients('reply', m, 'me@x.cn')).toEqual({ to: 'Ann <ann@x.cn>', cc: '' });
  });

  it('reply-all keeps the display names the message gave', () => {
    const m = {
      sender_name: 'bob@x.test',
      sender_email: 'bob@x.test',
      recipients: ['me@x.test', '李娜 <lina@x.test>'],
      cc: ['"Wang, Lei" <wl@x.test>', 'ops@x.test'],
    };
    expect(replyRecipients('replyAll', m, 'me@x.test')).toEqual({ to: 'bob@x.test', cc: '李娜 <lina@x.test>, "Wang, Lei" <wl@x.test>, ops@x.test' });
  });
});
