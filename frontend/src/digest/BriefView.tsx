// Renders the AI brief from its parsed blocks (briefMarkdown): every piece is
// a React text node, so the model's text is shown, never interpreted.
import type { ReactNode } from 'react';
import { parseBrief, type Block, type Inline } from './briefMarkdown';

function inline(parts: Inline[]): ReactNode[] {
  return parts.map((p, i) => {
    switch (p.kind) {
      case 'strong':
        return <strong key={i}>{p.text}</strong>;
      case 'em':
        return <em key={i}>{p.text}</em>;
      case 'code':
        return (
          <code key={i} className="rounded bg-gray-100 px-1 text-[0.9em]">
            {p.text}
          </code>
        );
      default:
        return <span key={i}>{p.text}</span>;
    }
  });
}

const HEADING_CLS = ['text-base font-semibold', 'text-base font-semibold', 'text-sm font-semibold'];

function block(b: Block, i: number): ReactNode {
  switch (b.kind) {
    case 'heading':
      return (
        <p key={i} role="heading" aria-level={Math.min(b.level + 2, 6)} className={`mt-3 text-gray-900 first:mt-0 ${HEADING_CLS[Math.min(b.level, 3) - 1]}`}>
          {inline(b.content)}
        </p>
      );
    case 'list': {
      const items = b.items.map((it, j) => <li key={j}>{inline(it)}</li>);
      return b.ordered ? (
        <ol key={i} className="ml-5 list-decimal space-y-0.5">
          {items}
        </ol>
      ) : (
        <ul key={i} className="ml-5 list-disc space-y-0.5">
          {items}
        </ul>
      );
    }
    case 'quote':
      return (
        <blockquote key={i} className="border-l-2 border-gray-300 pl-3 text-gray-600">
          {inline(b.content)}
        </blockquote>
      );
    case 'code':
      return (
        <pre key={i} className="overflow-x-auto rounded bg-gray-50 p-2 text-xs">
          {b.text}
        </pre>
      );
    default:
      return <p key={i}>{inline(b.content)}</p>;
  }
}

export function BriefView({ text }: { text: string }) {
  return <div className="space-y-2 text-sm leading-relaxed text-gray-800">{parseBrief(text).map(block)}</div>;
}
