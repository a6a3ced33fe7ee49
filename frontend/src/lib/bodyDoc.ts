// The document shown in the message frame. The service has already cleaned
// the HTML; the frame adds a second line of defence: it runs no scripts (the
// sandbox has no allow-scripts), and its content security policy allows images
// only from data: URLs unless the service decided to show remote images, so a
// reference the cleaning left alone (a protocol-relative source, say) cannot
// reach the network while images are blocked. Links open in a new window.
import type { BodyFont } from '../api/types';

export const BODY_FONT_SIZE: Record<BodyFont, string> = { small: '13px', standard: '14px', large: '16px' };

/**
 * Whether a mail says how it looks on a dark background (a color-scheme meta
 * naming dark, or styles for prefers-color-scheme: dark). Only such mail is
 * shown on the dark theme's background; any other keeps a white page, since
 * its colours were chosen for one.
 */
export function isDarkAware(html: string): boolean {
  return /prefers-color-scheme\s*:\s*dark/i.test(html) || /<meta\b[^>]*\bname\s*=\s*["']?(?:supported-)?color-scheme\b[^>]*\bdark\b/i.test(html);
}

export function bodyDocument(html: string, opts: { font: BodyFont; remoteAllowed: boolean }): string {
  const img = opts.remoteAllowed ? 'data: http: https:' : 'data:';
  const csp = `default-src 'none'; img-src ${img}; style-src 'unsafe-inline'; font-src data:`;
  const size = BODY_FONT_SIZE[opts.font] ?? '14px';
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${csp}">` +
    '<meta name="referrer" content="no-referrer">' +
    '<base target="_blank">' +
    '<style>' +
    `html{font-size:${size}}` +
    "body{margin:0;padding:20px 24px;font-family:system-ui,-apple-system,'PingFang SC','Microsoft YaHei','WenQuanYi Micro Hei',sans-serif;" +
    'line-height:1.6;color:#1f2937;word-wrap:break-word;overflow-wrap:anywhere}' +
    'img{max-width:100%;height:auto}table{max-width:100%}pre{white-space:pre-wrap}' +
    // Quoted mail coloured by depth, as plain-text quotes are.
    'blockquote{margin:0 0 0 .5em;padding-left:1em;border-left:2px solid #a5b4fc;color:#312e81cc}' +
    'blockquote blockquote{border-left-color:#6ee7b7;color:#064e3bcc}' +
    'blockquote blockquote blockquote{border-left-color:#fcd34d;color:#78350fcc}' +
    'a{color:#4f46e5}' +
    (isDarkAware(html)
      ? 'html{color-scheme:light dark}@media (prefers-color-scheme:dark){body{color:#e5e7eb}a{color:#a5b4fc}}'
      : 'html{color-scheme:light;background:#fff}') +
    '</style></head><body>' +
    html +
    '</body></html>'
  );
}

/**
 * Second check of the links in a shown body: anything but a web, mail or
 * in-page link loses its target, and every link opens without an opener. The
 * frame shares the page's origin (so the page can size it and hear its keys),
 * which is why a script: link must never survive into it.
 */
export function scrubLinks(doc: Document): void {
  for (const a of Array.from(doc.querySelectorAll('a[href], area[href]'))) {
    const href = (a.getAttribute('href') ?? '').trim().toLowerCase();
    if (!/^(https?:|mailto:|#|\/\/)/.test(href)) a.removeAttribute('href');
    a.setAttribute('rel', 'noopener noreferrer');
  }
}

const URL_RE = /(https?:\/\/[^\s<>"'，。）)]+)/g;

/** Splits plain text into text and link pieces (for bodies without HTML). */
export function linkify(text: string): { text: string; href?: string }[] {
  const out: { text: string; href?: string }[] = [];
  let last = 0;
  for (const m of text.matchAll(URL_RE)) {
    const at = m.index ?? 0;
    if (at > last) out.push({ text: text.slice(last, at) });
    out.push({ text: m[0], href: m[0] });
    last = at + m[0].length;
  }
  if (last < text.length) out.push({ text: text.slice(last) });
  return out;
}
