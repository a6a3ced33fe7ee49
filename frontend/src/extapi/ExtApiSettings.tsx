// Settings → API: the external API that the user's own scripts call. The
// master switch and the call log switch, the keys (a new or reset key is
// shown once, with a copy button, and never again), changing a key's name,
// scopes and daily limit, revoking and deleting keys, and the log of recent
// calls.
import { useCallback, useEffect, useState } from 'react';
import { errorMessage } from '../api/client';
import { EXT_SCOPES, extApi, type ExtCall, type ExtKey, type ExtKeysAnswer } from '../api/extapi';
import { Icon, Spinner } from '../components/Icon';
import { Button, ConfirmDialog, Field, Modal, Switch, TextInput, useToast } from '../components/ui';
import { useAttempt } from '../hooks/useAttempt';
import { formatRelative } from '../lib/format';
import { parseDailyLimit, SCOPE_TEXT } from './keyForm';

export default function ExtApiSettings() {
  const { run } = useAttempt();
  const [info, setInfo] = useState<ExtKeysAnswer | null>(null);
  const [calls, setCalls] = useState<ExtCall[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  // The form is open for a new key (null) or for changing an existing one.
  const [editing, setEditing] = useState<{ key: ExtKey | null } | null>(null);
  const [shown, setShown] = useState<ExtKey | null>(null);
  const [confirm, setConfirm] = useState<{ kind: 'reset' | 'revoke' | 'purge'; key: ExtKey } | null>(null);

  const load = useCallback(async () => {
    try {
      const [i, c] = await Promise.all([extApi.extKeys(), extApi.extCalls()]);
      setInfo(i);
      setCalls(c.calls);
      setError(null);
    } catch (err) {
      setError(errorMessage(err));
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  if (error)
    return (
      <p role="alert" className="text-sm text-red-600">
        {error}
      </p>
    );
  if (!info)
    return (
      <p className="text-sm text-gray-500" role="status">
        <Spinner className="mr-2 inline" /> 正在加载…
      </p>
    );

  const setSwitch = async (enabled: boolean, logEnabled?: boolean) => {
    if (await run(() => extApi.setExtEnabled(enabled, logEnabled))) void load();
  };

  return (
    <div className="max-w-4xl space-y-6" data-testid="extapi-settings">
      <section className="space-y-3 rounded-xl border border-gray-200 px-4 py-3">
        <div className="flex items-center gap-3">
          <div className="min-w-0 flex-1">
            <div className="text-sm font-medium text-gray-900">启用对外 API</div>
            <div className="text-xs text-gray-500">
              本机的脚本或其他 AI 代理可以用 API Key 调用 <code className="rounded bg-gray-100 px-1">{`${window.location.origin}${info.base_url}`}</code>
              ，请求头 <code className="rounded bg-gray-100 px-1">X-Api-Key</code>；每个 Key 每分钟最多 {info.rate_limit_per_min} 次。
            </div>
          </div>
          <Switch label="启用对外 API" checked={info.enabled} onChange={(v) => void setSwitch(v)} />
        </div>
        <div className="flex items-center gap-3">
          <div className="min-w-0 flex-1 text-sm text-gray-800">记录调用日志</div>
          <Switch label="记录调用日志" checked={info.log_enabled} onChange={(v) => void setSwitch(info.enabled, v)} />
        </div>
      </section>

      <section aria-labelledby="keys-title">
        <div className="mb-2 flex items-center">
          <h3 id="keys-title" className="text-sm font-semibold text-gray-900">
            API Key
          </h3>
          <Button variant="primary" className="ml-auto" onClick={() => setEditing({ key: null })}>
            <Icon name="plus" /> 新建 Key
          </Button>
        </div>
        {info.keys.length === 0 ? (
          <p className="rounded-md bg-gray-50 px-3 py-4 text-center text-sm text-gray-500">还没有 API Key</p>
        ) : (
          <ul className="divide-y divide-gray-100 rounded-lg border border-gray-200">
            {info.keys.map((k) => (
              <li key={k.id} className="flex items-center gap-3 px-3 py-2" data-testid="ext-key" data-revoked={k.revoked}>
                <div className="min-w-0 flex-1">
                  <div className="flex items-center gap-2 text-sm">
                    <span className="font-medium text-gray-900">{k.name || '（未命名）'}</span>
                    {k.revoked ? <span className="rounded bg-gray-100 px-1.5 text-xs text-gray-500">已吊销</span> : null}
                  </div>
                  <div className="text-xs text-gray-500">
                    {k.scopes.map((s) => SCOPE_TEXT[s]?.label ?? s).join('、')} · {k.daily_limit ? `每日 ${k.daily_limit} 次` : '每日不限'} ·{' '}
                    {k.last_used_at ? `最近使用 ${formatRelative(k.last_used_at)}` : '尚未使用'}
                  </div>
                </div>
                {k.revoked ? (
                  <Button onClick={() => setConfirm({ kind: 'purge', key: k })}>删除</Button>
                ) : (
                  <>
                    <Button onClick={() => setEditing({ key: k })}>编辑</Button>
                    <Button onClick={() => setConfirm({ kind: 'reset', key: k })}>重置</Button>
                    <Button variant="danger" onClick={() => setConfirm({ kind: 'revoke', key: k })}>
                      吊销
                    </Button>
                  </>
                )}
              </li>
            ))}
          </ul>
        )}
      </section>

      <section aria-labelledby="calls-title">
        <div className="mb-2 flex items-center">
          <h3 id="calls-title" className="text-sm font-semibold text-gray-900">
            调用日志
          </h3>
          <Button variant="ghost" className="ml-auto" onClick={() => void load()}>
            <Icon name="refresh" /> 刷新
          </Button>
        </div>
        {!calls?.length ? (
          <p className="rounded-md bg-gray-50 px-3 py-4 text-center text-sm text-gray-500">暂无调用</p>
        ) : (
          <table className="w-full text-sm" data-testid="ext-calls">
            <thead className="text-left text-xs text-gray-500">
              <tr>
                <th className="py-1 font-normal">时间</th>
                <th className="py-1 font-normal">Key</th>
                <th className="py-1 font-normal">请求</th>
                <th className="py-1 font-normal">状态</th>
              </tr>
            </thead>
            <tbody>
              {calls.map((c) => (
                <tr key={c.id} className="border-t border-gray-100" data-testid="ext-call">
                  <td className="py-1.5 text-gray-500" title={c.created_at}>
                    {formatRelative(c.created_at)}
                  </td>
                  <td className="py-1.5">{c.key_name || '（未命名）'}</td>
                  <td className="py-1.5 font-mono text-xs">
                    {c.method} {c.path}
                  </td>
                  <td className={`py-1.5 ${c.status >= 400 ? 'text-red-600' : 'text-emerald-700'}`}>{c.status}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>

      {editing ? (
        <KeyForm
          current={editing.key}
          onClose={() => setEditing(null)}
          onSaved={(k) => {
            setEditing(null);
            // Only a creation answers with the key's text.
            if (k.key) setShown(k);
            void load();
          }}
        />
      ) : null}
      {shown ? <ShowOnce apiKey={shown} onClose={() => setShown(null)} /> : null}
      {confirm ? (
        <ConfirmDialog
          title={confirm.kind === 'reset' ? '重置 Key' : confirm.kind === 'revoke' ? '吊销 Key' : '删除 Key'}
          danger={confirm.kind !== 'reset'}
          confirmLabel={confirm.kind === 'reset' ? '重置' : confirm.kind === 'revoke' ? '吊销' : '删除'}
          message={
            confirm.kind === 'reset'
              ? `「${confirm.key.name || '未命名'}」将换成新的 Key，旧 Key 立即失效。`
              : confirm.kind === 'revoke'
                ? `「${confirm.key.name || '未命名'}」将立即失效，调用日志中仍保留它的名字。`
                : `彻底删除「${confirm.key.name || '未命名'}」；调用日志中它的记录将显示为「（已删）」。`
          }
          onClose={() => setConfirm(null)}
          onConfirm={async () => {
            if (confirm.kind === 'reset') {
              const r = await extApi.updateExtKey(confirm.key.id, { reset: true });
              // A key revoked meanwhile answers without a new text.
              if (r.key.key) setShown(r.key);
            } else {
              await extApi.deleteExtKey(confirm.key.id);
            }
            void load();
          }}
        />
      ) : null}
    </div>
  );
}

function KeyForm({ current, onClose, onSaved }: { current: ExtKey | null; onClose: () => void; onSaved: (k: ExtKey) => void }) {
  const { run } = useAttempt();
  const [name, setName] = useState(current?.name ?? '');
  const [scopes, setScopes] = useState<string[]>(current?.scopes ?? ['read']);
  const [limit, setLimit] = useState(current?.daily_limit ? String(current.daily_limit) : '');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    const daily = parseDailyLimit(limit);
    if (daily && typeof daily === 'object') {
      setErrors({ daily_limit: daily.error });
      return;
    }
    setErrors({});
    setMessage(null);
    setBusy(true);
    // A change sends 0 for "unlimited": a null limit would leave the old one.
    const r = await run(
      () =>
        current
          ? extApi.updateExtKey(current.id, { name, scopes, daily_limit: daily ?? 0 })
          : extApi.createExtKey({ name, scopes, daily_limit: daily }),
      { fields: setErrors, message: setMessage },
    );
    setBusy(false);
    if (r) onSaved(r.key);
  };
  return (
    <Modal
      title={current ? '编辑 API Key' : '新建 API Key'}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" busy={busy} disabled={!scopes.length} onClick={() => void save()}>
            {current ? '保存' : '创建'}
          </Button>
        </>
      }
    >
      <div className="space-y-3">
        <Field label="名称" hint="方便你区分用途，例如「日报脚本」" error={errors.name}>
          {(id, d) => <TextInput id={id} aria-describedby={d} maxLength={100} value={name} onChange={(e) => setName(e.target.value)} />}
        </Field>
        <fieldset>
          <legend className="mb-1 text-sm font-medium text-gray-700">权限范围</legend>
          <div className="grid grid-cols-2 gap-2">
            {EXT_SCOPES.map((s) => (
              <label key={s} className="flex items-start gap-2 text-sm">
                <input
                  type="checkbox"
                  className="mt-0.5"
                  checked={scopes.includes(s)}
                  onChange={(e) => setScopes((cur) => (e.target.checked ? EXT_SCOPES.filter((x) => x === s || cur.includes(x)) : cur.filter((x) => x !== s)))}
                />
                <span>
                  <span className="block text-gray-800">{SCOPE_TEXT[s].label}</span>
                  <span className="block text-xs text-gray-500">{SCOPE_TEXT[s].hint}</span>
                </span>
              </label>
            ))}
          </div>
          {!scopes.length ? <p className="mt-1 text-xs text-red-600">至少勾选一个 scope</p> : null}
        </fieldset>
        <Field label="每日调用上限" hint="留空表示不限" error={errors.daily_limit}>
          {(id, d) => <TextInput id={id} aria-describedby={d} inputMode="numeric" value={limit} invalid={!!errors.daily_limit} onChange={(e) => setLimit(e.target.value)} />}
        </Field>
        {message ? (
          <p role="alert" className="text-sm text-red-600">
            {message}
          </p>
        ) : null}
      </div>
    </Modal>
  );
}

function ShowOnce({ apiKey, onClose }: { apiKey: ExtKey; onClose: () => void }) {
  const toast = useToast();
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(apiKey.key ?? '');
      setCopied(true);
      toast('已复制 API Key', 'success');
    } catch {
      toast('无法复制，请手动选中复制', 'error');
    }
  };
  return (
    <Modal
      title="请保存新的 API Key"
      onClose={onClose}
      footer={
        <Button variant="primary" onClick={onClose}>
          我已保存
        </Button>
      }
    >
      <p className="mb-3 text-sm text-gray-700">这个 Key 只显示这一次，关闭后无法再查看；遗失后只能重置。</p>
      <div className="flex items-center gap-2">
        <input
          readOnly
          aria-label="新的 API Key"
          data-testid="new-api-key"
          value={apiKey.key ?? ''}
          onFocus={(e) => e.target.select()}
          className="min-w-0 flex-1 rounded-md border border-gray-300 bg-gray-50 px-3 py-1.5 font-mono text-sm"
        />
        <Button onClick={() => void copy()}>
          <Icon name={copied ? 'check' : 'clip'} /> {copied ? '已复制' : '复制'}
        </Button>
      </div>
    </Modal>
  );
}
