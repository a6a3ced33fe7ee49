// AI profiles: the master switch, the list with the active profile, and an
// editor with a connection test and model-name suggestions from the endpoint.
import { useAttempt } from '../hooks/useAttempt';
import { useApp } from '../state';
import { useCallback, useEffect, useId, useState } from 'react';
import { api, errorMessage, type AiProfile, type AiProfileInput, type AiProfilesAnswer, type AiTestAnswer } from '../api';
import { Icon, Spinner } from '../components/Icon';
import { Button, ConfirmDialog, Field, Modal, Switch, TextInput, useToast } from '../components/ui';

export function AiSettings() {
  const toast = useToast();
  const { run } = useAttempt();
  const [data, setData] = useState<AiProfilesAnswer | null>(null);
  const [editing, setEditing] = useState<AiProfile | 'new' | null>(null);
  const [deleting, setDeleting] = useState<AiProfile | null>(null);

  const load = useCallback(async () => {
    const d = await run(() => api.aiProfiles());
    if (d) setData(d);
  }, [run]);
  useEffect(() => {
    void load();
  }, [load]);
  // The mail view shows AI features only while a profile is active.
  const { refreshAi } = useApp();
  useEffect(() => {
    if (data) void refreshAi();
  }, [data, refreshAi]);

  if (!data) {
    return (
      <div className="flex items-center gap-2 text-sm text-gray-500" role="status">
        <Spinner /> 正在加载…
      </div>
    );
  }

  const activeId = data.active_profile_id;
  return (
    <div className="max-w-3xl space-y-5" data-testid="ai-settings">
      <div className="flex items-center gap-4 rounded-xl border border-gray-200 bg-gray-50 px-4 py-3">
        <Icon name="sparkles" className="h-5 w-5 text-indigo-500" />
        <div className="flex-1">
          <div className="text-sm font-medium text-gray-900">启用 AI 功能</div>
          <div className="text-xs text-gray-500">邮件分类、回复草稿、写作帮助和 AI 总管家。关闭后配置保留。</div>
        </div>
        <Switch
          label="启用 AI 功能"
          checked={data.ai_enabled}
          onChange={async (v) => {
            const r = await run(() => api.setAiEnabled(v));
            if (r) setData({ ...data, ai_enabled: r.ai_enabled });
          }}
        />
      </div>

      <div className="flex items-center justify-between">
        <h3 className="text-sm font-medium text-gray-800">AI 配置</h3>
        <Button variant="primary" onClick={() => setEditing('new')}>
          <Icon name="plus" /> 新建配置
        </Button>
      </div>

      {data.profiles.length === 0 ? (
        <div className="rounded-xl border border-dashed border-gray-300 px-6 py-10 text-center text-sm text-gray-500">
          还没有 AI 配置。添加任意兼容 OpenAI 接口的服务（填写 Base URL、模型名和 API Key）即可开始使用。
        </div>
      ) : (
        <ul className="divide-y divide-gray-100 rounded-xl border border-gray-200 bg-white" aria-label="AI 配置列表">
          {data.profiles.map((p) => (
            <li key={p.id} className="flex items-center gap-3 px-4 py-3" data-testid="ai-profile">
              <div className="min-w-0 flex-1">
                <div className="flex items-center gap-2">
                  <span className="truncate text-sm font-medium text-gray-900">{p.name}</span>
                  {p.id === activeId ? <span className="rounded bg-indigo-100 px-1.5 py-0.5 text-[11px] font-medium text-indigo-700">当前使用</span> : null}
                  {!p.has_api_key ? <span className="rounded bg-gray-100 px-1.5 py-0.5 text-[11px] text-gray-500">无 API Key</span> : null}
                </div>
                <div className="truncate text-xs text-gray-500">
                  {p.model || '（未填写模型）'} · {p.base_url || '（未填写 Base URL）'}
                  {p.context_window ? ` · 上下文 ${p.context_window.toLocaleString('zh-CN')} tokens` : ''}
                </div>
              </div>
              {p.id !== activeId ? (
                <Button
                  variant="ghost"
                  onClick={async () => {
                    const r = await run(() => api.activateAiProfile(p.id));
                    if (r) setData({ ...data, active_profile_id: r.active_profile_id });
                  }}
                >
                  设为当前
                </Button>
              ) : null}
              <Button variant="ghost" onClick={() => setEditing(p)}>
                编辑
              </Button>
              <Button variant="ghost" className="text-red-600 hover:bg-red-50" onClick={() => setDeleting(p)}>
                删除
              </Button>
            </li>
          ))}
        </ul>
      )}

      {editing ? (
        <ProfileEditor
          profile={editing === 'new' ? null : editing}
          isActive={editing !== 'new' && editing.id === activeId}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            void load();
          }}
        />
      ) : null}
      {deleting ? (
        <ConfirmDialog
          title="删除 AI 配置"
          danger
          confirmLabel="删除"
          message={<>确定删除配置「{deleting.name}」及其保存的 API Key 吗？</>}
          onClose={() => setDeleting(null)}
          onConfirm={async () => {
            await api.deleteAiProfile(deleting.id);
            toast('已删除 AI 配置', 'success');
            await load();
          }}
        />
      ) : null}
    </div>
  );
}

function ProfileEditor({
  profile,
  isActive,
  onClose,
  onSaved,
}: {
  profile: AiProfile | null;
  isActive: boolean;
  onClose: () => void;
  onSaved: () => void;
}) {
  const toast = useToast();
  const { fail } = useAttempt();
  const listId = useId();
  const [name, setName] = useState(profile?.name ?? '');
  const [baseUrl, setBaseUrl] = useState(profile?.base_url ?? '');
  const [model, setModel] = useState(profile?.model ?? '');
  const [apiKey, setApiKey] = useState('');
  const [clearKey, setClearKey] = useState(false);
  const [ctx, setCtx] = useState(profile?.context_window ? String(profile.context_window) : '');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<'save' | 'test' | 'models' | null>(null);
  const [test, setTest] = useState<AiTestAnswer | null>(null);
  const [models, setModels] = useState<string[]>([]);
  const [modelsNote, setModelsNote] = useState<string | null>(null);
  // The test route falls back to the active profile's key when none is typed.
  const keyFallsBack = !apiKey.trim() && !!profile?.has_api_key && !isActive;

  const save = async () => {
    setBusy('save');
    setErrors({});
    setError(null);
    const body: AiProfileInput = { name, base_url: baseUrl, model };
    if (apiKey.trim()) body.api_key = apiKey.trim();
    else if (clearKey) body.api_key = '';
    const n = ctx.trim() === '' ? 0 : Number(ctx.trim());
    if (ctx.trim() !== '' || profile?.context_window) body.context_window = Number.isFinite(n) ? n : (ctx as unknown as number);
    try {
      if (profile) await api.patchAiProfile(profile.id, body);
      else await api.createAiProfile(body);
      toast(profile ? 'AI 配置已保存' : '已添加 AI 配置', 'success');
      onSaved();
    } catch (err) {
      fail(err, { fields: setErrors, message: setError });
      setBusy(null);
    }
  };

  const runTest = async () => {
    setBusy('test');
    setTest(null);
    try {
      const body: { base_url?: string; model?: string; api_key?: string } = { base_url: baseUrl.trim(), model: model.trim() };
      if (apiKey.trim()) body.api_key = apiKey.trim();
      setTest(await api.aiTest(body));
    } catch (err) {
      setTest({ ok: false, model, reply: null, latency_ms: 0, error: errorMessage(err) });
    } finally {
      setBusy(null);
    }
  };

  const loadModels = async () => {
    setBusy('models');
    setModelsNote(null);
    try {
      const body: { profile_id?: string; base_url?: string; api_key?: string } = {};
      if (baseUrl.trim()) body.base_url = baseUrl.trim();
      if (apiKey.trim()) body.api_key = apiKey.trim();
      else if (profile) body.profile_id = profile.id;
      const r = await api.aiModels(body);
      if (r.ok) {
        setModels(r.models);
        setModelsNote(r.models.length ? `找到 ${r.models.length} 个模型，可在模型名中选择` : '该服务没有返回模型列表');
      } else {
        setModelsNote(r.error ?? '获取模型列表失败');
      }
    } catch (err) {
      setModelsNote(errorMessage(err));
    } finally {
      setBusy(null);
    }
  };

  return (
    <Modal
      title={profile ? `编辑「${profile.name}」` : '新建 AI 配置'}
      onClose={onClose}
      width="max-w-xl"
      footer={
        <>
          <Button onClick={() => void runTest()} busy={busy === 'test'} disabled={busy !== null && busy !== 'test'}>
            测试连接
          </Button>
          <div className="flex-1" />
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" busy={busy === 'save'} disabled={!name.trim() || (busy !== null && busy !== 'save')} onClick={() => void save()}>
            保存
          </Button>
        </>
      }
    >
      <form
        className="space-y-4"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <Field label="名称" error={errors.name}>
          {(id) => <TextInput id={id} maxLength={40} value={name} placeholder="例如：DeepSeek" invalid={!!errors.name} onChange={(e) => setName(e.target.value)} />}
        </Field>
        <Field label="Base URL" error={errors.base_url} hint="兼容 OpenAI 接口的地址，通常以 /v1 结尾">
          {(id, d) => (
            <TextInput id={id} aria-describedby={d} value={baseUrl} placeholder="https://api.example.com/v1" invalid={!!errors.base_url} onChange={(e) => setBaseUrl(e.target.value)} />
          )}
        </Field>
        <Field label="API Key" error={errors.api_key} hint={profile?.has_api_key ? '已保存密钥；留空则保持不变' : undefined}>
          {(id, d) => (
            <div>
              <TextInput
                id={id}
                aria-describedby={d}
                type="password"
                autoComplete="off"
                value={apiKey}
                placeholder={profile?.has_api_key ? '••••••••（已保存）' : 'sk-…'}
                onChange={(e) => {
                  setApiKey(e.target.value);
                  if (e.target.value) setClearKey(false);
                }}
              />
              {profile?.has_api_key ? (
                <label className="mt-1.5 flex items-center gap-1.5 text-xs text-gray-600">
                  <input type="checkbox" checked={clearKey} disabled={!!apiKey} onChange={(e) => setClearKey(e.target.checked)} />
                  清除已保存的密钥
                </label>
              ) : null}
            </div>
          )}
        </Field>
        <Field label="模型" error={errors.model}>
          {(id) => (
            <div>
              <div className="flex gap-2">
                <TextInput id={id} list={listId} value={model} placeholder="例如：gpt-4o-mini" invalid={!!errors.model} onChange={(e) => setModel(e.target.value)} />
                <Button onClick={() => void loadModels()} busy={busy === 'models'} className="shrink-0">
                  获取模型列表
                </Button>
              </div>
              <datalist id={listId}>
                {models.map((m) => (
                  <option key={m} value={m} />
                ))}
              </datalist>
              {modelsNote ? <p className="mt-1 text-xs text-gray-500">{modelsNote}</p> : null}
              {models.length ? (
                <div className="mt-2 flex max-h-28 flex-wrap gap-1 overflow-y-auto" aria-label="可选模型">
                  {models.map((m) => (
                    <button
                      key={m}
                      type="button"
                      onClick={() => setModel(m)}
                      className={`rounded-full border px-2 py-0.5 text-xs ${m === model ? 'border-indigo-400 bg-indigo-50 text-indigo-700' : 'border-gray-200 text-gray-600 hover:bg-gray-50'}`}
                    >
                      {m}
                    </button>
                  ))}
                </div>
              ) : null}
            </div>
          )}
        </Field>
        <Field label="上下文窗口（可选）" error={errors.context_window} hint="模型能处理的最大 token 数，留空使用默认值">
          {(id, d) => (
            <TextInput id={id} aria-describedby={d} inputMode="numeric" value={ctx} placeholder="128000" invalid={!!errors.context_window} onChange={(e) => setCtx(e.target.value)} />
          )}
        </Field>
        {keyFallsBack ? <p className="text-xs text-amber-700">提示：测试连接时未输入 API Key 会使用当前启用配置的密钥；如需测试本配置的密钥，请重新输入。</p> : null}
        {test ? (
          <div
            role="status"
            data-testid="ai-test-result"
            className={`rounded-lg px-3 py-2 text-sm ${test.ok ? 'bg-emerald-50 text-emerald-800' : 'bg-red-50 text-red-700'}`}
          >
            {test.ok ? (
              <>
                <div className="font-medium">
                  连接成功 · 延迟 {test.latency_ms} ms{test.model ? ` · ${test.model}` : ''}
                </div>
                {test.reply ? <div className="mt-0.5 text-xs text-emerald-700">模型回复：{test.reply}</div> : null}
              </>
            ) : (
              <>连接失败：{test.error || '未知错误'}</>
            )}
          </div>
        ) : null}
        {error ? (
          <p role="alert" className="rounded-lg bg-red-50 px-3 py-2 text-sm text-red-700">
            {error}
          </p>
        ) : null}
      </form>
    </Modal>
  );
}
