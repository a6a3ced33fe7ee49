// Connection failures in words a user can act on. The service puts the
// system's or the TLS library's own text after a Chinese lead ("连接失败：
// Connection refused"); that text is English and technical, so the known
// kinds are told in Chinese and the original kept for the tooltip.

const KINDS: [RegExp, string][] = [
  [/certificate|x509|self[- ]signed|unknown ca|verify failed/i, '服务器证书无效或不受信任，无法建立安全连接'],
  [/handshake|ssl|tls|wrong version number/i, '安全连接（TLS）失败：请检查端口与加密方式'],
  [/timed? ?out|timeout/i, '连接超时：服务器没有响应，请检查网络或代理设置'],
  [/refused/i, '服务器拒绝连接：请检查服务器地址与端口'],
  [/resolve|not known|getaddrinfo|no such host|name or service|host not found|nodename/i, '找不到服务器：请检查服务器地址'],
  [/proxy|socks/i, '代理连接失败：请检查代理设置'],
  [/unreachable|no route/i, '网络不可达：请检查网络连接'],
  [/reset by peer|broken pipe|connection (was )?closed|end of file|eof|stream truncated/i, '连接被服务器中断，请稍后重试'],
];

const CJK = /[\u3400-\u9fff]/;

/**
 * The message with a raw technical tail put in Chinese; `raw` is that tail
 * (for a tooltip) or null when the message needed no change.
 */
export function explainError(text: string): { text: string; raw: string | null } {
  const m = /^(.*?[：:]\s*)?([^：]*)$/.exec(text);
  const lead = m?.[1] ?? '';
  const tail = (m?.[2] ?? text).trim();
  if (!tail || CJK.test(tail)) return { text, raw: null };
  for (const [re, words] of KINDS) {
    if (re.test(tail)) {
      // "连接失败：" says no more than the explanation itself.
      const keep = lead && !/^连接失败[：:]\s*$/.test(lead) ? lead : '';
      return { text: `${keep}${words}`, raw: tail };
    }
  }
  return { text, raw: null };
}
