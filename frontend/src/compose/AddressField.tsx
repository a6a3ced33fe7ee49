// One address line of the compose form (收件人, 抄送, 密送): each address is a
// chip; typing suggests contacts ordered by use and contact groups (a group
// adds all its members); a paste of many addresses becomes many chips.
import { useEffect, useId, useRef, useState, useSyncExternalStore, type KeyboardEvent } from 'react';
import { api, type ContactGroup, type ContactSuggestion } from '../api';
import { Icon } from '../components/Icon';
import { isValidAddress, joinAddresses, mergeAddresses, parseAddresses, type Address } from '../lib/addresses';
import { withNames } from '../lib/contactNames';
import { contactNames } from './names';

type Option = { kind: 'contact'; c: ContactSuggestion } | { kind: 'group'; g: ContactGroup };

export function AddressField({
  label,
  value,
  onChange,
  groups,
  autoFocus,
}: {
  label: string;
  value: string;
  onChange: (v: string) => void;
  groups: ContactGroup[];
  autoFocus?: boolean;
}) {
  const list = parseAddresses(value);
  const [text, setText] = useState('');
  const [options, setOptions] = useState<Option[]>([]);
  const [cursor, setCursor] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const listId = useId();
  const names = contactNames();
  useSyncExternalStore(names.subscribe, names.snapshot);
  // The chips of bare addresses show their contact's name once it is known.
  useEffect(() => {
    for (const a of parseAddresses(value)) if (!a.name) void names.lookup(a.email);
  }, [value, names]);
  // Answers come after the field may have changed (or gone): they are put on
  // the value as it is then.
  const latest = useRef({ value, onChange });
  latest.current = { value, onChange };
  const live = useRef(false);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  useEffect(() => {
    const q = text.trim();
    if (!q) {
      setOptions([]);
      return;
    }
    const ctl = new AbortController();
    const t = setTimeout(() => {
      api
        .suggest(q, ctl.signal)
        .then(({ items }) => {
          const lower = q.toLowerCase();
          const gs: Option[] = groups.filter((g) => g.member_count > 0 && g.name.toLowerCase().includes(lower)).map((g) => ({ kind: 'group', g }));
          setOptions([...gs, ...items.map((c): Option => ({ kind: 'contact', c }))]);
          setCursor(0);
        })
        .catch(() => {});
    }, 120);
    return () => {
      clearTimeout(t);
      ctl.abort();
    };
  }, [text, groups]);

  const add = (more: Address[]) => {
    if (more.length) onChange(joinAddresses(mergeAddresses(list, more)));
    setText('');
    setOptions([]);
  };
  // An address typed in full is written with its contact's name, as if it
  // had been picked from the suggestions.
  const addTyped = (typed: Address[]) => {
    add(typed);
    const bare = new Set(typed.filter((a) => !a.name).map((a) => a.email.toLowerCase()));
    if (!bare.size) return;
    void names.fill(typed).then(() => {
      if (!live.current) return;
      const now = latest.current;
      const before = parseAddresses(now.value);
      const after = withNames(before, (email) => (bare.has(email.toLowerCase()) ? names.name(email) : ''));
      if (after !== before) now.onChange(joinAddresses(after));
    });
  };
  const pick = (o: Option) =>
    add(o.kind === 'contact' ? [{ name: o.c.name, email: o.c.email }] : o.g.members.map((email) => ({ name: '', email })));
  const remove = (i: number) => onChange(joinAddresses(list.filter((_, j) => j !== i)));

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing) return;
    if (options.length && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
      e.preventDefault();
      setCursor((c) => (c + (e.key === 'ArrowDown' ? 1 : options.length - 1)) % options.length);
    } else if (e.key === 'Enter' && !e.ctrlKey && !e.metaKey) {
      if (options.length) {
        e.preventDefault();
        pick(options[cursor]);
      } else if (text.trim()) {
        e.preventDefault();
        addTyped(parseAddresses(text));
      }
    } else if ((e.key === ',' || e.key === ';' || e.key === 'Tab') && text.trim()) {
      if (e.key !== 'Tab') e.preventDefault();
      addTyped(parseAddresses(text));
    } else if (e.key === 'Backspace' && !text && list.length) {
      remove(list.length - 1);
    } else if (e.key === 'Escape' && options.length) {
      e.stopPropagation();
      setOptions([]);
    }
  };

  return (
    <div className="relative flex items-start gap-2 border-b border-gray-100 px-4 py-1.5" data-testid={`address-${label}`}>
      <label className="w-12 shrink-0 pt-1 text-sm text-gray-500" onClick={() => input.current?.focus()}>
        {label}
      </label>
      <div className="flex min-w-0 flex-1 flex-wrap items-center gap-1">
        {list.map((a, i) => {
          const ok = isValidAddress(a.email);
          const shown = a.name || names.name(a.email);
          return (
            <span
              key={a.email}
              data-testid="address-chip"
              title={ok ? a.email : '地址格式不正确'}
              className={`inline-flex max-w-full items-center gap-1 rounded-full px-2 py-0.5 text-xs ${ok ? 'bg-indigo-50 text-indigo-800' : 'bg-red-50 text-red-700 ring-1 ring-red-200'}`}
            >
              <span className="truncate">
                {shown ? (
                  <>
                    {shown} <span className="opacity-60">{a.email}</span>
                  </>
                ) : (
                  a.email
                )}
              </span>
              <button type="button" aria-label={`移除 ${a.email}`} onClick={() => remove(i)} className="rounded-full hover:bg-black/10">
                <Icon name="x" className="h-3 w-3" />
              </button>
            </span>
          );
        })}
        <input
          ref={input}
          autoFocus={autoFocus}
          aria-label={label}
          role="combobox"
          aria-expanded={options.length > 0}
          aria-controls={listId}
          aria-autocomplete="list"
          value={text}
          onChange={(e) => {
            // A separator typed or dropped in ends the addresses before it.
            if (/[,;，；\n]/.test(e.target.value)) addTyped(parseAddresses(e.target.value));
            else setText(e.target.value);
          }}
          onKeyDown={onKey}
          onPaste={(e) => {
            const pasted = e.clipboardData.getData('text');
            const found = parseAddresses(pasted);
            if (found.length > 1 || /[,;，；\n]/.test(pasted)) {
              e.preventDefault();
              addTyped(found);
            }
          }}
          onBlur={() => {
            // Suggestions keep the focus (mouse down on them is held back), so
            // leaving the field means the typed text is an address as it is;
            // taken at once, so a send pressed next includes it.
            if (text.trim()) addTyped(parseAddresses(text));
            else setOptions([]);
          }}
          className="min-w-[8rem] flex-1 border-0 bg-transparent py-1 text-sm focus:outline-none"
        />
      </div>
      {options.length ? (
        <ul id={listId} role="listbox" aria-label="联系人建议" className="absolute left-16 top-full z-20 mt-0.5 w-96 overflow-hidden rounded-md border border-gray-200 bg-white py-1 shadow-lg">
          {options.map((o, i) => (
            <li
              key={o.kind === 'contact' ? o.c.email : `g${o.g.id}`}
              role="option"
              aria-selected={i === cursor}
              onMouseDown={(e) => {
                e.preventDefault();
                pick(o);
              }}
              className={`cursor-pointer px-3 py-1.5 text-sm ${i === cursor ? 'bg-indigo-50' : ''}`}
            >
              {o.kind === 'contact' ? (
                <>
                  <span className="text-gray-900">{o.c.name || o.c.email}</span>
                  {o.c.name ? <span className="ml-2 text-xs text-gray-500">{o.c.email}</span> : null}
                </>
              ) : (
                <>
                  <span className="text-gray-900">联系组：{o.g.name}</span>
                  <span className="ml-2 text-xs text-gray-500">{o.g.member_count} 人</span>
                </>
              )}
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}

