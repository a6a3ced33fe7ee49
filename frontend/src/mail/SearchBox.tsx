// The search box of the top bar: the query as typed, the chips of what the
// service will understand (each removable), completion of operators and of
// contacts after from:, to: and cc:, the 高级搜索 form that writes the same
// query, and the 按相关度 toggle. The query logic lives in lib/searchQuery.
import { useEffect, useMemo, useState, type RefObject } from 'react';
import { api } from '../api';
import { Icon } from '../components/Icon';
import { Button, inputCls, Modal } from '../components/ui';
import {
  advancedQuery,
  applyCompletion,
  completionAt,
  contactOptions,
  EMPTY_ADVANCED,
  parseChips,
  removeChip,
  type AdvancedForm,
  type Completion,
} from '../lib/searchQuery';

export function SearchBox({
  value,
  onChange,
  inputRef,
  relevance,
  onRelevance,
}: {
  value: string;
  onChange: (q: string) => void;
  inputRef: RefObject<HTMLInputElement>;
  relevance: boolean;
  onRelevance: (on: boolean) => void;
}) {
  const [caret, setCaret] = useState(0);
  const [focused, setFocused] = useState(false);
  const [active, setActive] = useState(0);
  const [contacts, setContacts] = useState<{ email: string; name: string }[]>([]);
  const [advanced, setAdvanced] = useState(false);
  const chips = useMemo(() => parseChips(value), [value]);
  const completion: Completion | null = useMemo(() => (focused ? completionAt(value, caret) : null), [focused, value, caret]);
  const contactPrefix = completion?.kind === 'contact' ? completion.prefix : '';

  useEffect(() => {
    setContacts([]);
    if (!contactPrefix) return;
    const ctl = new AbortController();
    const t = setTimeout(() => {
      api.suggest(contactPrefix, ctl.signal).then(
        (r) => setContacts(r.items),
        () => {},
      );
    }, 150);
    return () => {
      clearTimeout(t);
      ctl.abort();
    };
  }, [contactPrefix]);

  const options = completion ? (completion.kind === 'contact' ? contactOptions(value, completion, contacts) : completion.options) : [];
  useEffect(() => setActive(0), [completion?.start, completion?.kind, options.length]);

  const choose = (insert: string) => {
    if (!completion) return;
    const next = applyCompletion(value, completion, insert);
    onChange(next.q);
    setCaret(next.caret);
    requestAnimationFrame(() => inputRef.current?.setSelectionRange(next.caret, next.caret));
  };
  const track = () => setCaret(inputRef.current?.selectionStart ?? value.length);
  const showChips = chips.length > 0 && (chips.length > 1 || chips[0].kind !== 'word');

  return (
    <div className="relative max-w-2xl flex-1">
      <Icon name="search" className="pointer-events-none absolute left-3 top-1/2 h-4 w-4 -translate-y-1/2 text-gray-400" />
      <input
        ref={inputRef}
        type="search"
        role="searchbox"
        aria-label="搜索邮件"
        aria-autocomplete="list"
        aria-expanded={options.length > 0}
        placeholder="搜索：多个词、&quot;短语&quot;、from: is:unread …（按 / 键）"
        value={value}
        onChange={(e) => {
          onChange(e.target.value);
          setCaret(e.target.selectionStart ?? e.target.value.length);
        }}
        onSelect={track}
        onFocus={() => setFocused(true)}
        onBlur={() => setTimeout(() => setFocused(false), 150)}
        onKeyDown={(e) => {
          if (options.length && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
            e.preventDefault();
            setActive((a) => (a + (e.key === 'ArrowDown' ? 1 : options.length - 1)) % options.length);
            return;
          }
          if (options.length && (e.key === 'Tab' || (e.key === 'Enter' && completion?.kind !== 'operator'))) {
            e.preventDefault();
            choose(options[Math.min(active, options.length - 1)].insert);
            return;
          }
          if (e.key === 'Escape') {
            e.stopPropagation();
            if (value) onChange('');
            else inputRef.current?.blur();
          }
        }}
        className="w-full rounded-lg border border-transparent bg-gray-100 py-1.5 pl-9 pr-40 text-sm placeholder:text-gray-400 focus:border-indigo-400 focus:bg-white focus:outline-none focus:ring-1 focus:ring-indigo-400"
      />
      <div className="absolute right-1 top-1/2 flex -translate-y-1/2 items-center gap-1 text-xs">
        <label className="flex cursor-pointer items-center gap-1 rounded px-1.5 py-0.5 text-gray-500 hover:bg-gray-200">
          <input type="checkbox" checked={relevance} onChange={(e) => onRelevance(e.target.checked)} />
          按相关度
        </label>
        <button type="button" className="rounded px-1.5 py-0.5 text-indigo-600 hover:bg-indigo-50" onClick={() => setAdvanced(true)}>
          高级搜索
        </button>
      </div>
      {options.length > 0 && (
        <ul role="listbox" aria-label="搜索补全" className="absolute left-0 right-0 top-full z-30 mt-1 max-h-64 overflow-auto rounded-lg border border-gray-200 bg-white py-1 text-sm shadow-lg">
          {options.map((o, i) => (
            <li
              key={o.insert}
              role="option"
              aria-selected={i === active}
              className={`flex cursor-pointer justify-between gap-3 px-3 py-1.5 ${i === active ? 'bg-indigo-50' : ''}`}
              onMouseDown={(e) => {
                e.preventDefault();
                choose(o.insert);
              }}
            >
              <span className="font-mono text-gray-800">{o.insert}</span>
              <span className="text-gray-500">{o.label}</span>
            </li>
          ))}
        </ul>
      )}
      {showChips && !options.length && (
        <div aria-label="已识别的搜索条件" className="absolute left-0 right-0 top-full z-20 mt-1 flex flex-wrap gap-1">
          {chips.map((c) => (
            <span key={`${c.start}-${c.end}`} className="flex items-center gap-1 rounded-full bg-indigo-50 px-2 py-0.5 text-xs text-indigo-700 shadow-sm">
              {c.or && <span className="text-gray-500">或</span>}
              {c.label}
              <button type="button" aria-label={`移除 ${c.label}`} className="text-indigo-400 hover:text-indigo-700" onClick={() => onChange(removeChip(value, c))}>
                ×
              </button>
            </span>
          ))}
        </div>
      )}
      {advanced && (
        <AdvancedSearch
          onClose={() => setAdvanced(false)}
          onSearch={(q) => {
            onChange(q);
            setAdvanced(false);
            inputRef.current?.focus();
          }}
        />
      )}
    </div>
  );
}

function AdvancedSearch({ onClose, onSearch }: { onClose: () => void; onSearch: (q: string) => void }) {
  const [form, setForm] = useState<AdvancedForm>(EMPTY_ADVANCED);
  const text = (key: keyof AdvancedForm, label: string, placeholder = '') => (
    <label className="block text-sm">
      <span className="mb-1 block text-gray-600">{label}</span>
      <input className={inputCls} value={form[key] as string} placeholder={placeholder} onChange={(e) => setForm({ ...form, [key]: e.target.value })} />
    </label>
  );
  const q = advancedQuery(form);
  return (
    <Modal
      title="高级搜索"
      onClose={onClose}
      footer={
        <>
          <Button variant="secondary" onClick={onClose}>
            取消
          </Button>
          <Button variant="primary" disabled={!q} onClick={() => onSearch(q)}>
            搜索
          </Button>
        </>
      }
    >
      <form
        className="space-y-3"
        onSubmit={(e) => {
          e.preventDefault();
          if (q) onSearch(q);
        }}
      >
        {text('from', '发件人', '地址或名字')}
        {text('to', '收件人', '地址')}
        {text('subject', '主题')}
        {text('words', '包含的词', '空格分隔，须同时出现')}
        {text('exclude', '不包含的词')}
        <div className="grid grid-cols-2 gap-3">
          {text('after', '起始日期（含）', 'YYYY-MM-DD')}
          {text('before', '截止日期（不含）', 'YYYY-MM-DD')}
        </div>
        <div className="flex gap-4 text-sm">
          <label className="flex items-center gap-1">
            <input type="checkbox" checked={form.attachment} onChange={(e) => setForm({ ...form, attachment: e.target.checked })} />
            有附件
          </label>
          <label className="flex items-center gap-1">
            <input type="checkbox" checked={form.unread} onChange={(e) => setForm({ ...form, unread: e.target.checked })} />
            未读
          </label>
        </div>
        <p className="break-all font-mono text-xs text-gray-500">{q || '（填写条件后生成查询）'}</p>
        <button type="submit" hidden />
      </form>
    </Modal>
  );
}
