// The three sender lists: 白名单 (always kept in the inbox, never sent to the
// AI), 黑名单 (archived at once, never sent to the AI) and 图片信任 (remote
// images shown without asking). An entry is an address or a whole domain
// ("@example.com"); it lives in one list, so adding it elsewhere moves it.
import { useCallback, useEffect, useState } from 'react';
import { api, errorMessage, type SenderListEntry, type SenderListType } from '../api';
import { Icon } from '../components/Icon';
import { LoadState } from '../components/LoadState';
import { Button, IconButton, useToast } from '../components/ui';
import { attempt } from '../lib/attempt';
import { useEscapeToClose } from '../hooks/useEscapeToClose';

const LISTS: { key: SenderListType; label: string; help: string }[] = [
  { key: 'whitelist', label: '白名单', help: '来自这些发件人的邮件始终留在收件箱，不交给 AI 处理。' },
  { key: 'blacklist', label: '黑名单', help: '来自这些发件人的新邮件会立即归档，不交给 AI 处理。' },
  { key: 'image_trust', label: '图片信任', help: '来自这些发件人的邮件直接显示远程图片，无需每次确认。' },
];
const LABEL = Object.fromEntries(LISTS.map((l) => [l.key, l.label])) as Record<SenderListType, string>;

export default function SenderListsPage({ onClose }: { onClose: () => void }) {
  const toast = useToast();
  const [entries, setEntries] = useState<SenderListEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [pattern, setPattern] = useState('');
  const [type, setType] = useState<SenderListType>('blacklist');
  const [addError, setAddError] = useState<string | null>(null);
  const [reload, setReload] = useState(0);
  const refresh = useCallback(() => setReload((r) => r + 1), []);

  useEffect(() => {
    api.senderLists().then(
      (r) => {
        setEntries(r.entries);
        setError(null);
      },
      (err) => setError(errorMessage(err)),
    );
  }, [reload]);

  useEscapeToClose(onClose);

  const put = async (p: string, to: SenderListType, from?: SenderListType) => {
    const r = await attempt(() => api.addSenderList(p, to), { message: from ? (t) => toast(t, 'error') : setAddError });
    if (!r) return false;
    if (r.moved) toast(`已将 ${p.trim().toLowerCase()} 从${from ? LABEL[from] : '其他名单'}移到${LABEL[to]}`, 'success');
    else toast(`已加入${LABEL[to]}`, 'success');
    refresh();
    return true;
  };

  const remove = async (e: SenderListEntry) => {
    if (await attempt(() => api.deleteSenderList(e.id), { toast })) {
      toast(`已从${LABEL[e.list_type]}移除 ${e.pattern}`, 'success');
      refresh();
    }
  };

  return (
    <div className="fixed inset-0 z-30 flex flex-col bg-white" role="region" aria-label="发件人名单">
      <div className="flex items-center gap-2 border-b border-gray-100 px-6 py-3">
        <h1 className="text-lg font-semibold text-gray-900">发件人名单</h1>
        <IconButton label="关闭" onClick={onClose} className="ml-auto">
          <Icon name="x" className="h-5 w-5" />
        </IconButton>
      </div>
      <form
        className="flex flex-wrap items-start gap-2 border-b border-gray-100 px-6 py-3"
        onSubmit={async (e) => {
          e.preventDefault();
          setAddError(null);
          if (await put(pattern, type)) setPattern('');
        }}
      >
        <div>
          <input
            aria-label="邮箱地址或域名"
            value={pattern}
            onChange={(e) => setPattern(e.target.value)}
            placeholder="name@example.com 或 @example.com"
            className="w-80 rounded-md border border-gray-300 px-3 py-1.5 text-sm"
          />
          {addError ? (
            <p role="alert" className="mt-1 text-xs text-red-600">
              {addError}
            </p>
          ) : null}
        </div>
        <select aria-label="加入名单" value={type} onChange={(e) => setType(e.target.value as SenderListType)} className="rounded-md border border-gray-300 px-2 py-1.5 text-sm">
          {LISTS.map((l) => (
            <option key={l.key} value={l.key}>
              {l.label}
            </option>
          ))}
        </select>
        <Button type="submit" variant="primary" disabled={!pattern.trim()}>
          添加
        </Button>
        <p className="w-full text-xs text-gray-500">填写完整地址只匹配该地址；以 @ 开头的域名匹配该域名下的所有地址（不含子域名）。</p>
      </form>
      <div className="scroll-thin grid min-h-0 flex-1 grid-cols-3 gap-4 overflow-y-auto p-6">
        <LoadState data={entries} error={error} onRetry={refresh} className="col-span-3">
          {(entries) => (
            LISTS.map((l) => {
              const mine = entries.filter((e) => e.list_type === l.key);
              return (
                <section key={l.key} aria-label={l.label} className="rounded-lg border border-gray-200" data-testid={`list-${l.key}`}>
                  <header className="border-b border-gray-100 px-4 py-2">
                    <h2 className="text-sm font-semibold text-gray-900">
                      {l.label} <span className="font-normal text-gray-400">{mine.length}</span>
                    </h2>
                    <p className="text-xs text-gray-500">{l.help}</p>
                  </header>
                  <ul className="divide-y divide-gray-50">
                    {mine.map((e) => (
                      <li key={e.id} className="flex items-center gap-2 px-4 py-1.5 text-sm" data-testid="sender-entry">
                        <span className="min-w-0 flex-1 truncate text-gray-800">{e.pattern}</span>
                        <select
                          aria-label={`将 ${e.pattern} 移到`}
                          value=""
                          onChange={(ev) => ev.target.value && void put(e.pattern, ev.target.value as SenderListType, e.list_type)}
                          className="rounded px-1 py-0.5 text-xs text-gray-500 hover:bg-gray-100"
                        >
                          <option value="">移到…</option>
                          {LISTS.filter((x) => x.key !== l.key).map((x) => (
                            <option key={x.key} value={x.key}>
                              {x.label}
                            </option>
                          ))}
                        </select>
                        <IconButton label={`移除 ${e.pattern}`} onClick={() => void remove(e)}>
                          <Icon name="x" className="h-3.5 w-3.5" />
                        </IconButton>
                      </li>
                    ))}
                    {!mine.length ? <li className="px-4 py-3 text-xs text-gray-400">空</li> : null}
                  </ul>
                </section>
              );
            })
          )}
        </LoadState>
      </div>
    </div>
  );
}
