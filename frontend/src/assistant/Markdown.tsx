// Model output shown as Markdown, built as React elements: the text never
// becomes HTML, so whatever markup a model (or a mail it quotes) produces is
// shown as text. Covers what answers use: paragraphs, headings, lists,
// quotes, fenced code, bold, italic, inline code and web links.
import { Fragment, type ReactNode } from 'react';

type Block =
  | { t: 'p' | 'quote'; lines: string[] }
  | { t: 'h'; level: number; text: string }
  | { t: 'ul' | 'ol'; items: string[] }
  | { t: 'code'; text: string };

export function parseBlocks(src: string): Block[] {
  const lines = src.replace(/\r\n?/g, '\n').split('\n');
  const out: Block[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    const fence = /^\s*(```|~~~)/.exec(line);
    if (fence) {
      const body: string[] = [];
      i++;
      while (i < lines.length && !lines[i].trim().startsWith(fence[1])) body.push(lines[i++]);
      i++;
      out.push({ t: 'code', text: body.join('\n') });
      continue;
    }
    if (!line.trim()) {
      i++;
      continue;
    }
    const h = /^(#{1,6})\s+(.*)$/.exec(line);
    if (h) {
      out.push({ t: 'h', level: h[1].length, text: h[2] });
      i++;
      continue;
    }
    const list = (re: RegExp, t: 'ul' | 'ol') => {
      if (!re.test(line)) return false;
      const items: string[] = [];
      while (i < lines.length && re.test(lines[i])) items.push(lines[i++].replace(re, ''));
      out.push({ t, items });
      return true;
    };
    if (list(/^\s*[-*+]\s+/, 'ul') || list(/^\s*\d+[.)]\s+/, 'ol')) continue;
    if (/^\s*>/.test(line)) {
      const q: string[] = [];
      while (i < lines.length && /^\s*>/.test(lines[i])) q.push(lines[i++].replace(/^\s*>\s?/, ''));
      out.push({ t: 'quote', lines: q });
      continue;
    }
    const p: string[] = [];
    while (i < lines.length && lines[i].trim() && !/^(#{1,6}\s|\s*([-*+]|\d+[.)])\s+|\s*>|\s*(```|~~~))/.test(lines[i])) p.push(lines[i++]);
    out.push({ t: 'p', lines: p });
  }
  return out;
}

// An image is never loaded and never made a link: its address is the model's
// to choose, and loading it (or a click on a harmless-looking word) would carry
// whatever the model put into it out of the mailbox. It stays visible as text.
const INLINE = /(`[^`\n]+`)|(\*\*[^*\n]+\*\*|__[^_\n]+__)|(\*[^*\s][^*\n]*\*)|(!?)\[([^\]\n]+)\]\(([^)\s]+)\)/g;

export function inline(text: string): ReactNode[] {
  const out: ReactNode[] = [];
  let last = 0;
  let k = 0;
  for (const m of text.matchAll(INLINE)) {
    if (m.index > last) out.push(text.slice(last, m.index));
    const [all, code, bold, em, image, linkText, url] = m;
    if (code) out.push(<code key={k++} className="rounded bg-gray-100 px-1 text-[0.9em]">{code.slice(1, -1)}</code>);
    else if (bold) out.push(<strong key={k++}>{bold.slice(2, -2)}</strong>);
    else if (em) out.push(<em key={k++}>{em.slice(1, -1)}</em>);
    else if (linkText && !image && /^https?:\/\//i.test(url)) {
      out.push(
        <a key={k++} href={url} target="_blank" rel="noopener noreferrer nofollow" className="text-indigo-600 underline">
          {linkText}
        </a>,
      );
    } else out.push(all);
    last = m.index + all.length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

const withBreaks = (lines: string[]) => lines.map((l, i) => <Fragment key={i}>{i ? <br /> : null}{inline(l)}</Fragment>);

export function Markdown({ text }: { text: string }) {
  return (
    <div className="space-y-2 break-words leading-relaxed">
      {parseBlocks(text).map((b, i) => {
        switch (b.t) {
          case 'code':
            return (
              <pre key={i} className="overflow-x-auto rounded-md bg-gray-900 p-3 text-xs text-gray-100">
                <code>{b.text}</code>
              </pre>
            );
          case 'h':
            return (
              <p key={i} className={`font-semibold text-gray-900 ${b.level <= 2 ? 'text-base' : ''}`}>
                {inline(b.text)}
              </p>
            );
          case 'ul':
          case 'ol': {
            const L = b.t;
            return (
              <L key={i} className={`space-y-0.5 pl-5 ${L === 'ul' ? 'list-disc' : 'list-decimal'}`}>
                {b.items.map((it, j) => (
                  <li key={j}>{inline(it)}</li>
                ))}
              </L>
            );
          }
          case 'quote':
            return (
              <blockquote key={i} className="border-l-2 border-gray-300 pl-3 text-gray-600">
                {withBreaks(b.lines)}
              </blockquote>
            );
          default:
            return <p key={i}>{withBreaks(b.lines)}</p>;
        }
      })}
    </div>
  );
}
