import { describe, expect, it } from 'vitest';
import { parseAddresses, joinAddresses } from './addresses';
import { forwardSubject, quoteBlock, replyRecipients, replySubject } from './quote';

describe('addresses', () => {
  it.each([
    ['a@x.cn, b@x.cn', ['a@x.cn', 'b@x.cn']],
    ['"Wang, Lei" <wl@x.cn>; 李四 <ls@x.cn>\nc@x.cn\tC@X.cn', ['wl@x.cn', 'ls@x.cn', 'c@x.cn']],
    ['a@x.cn，b@x.cn；mailto:c@x.cn', ['a@x.cn', 'b@x.cn', 'c@x.cn']],
    [' , ;\n', []],
  ])('pasted %j', (text, emails) => {
    expect(parseAddresses(text).map((a) => a.email)).toEqual(emails);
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

  it('quotes the original escaped, in the service shape', () => {
    const q = quoteBlock('reply', { sender_name: ' Ann ', sender_email: 'ann@x.cn', date: '2025-01-02', subject: '', body_text: 'a<b\nc' });
    expect(q).toBe(
      '<p><br></p><blockquote><p><b>-------- 原始邮件 --------<br>发件人: Ann &lt;ann@x.cn&gt;<br>日期: 2025-01-02<br>主题: （无主题）</b></p><p>a&lt;b<br>c</p></blockquote>',
    );
  });

  it('reply-all copies the others, never the user or the sender', () => {
    const m = { sender_name: 'Ann', sender_email: 'ann@x.cn', recipients: ['Me <ME@x.cn>', 'bob@x.cn'], cc: ['ann@x.cn', 'Cy <cy@x.cn>'] };
    expect(replyRecipients('replyAll', m, 'me@x.cn')).toEqual({ to: 'Ann <ann@x.cn>', cc: 'bob@x.cn, Cy <cy@x.cn>' });
    expect(replyRecipients('reply', m, 'me@x.cn')).toEqual({ to: 'Ann <ann@x.cn>', cc: '' });
  });
});
