// Templates and signatures, edited as the two whole lists the service keeps.
// Signatures are one per account; templates have a name, an optional default
// subject, a Markdown body and attachments (uploaded once the template is saved).
import { useRef, useState } from 'react';
import { api, errorMessage, type ComposeExtras, type Template } from '../api';
import { Icon } from '../components/Icon';
import { Button, IconButton, Modal, TextInput, useToast } from '../components/ui';
import { attempt } from '../lib/attempt';
import { formatSize } from '../lib/format';
import { useApp } from '../state';

const TEMPLATE_LIMIT = 50 * 1024 * 1024;

function newId(): string {
  return `t${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;
}

export function ExtrasDialog({ extras, onSaved, onClose }: { extras: ComposeExtras; onSaved: (e: ComposeExtras) => void; onClose: () => void }) {
  const { accounts } = useApp();
  const toast = useToast();
  const [tab, setTab] = useState<'signatures' | 'templates'>('signatures');
  const [draft, setDraft] = useState<ComposeExtras>(extras);
  const [pick, setPick] = useState<string | null>(extras.templates[0]?.id ?? null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const savedIds = new Set(extras.templates.map((t) => t.id));

  const sig = (accountId: number) => draft.signatures.find((s) => s.account_id === accountId)?.content ?? '';
  const setSig = (accountId: number, content: string) =>
    setDraft((d) => ({ ...d, signatures: [...d.signatures.filter((s) => s.account_id !== accountId), { account_id: accountId, content }] }));
  const current = draft.templates.find((t) => t.id === pick) ?? null;
  const setTemplate = (patch: Partial<Template>) =>
    setDraft((d) => ({ ...d, templates: d.templates.map((t) => (t.id === pick ? { ...t, ...patch } : t)) }));

  const save = async (): Promise<ComposeExtras | undefined> => {
    if (draft.templates.some((t) => !t.name.trim())) {
      setError('模板名称不能为空');
      return undefined;
    }
    setBusy(true);
    setError(null);
    const clean: ComposeExtras = { ...draft, signatures: draft.signatures.filter((s) => s.content.trim()) };
    const answer = await attempt(() => api.saveComposeExtras(clean), { message: setError });
    setBusy(false);
    if (answer) {
      onSaved(answer);
      setDraft(answer);
    }
    return answer;
  };

  const upload = async (files: File[]) => {
    if (!current || !files.length) return;
    const have = current.attachments.reduce((n, a) => n + a.size, 0);
    if (have + files.reduce((n, f) => n + f.size, 0) > TEMPLATE_LIMIT) {
      setError('模板附件合计不能超过 50 MB');
      return;
    }
    // Attachments need the template saved on the service first.
    if (!savedIds.has(current.id) && !(await save())) return;
    const answer = await attempt(() => api.uploadTemplateFiles(current.id, files), { message: setError });
    if (answer) {
      const next = { ...draft, templates: answer.templates };
      setDraft(next);
      onSaved(next);
    }
  };

  const removeFile = async (index: number) => {
    if (!current) return;
    const answer = await attempt(() => api.deleteTemplateFile(current.id, index), { message: setError });
    if (answer) {
      const next = { ...draft, templates: answer.templates };
      setDraft(next);
      onSaved(next);
    }
  };

  return (
    <Modal
      title="模板与签名"
      onClose={onClose}
      width="max-w-3xl"
      footer={
        <>
          <Button onClick={onClose}>关闭</Button>
          <Button
            variant="primary"
            busy={busy}
            onClick={async () => {
              if (await save()) toast('已保存模板与签名', 'success');
            }}
          >
            保存
          </Button>
        </>
      }
    >
      <div className="mb-4 flex gap-1 border-b border-gray-100" role="tablist">
        {(['signatures', 'templates'] as const).map((k) => (
          <button
            key={k}
            role="tab"
            type="button"
            aria-selected={tab === k}
            onClick={() => setTab(k)}
            className={`-mb-px border-b-2 px-3 py-1.5 text-sm ${tab === k ? 'border-indigo-600 text-indigo-700' : 'border-transparent text-gray-500'}`}
          >
            {k === 'signatures' ? '签名' : '模板'}
          </button>
        ))}
      </div>
      {tab === 'signatures' ? (
        <div className="space-y-4">
          <p className="text-xs text-gray-500">每个账号一个签名，使用 Markdown 书写。写邮件时点“插入签名”，或在设置中开启自动插入。</p>
          {accounts.map((a) => (
            <div key={a.id}>
              <label htmlFor={`sig-${a.id}`} className="mb-1 block text-sm font-medium text-gray-700">
                {a.email}
              </label>
              <textarea
                id={`sig-${a.id}`}
                rows={3}
                value={sig(a.id)}
                onChange={(e) => setSig(a.id, e.target.value)}
                className="block w-full rounded-md border border-gray-300 p-2 text-sm"
                placeholder={'--\n张三 · 产品部'}
              />
            </div>
          ))}
        </div>
      ) : (
        <div className="flex min-h-[20rem] gap-4">
          <div className="w-44 shrink-0">
            <ul className="space-y-0.5">
              {draft.templates.map((t) => (
                <li key={t.id}>
                  <button
                    type="button"
                    onClick={() => setPick(t.id)}
                    className={`w-full truncate rounded px-2 py-1 text-left text-sm ${t.id === pick ? 'bg-indigo-100 text-indigo-800' : 'hover:bg-gray-100'}`}
                  >
                    {t.name || '（未命名）'}
                  </button>
                </li>
              ))}
            </ul>
            <Button
              variant="ghost"
              className="mt-2 text-xs"
              onClick={() => {
                const t: Template = { id: newId(), name: '新模板', content: '', subject: '', attachments: [] };
                setDraft((d) => ({ ...d, templates: [...d.templates, t] }));
                setPick(t.id);
              }}
            >
              <Icon name="plus" /> 新建模板
            </Button>
          </div>
          {current ? (
            <div className="min-w-0 flex-1 space-y-3">
              <div className="flex gap-2">
                <TextInput aria-label="模板名称" value={current.name} onChange={(e) => setTemplate({ name: e.target.value })} placeholder="模板名称" />
                <IconButton
                  label="删除模板"
                  onClick={() => {
                    setDraft((d) => ({ ...d, templates: d.templates.filter((t) => t.id !== current.id) }));
                    setPick(null);
                  }}
                >
                  <Icon name="trash" />
                </IconButton>
              </div>
              <TextInput aria-label="默认主题" value={current.subject} onChange={(e) => setTemplate({ subject: e.target.value })} placeholder="默认主题（主题为空时填入）" />
              <textarea
                aria-label="模板正文"
                rows={8}
                value={current.content}
                onChange={(e) => setTemplate({ content: e.target.value })}
                className="block w-full rounded-md border border-gray-300 p-2 font-mono text-sm"
                placeholder="正文（Markdown，回车分段）"
              />
              <div>
                <div className="mb-1 flex items-center gap-2 text-sm text-gray-700">
                  附件
                  <Button variant="ghost" className="px-2 py-0.5 text-xs" onClick={() => fileInput.current?.click()}>
                    <Icon name="clip" className="h-3.5 w-3.5" /> 添加
                  </Button>
                  <span className="text-xs text-gray-400">合计不超过 50 MB</span>
                </div>
                <input
                  ref={fileInput}
                  type="file"
                  multiple
                  hidden
                  onChange={(e) => {
                    const files = Array.from(e.target.files ?? []);
                    e.target.value = '';
                    void upload(files).catch((err) => setError(errorMessage(err)));
                  }}
                />
                <ul className="space-y-1">
                  {current.attachments.map((a, i) => (
                    <li key={a.disk_name} className="flex items-center gap-2 text-xs text-gray-600">
                      <span className="truncate">{a.filename}</span>
                      <span className="text-gray-400">{formatSize(a.size)}</span>
                      <IconButton label={`移除附件 ${a.filename}`} onClick={() => void removeFile(i)}>
                        <Icon name="x" className="h-3 w-3" />
                      </IconButton>
                    </li>
                  ))}
                </ul>
              </div>
            </div>
          ) : (
            <p className="text-sm text-gray-500">选择或新建一个模板。</p>
          )}
        </div>
      )}
      {error ? (
        <p role="alert" className="mt-3 rounded-md bg-red-50 px-3 py-2 text-sm text-red-700">
          {error}
        </p>
      ) : null}
    </Modal>
  );
}
