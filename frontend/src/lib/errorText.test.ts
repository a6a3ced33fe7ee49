import { describe, expect, it } from 'vitest';
import { explainError } from './errorText';
import { plainSnippet } from './format';

describe('explainError', () => {
  it.each([
    ['连接失败：Connection refused', '服务器拒绝连接：请检查服务器地址与端口', 'Connection refused'],
    ['连接失败：connect: Connection timed out', '连接超时：服务器没有响应，请检查网络或代理设置', 'connect: Connection timed out'],
    ['服务器操作失败：certificate verify failed (self-signed certificate)', '服务器操作失败：服务器证书无效或不受信任，无法建立安全连接', 'certificate verify failed (self-signed certificate)'],
    ['连接失败：resolve: Host not found (authoritative)', '找不到服务器：请检查服务器地址', 'resolve: Host not found (authoritative)'],
    ['Connection reset by peer', '连接被服务器中断，请稍后重试', 'Connection reset by peer'],
  ])('%s', (input, text, raw) => {
    expect(explainError(input)).toEqual({ text, raw });
  });

  it.each(['登录被拒绝：请检查邮箱地址与密码', '无法连接服务器 imap.example.com:993，请检查服务器地址、端口与网络', '连接失败：something nobody knows'])(
    'leaves %s as it is',
    (input) => {
      expect(explainError(input)).toEqual({ text: input, raw: null });
    },
  );
});

describe('plainSnippet', () => {
  it.each([
    ['Hello&nbsp;world &amp; friends', 'Hello world & friends'],
    ['&lt;b&gt; is &quot;bold&quot;', '<b> is "bold"'],
    ['A&#8203;B&#x41;&#65;', 'AB' + 'AA'],
    ['keep &unknown; and &#0; and &#xD800;', 'keep &unknown; and &#0; and &#xD800;'],
    ['  lots \n of\u200b   space ', 'lots of space'],
    // Decoded once only: "&amp;lt;" shows as the text "&lt;".
    ['&amp;lt;', '&lt;'],
  ])('%j', (input, want) => {
    expect(plainSnippet(input)).toBe(want);
  });
});
