// The AI brief is Markdown written by a model that has read outside mail, so
// it is untrusted text. It is parsed here into a small tree of blocks and
// inline pieces that React renders as text nodes: nothing in it can become
// markup, a link or a script. Supported: headings, paragraphs, bullet and
// numbered lists, fenced code, quotes, **bold**, *italic* and `code`. A link
// shows its text and address as plain text.

export type Inline = { kind: 'text' | 'strong' | 'em' | 'code'; text: string };

export type Block =
  | { kind: 'heading'; level: number; content: Inline[] }
  | { kind: 'paragraph'; content: Inline[] }
  | { kind: 'list'; ordered: boolean; items: Inline[][] }
  | { kind: 'quote'; content: Inline[] }
  | { kind: 'code'; text: string };

const INLINE = /(`[^`]+`)|(\*\*[^*]+\*\*|__[^_]+__)|(\*[^*\s][^*]*\*|_[^_\s][^_]*_)|(\[[^\]]*\]\([^)\s]*\))/g;

export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  const push = (kind: Inline['kind'], t: string) => {
    if (!t) return;
    const last = out[out.length - 1];
    if (kind === 'text' && last?.kind === 'text') last.text += t;
    else out.push({ kind, text: t });
  };
  let at = 0;
  for (const m of text.matchAll(INLINE)) {
    push('text', text.slice(at, m.index));
    const s = m[0];
    if (m[1]) push('code', s.slice(1, -1));
    else if (m[2]) push('strong', s.slice(2, -2));
    else if (m[3]) push('em', s.slice(1, -1));
    else {
      const close = s.indexOf('](');
      const label = s.slice(1, close);
      const href = s.slice(close + 2, -1);
      push('text', label && href && label !== href ? `${label}（${href}）` : label || href);
    }
    at = m.index + s.length;
  }
  push('text', text.slice(at));
  return out;
}

export function parseBrief(markdown: string): Block[] {
  const lines = markdown.replace(/\r\n?/g, '\n').split('\n');
  const blocks: Block[] = [];
  let para: string[] = [];
  const flush = () => {
    if (para.length) blocks.push({ kind: 'paragraph', content: parseInline(para.join(' ')) });
    para = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const trimmed = line.trim();
    if (!trimmed) {
      flush();
      continue;
    }
    if (trimmed.startsWith('```')) {
      flush();
      const code: string[] = [];
      for (i++; i < lines.length && !lines[i].trim().startsWith('```'); i++) code.push(lines[i]);
      blocks.push({ kind: 'code', text: code.join('\n') });
      continue;
    }
    const heading = /^(#{1,6})\s+(.*)$/.exec(trimmed);
    if (heading) {
      flush();
      blocks.push({ kind: 'heading', level: heading[1].length, content: parseInline(heading[2].replace(/\s+#+$/, '')) });
      continue;
    }
    const item = /^(?:([-*+])|(\d+)[.)])\s+(.*)$/.exec(trimmed);
    if (item) {
      flush();
      const ordered = !item[1];
      const last = blocks[blocks.length - 1];
      if (last?.kind === 'list' && last.ordered === ordered && /^\s*$/.test(lines[i - 1] ?? '') === false) last.items.push(parseInline(item[3]));
      else blocks.push({ kind: 'list', ordered, items: [parseInline(item[3])] });
      continue;
    }
    if (trimmed.startsWith('>')) {
      flush();
      blocks.push({ kind: 'quote', content: parseInline(trimmed.replace(/^>\s?/, '')) });
      continue;
    }
    if (/^([-*_])(\s*\1){2,}$/.test(trimmed)) {
      flush();
      continue;
    }
    para.push(trimmed);
  }
  flush();
  return blocks;
}
