// The command palette (Ctrl+K / Cmd+K): one field that finds actions and
// folders as you type, and contacts and messages from the service a moment
// after you stop. Driven by the keyboard: ↑↓ choose, Enter runs, Esc closes.
import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { isAbort } from '../api';
import { Icon } from '../components/Icon';
import { matchEntries, type PaletteEntry } from '../lib/commands';

const SEARCH_DELAY_MS = 150;

export function CommandPalette({
  entries,
  search,
  onClose,
}: {
  /** Actions and folders, matched here. */
  entries: PaletteEntry[];
  /** Contacts and messages for what is typed. */
  search: (q: string, signal: AbortSignal) => Promise<PaletteEntry[]>;
  onClose: () => void;
}) {
  const [query, setQuery] = useState('');
  const [found, setFound] = useState<{ q: string; entries: PaletteEntry[] }>({ q: '', entries: [] });
  const [active, setActive] = useState(0);
  const listId = useId();
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const prev = document.activeElement as HTMLElement | null;
    input.current?.focus();
    return () => prev?.focus?.();
  }, []);

  useEffect(() => {
    const q = query.trim();
    if (!q) return;
    const ctl = new AbortController();
    const timer = setTimeout(() => {
      search(q, ctl.signal).then(
        (entries) => setFound({ q, entries }),
        (err) => {
          if (!isAbort(err)) setFound({ q, entries: [] });
        },
      );
    }, SEARCH_DELAY_MS);
    return () => {
      clearTimeout(timer);
      ctl.abort();
    };
  }, [query, search]);

  // What the service found for an earlier text stays until the new answer, so the list does not jump.
  const shown = useMemo(() => [...matchEntries(query, entries), ...(query.trim() ? found.entries : [])], [query, entries, found]);
  const at = Math.min(active, Math.max(0, shown.length - 1));

  const run = (e: PaletteEntry | undefined) => {
    if (!e) return;
    onClose();
    e.run();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.nativeEvent.isComposing) return;
    let handled = true;
    if (e.key === 'ArrowDown') setActive(shown.length ? (at + 1) % shown.length : 0);
    else if (e.key === 'ArrowUp') setActive(shown.length ? (at - 1 + shown.length) % shown.length : 0);
    else if (e.key === 'Enter') run(shown[at]);
    else if (e.key === 'Escape') onClose();
    else handled = false;
    if (handled) {
      e.preventDefault();
      e.stopPropagation();
    }
  };

  return (
    <div
      className="fixed inset-0 z-50 flex items-start justify-center bg-gray-900/40 p-4 pt-[12vh]"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div role="dialog" aria-modal="true" aria-label="命令面板" className="w-full max-w-xl overflow-hidden rounded-xl bg-white shadow-2xl" data-testid="command-palette">
        <div className="flex items-center gap-2 border-b border-gray-100 px-4">
          <Icon name="search" className="h-4 w-4 text-gray-400" />
          <input
            ref={input}
            role="combobox"
            aria-expanded="true"
            aria-controls={listId}
            aria-activedescendant={shown[at] ? `${listId}-${at}` : undefined}
            aria-label="查找操作、文件夹、联系人和邮件"
            placeholder="查找操作、文件夹、联系人和邮件…"
            className="h-12 flex-1 border-0 bg-transparent text-sm focus:outline-none focus:ring-0"
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setActive(0);
            }}
            onKeyDown={onKey}
          />
        </div>
        <ul id={listId} role="listbox" aria-label="结果" className="max-h-[60vh] overflow-y-auto py-1 text-sm">
          {shown.map((e, i) => (
            <li key={e.id}>
              {i === 0 || shown[i - 1].group !== e.group ? <div className="px-4 pb-1 pt-2 text-xs font-medium text-gray-400">{e.group}</div> : null}
              <div
                id={`${listId}-${i}`}
                role="option"
                aria-selected={i === at}
                className={`flex cursor-pointer items-baseline gap-3 px-4 py-1.5 ${i === at ? 'bg-indigo-50 text-indigo-900' : 'text-gray-800'}`}
                onMouseMove={() => i !== at && setActive(i)}
                onClick={() => run(e)}
              >
                <span className="min-w-0 flex-1 truncate">{e.label}</span>
                {e.hint ? <span className="max-w-[45%] shrink-0 truncate text-xs text-gray-400">{e.hint}</span> : null}
              </div>
            </li>
          ))}
          {!shown.length ? <li className="px-4 py-3 text-gray-400">{query.trim() && found.q !== query.trim() ? '正在查找…' : '没有找到'}</li> : null}
        </ul>
      </div>
    </div>
  );
}
