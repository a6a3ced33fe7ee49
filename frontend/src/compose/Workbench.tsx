// The compose workbench: every open draft is a tab, saved as it is typed. Its
// code (with the editor library) is loaded only when the workbench is opened.
// Esc closes it and keeps every draft; Ctrl+Enter sends the one shown.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type DragEvent } from 'react';
import { api, errorMessage, type ComposeExtras, type ContactGroup, type Draft, type PrecheckAnswer } from '../api';
import { Icon, Spinner } from '../components/Icon';
import { Button, IconButton, Modal, useToast } from '../components/ui';
import { attempt } from '../lib/attempt';
import {
  ATTACH_LIMIT_HINT,
  attachLimitProblem,
  defaultScheduleTime,
  formatSendAt,
  localInputValue,
  scheduleValue,
} from '../lib/composeRules';
import type { DraftTab, SaveState } from '../lib/draftStore';
import { formatSize } from '../lib/format';
import { composeShortcutFor } from '../lib/keyboard';
import { useApp } from '../state';
import { AddressField } from './AddressField';
import { ExtrasDialog } from './ExtrasDialog';
import { RichEditor, type EditorHandle } from './RichEditor';
import { WritingHelpButton } from '../assistant/WritingHelp';
import { signatureHtml, startNewDraft } from './start';
import { draftStore } from './store';

const SAVE_TEXT: Record<SaveState, string> = { saved: '已保存', pending: '未保存', saving: '正在保存…', error: '保存失败' };
const REFRESH_MS = 30_000;

/** The notice for a tab closed because its draft left the editor elsewhere. */
function closedTabText(d: Draft): string {
  const title = `「${d.subject.trim() || '新邮件'}」`;
  if (d.status === 'sent') return `${title}已发送，已关闭它的标签`;
  if (d.status === 'discarded') return `${title}已被丢弃，已关闭它的标签`;
  return `${title}已不存在，已关闭它的标签`;
}

export default function Workbench({ draftId, onClose, onShow, onOpenDrafts }: {
  draftId?: number;
  onClose: () => void;
  /** Puts the draft shown into the address bar. */
  onShow: (id: number) => void;
  onOpenDrafts: () => void;
}) {
  const store = draftStore();
  const snap = useSyncExternalStore(store.subscribe, store.snapshot);
  const { accounts, settings } = useApp();
  const toast = useToast();
  const [ready, setReady] = useState(false);
  const [groups, setGroups] = useState<ContactGroup[]>([]);
  const [extras, setExtras] = useState<ComposeExtras>({ templates: [], signatures: [] });
  const [extrasOpen, setExtrasOpen] = useState(false);

  // A new draft is made once even when the effect runs twice (development mode).
  const madeNew = useRef(false);
  useEffect(() => {
    let live = true;
    void (async () => {
      await store.restore();
      if (draftId !== undefined) {
        await attempt(() => store.open(draftId), { toast, prefix: '无法打开草稿：' });
      } else if (!store.snapshot().tabs.length && accounts[0] && !madeNew.current) {
        madeNew.current = true;
        const id = await attempt(() => startNewDraft(accounts[0], settings), { toast, prefix: '无法新建邮件：' });
        if (id !== undefined) await attempt(() => store.open(id), { toast });
      }
      if (live) setReady(true);
    })();
    return () => {
      live = false;
    };
    // The draft to show comes from the address; the rest is read once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [draftId]);

  useEffect(() => {
    api.groups().then(({ groups: g }) => setGroups(g), () => {});
    api.composeExtras().then(setExtras, () => {});
  }, []);

  // Esc anywhere in the workbench closes it (fields and dialogs that use Esc
  // themselves stop it first); the drafts stay.
  useEffect(() => {
    const on = (e: KeyboardEvent) => {
      if (e.defaultPrevented || composeShortcutFor(e) !== 'close') return;
      if (document.querySelector('[role=dialog][aria-modal=true]')) return;
      e.preventDefault();
      // Leaving the field first: an address typed but not yet made a chip is
      // taken into the draft when its field loses the focus.
      if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
      onClose();
    };
    window.addEventListener('keydown', on);
    return () => window.removeEventListener('keydown', on);
  }, [onClose]);

  // Tabs follow what happened to their drafts elsewhere (a scheduled send that
  // went out, another window): checked when the workbench opens, whenever the
  // page comes back to the front, and every half minute while it is open.
  useEffect(() => {
    if (!ready) return;
    const check = () => {
      void store.refresh().then((closed) => {
        for (const d of closed) toast(closedTabText(d), 'info');
        if (!store.snapshot().tabs.length && closed.length) onClose();
      });
    };
    check();
    const onVisible = () => {
      if (document.visibilityState === 'visible') check();
    };
    const timer = setInterval(check, REFRESH_MS);
    window.addEventListener('focus', check);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', check);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [ready, store, toast, onClose]);

  const active = snap.tabs.find((t) => t.draft.id === snap.active) ?? null;
  useEffect(() => {
    if (ready && active && active.draft.id !== draftId) onShow(active.draft.id);
  }, [ready, active, draftId, onShow]);

  const newDraft = async () => {
    const acc = accounts.find((a) => a.id === active?.draft.account_id) ?? accounts[0];
    if (!acc) return;
    const id = await attempt(() => startNewDraft(acc, settings), { toast, prefix: '无法新建邮件：' });
    if (id !== undefined) await attempt(() => store.open(id), { toast });
  };

  const closeTab = (id: number) => {
    void store.close(id).then(() => {
      if (!store.snapshot().tabs.length) onClose();
    });
  };

  return (
    <div className="fixed inset-0 z-40 flex flex-col bg-gray-50" role="region" aria-label="写邮件" data-testid="workbench">
      <div className="flex h-11 shrink-0 items-center gap-1 border-b border-gray-200 bg-white px-2">
        <div className="flex min-w-0 flex-1 items-end gap-0.5 self-stretch overflow-x-auto" role="tablist" aria-label="打开的草稿">
          {snap.tabs.map((t) => (
            <TabButton key={t.draft.id} tab={t} active={t.draft.id === snap.active} onClick={() => store.activate(t.draft.id)} onClose={() => closeTab(t.draft.id)} />
          ))}
          <IconButton label="新邮件" onClick={() => void newDraft()} className="mb-1.5 ml-1">
            <Icon name="plus" />
          </IconButton>
        </div>
        <Button variant="ghost" onClick={() => setExtrasOpen(true)}>
          模板与签名
        </Button>
        <Button variant="ghost" onClick={onOpenDrafts}>
          <Icon name="draft" /> 草稿与待审
        </Button>
        <IconButton label="关闭（Esc，草稿保留）" onClick={onClose}>
          <Icon name="x" className="h-5 w-5" />
        </IconButton>
      </div>
      {!ready ? (
        <div className="flex flex-1 items-center justify-center text-sm text-gray-500" role="status">
          <Spinner className="mr-2" /> 正在打开草稿…
        </div>
      ) : active ? (
        <DraftPane
          key={active.draft.id}
          tab={active}
          groups={groups}
          extras={extras}
          onManage={() => setExtrasOpen(true)}
          onDone={() => {
            store.drop(active.draft.id);
            if (!store.snapshot().tabs.length) onClose();
          }}
        />
      ) : (
        <div className="flex flex-1 flex-col items-center justify-center gap-3 text-sm text-gray-500">
          <p>{accounts.length ? '没有打开的草稿' : '请先添加邮箱账号'}</p>
          {accounts.length ? (
            <Button variant="primary" onClick={() => void newDraft()}>
              写新邮件
            </Button>
          ) : null}
        </div>
      )}
      {extrasOpen ? <ExtrasDialog extras={extras} onSaved={setExtras} onClose={() => setExtrasOpen(false)} /> : null}
    </div>
  );
}

function TabButton({ tab, active, onClick, onClose }: { tab: DraftTab; active: boolean; onClick: () => void; onClose: () => void }) {
  const title = tab.draft.subject.trim() || '新邮件';
  return (
    <div
      role="tab"
      aria-selected={active}
      data-testid="draft-tab"
      className={`group flex max-w-[14rem] shrink-0 items-center gap-1.5 rounded-t-md border border-b-0 px-3 py-1.5 text-sm ${
        active ? 'border-gray-200 bg-gray-50 text-gray-900' : 'border-transparent text-gray-500 hover:bg-gray-100'
      }`}
    >
      <button type="button" className="min-w-0 truncate" onClick={onClick} title={title}>
        {title}
      </button>
      <span
        className={`h-1.5 w-1.5 shrink-0 rounded-full ${tab.save === 'saved' ? 'bg-emerald-500' : tab.save === 'error' ? 'bg-red-500' : 'bg-amber-400'}`}
        title={SAVE_TEXT[tab.save]}
      />
      <button type="button" aria-label={`关闭“${title}”（草稿保留）`} onClick={onClose} className="rounded p-0.5 text-gray-400 hover:bg-gray-200 hover:text-gray-700">
        <Icon name="x" className="h-3 w-3" />
      </button>
    </div>
  );
}

interface Upload {
  names: string;
  loaded: number;
  total: number;
}

function DraftPane({
  tab,
  groups,
  extras,
  onManage,
  onDone,
}: {
  tab: DraftTab;
  groups: ContactGroup[];
  extras: ComposeExtras;
  onManage: () => void;
  onDone: () => void;
}) {
  const store = draftStore();
  const { accounts, aiReady } = useApp();
  const toast = useToast();
  const d = tab.draft;
  const id = d.id;
  const editor = useRef<EditorHandle>(null);
  const [showCc, setShowCc] = useState(!!(d.cc_addrs || d.bcc_addrs));
  const [source, setSource] = useState<string | null>(null);
  const [uploads, setUploads] = useState<Upload[]>([]);
  const [attachError, setAttachError] = useState<string | null>(null);
  const [busy, setBusy] = useState<'send' | 'check' | null>(null);
  const [precheck, setPrecheck] = useState<PrecheckAnswer | null>(null);
  const [dialog, setDialog] = useState<'schedule' | 'preview' | 'markdown' | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const edit = useCallback((f: Partial<Draft>) => store.edit(id, f), [store, id]);
  const fail = { toast };

  const addFiles = async (files: File[]) => {
    if (!files.length) return;
    const current = (store.get(id)?.draft.attachments ?? []).reduce((n, a) => n + a.size, 0);
    const problem = attachLimitProblem(current, files);
    setAttachError(problem);
    if (problem) return;
    const up: Upload = { names: files.map((f) => f.name).join('、'), loaded: 0, total: files.reduce((n, f) => n + f.size, 0) };
    setUploads((u) => [...u, up]);
    const answer = await attempt(
      () =>
        api.uploadDraftFiles(id, files, (p) => {
          up.loaded = p.loaded;
          up.total = p.total;
          setUploads((u) => [...u]);
        }),
      { message: setAttachError, prefix: '上传失败：' },
    );
    setUploads((u) => u.filter((x) => x !== up));
    if (answer) store.replace(answer.draft);
  };

  const removeFile = async (attId: number) => {
    const answer = await attempt(() => api.deleteDraftFile(id, attId), fail);
    if (answer) store.replace(answer.draft);
  };

  const saved = async (): Promise<boolean> => {
    if (source !== null) await leaveSource();
    try {
      await store.flush(id);
      return true;
    } catch (err) {
      toast(`草稿未能保存：${errorMessage(err)}`, 'error');
      return false;
    }
  };

  const send = async (force: boolean) => {
    if (busy || uploads.length) return;
    setBusy(force ? 'send' : 'check');
    try {
      if (!(await saved())) return;
      // A draft sent meanwhile (its scheduled time came) is not sent twice.
      const closed = await store.refresh();
      for (const x of closed) toast(closedTabText(x), 'info');
      if (closed.some((x) => x.id === id)) {
        onDone();
        return;
      }
      if (!force) {
        const check = await attempt(() => api.precheck(id, aiReady), fail);
        if (!check) return;
        if (check.issues.length) {
          setPrecheck(check);
          return;
        }
      }
      setPrecheck(null);
      setBusy('send');
      // The service's message already says that sending failed and why.
      const ok = await attempt(() => api.send(id), { toast });
      if (ok) {
        toast('邮件已发送', 'success');
        onDone();
      } else {
        // The reason stays on the draft; show it here until a send succeeds.
        const fresh = await attempt(() => api.draft(id), {});
        if (fresh) store.replace(fresh.draft);
      }
    } finally {
      setBusy(null);
    }
  };

  const schedule = async (sendAt: string): Promise<string | null> => {
    if (!(await saved())) return '草稿未能保存';
    try {
      const { draft } = await api.schedule(id, sendAt);
      store.replace(draft);
      toast(`已定时，将于 ${formatSendAt(draft.send_at)} 发送`, 'success');
      return null;
    } catch (err) {
      return errorMessage(err);
    }
  };

  const unschedule = async () => {
    const answer = await attempt(() => api.unschedule(id), fail);
    if (answer) {
      store.replace(answer.draft);
      toast('已取消定时，草稿回到编辑中', 'success');
    }
  };

  const discard = async () => {
    if (d.status === 'scheduled') {
      toast('请先取消定时，再丢弃草稿', 'error');
      return;
    }
    if (!(await saved())) return;
    const answer = await attempt(() => api.discard(id), fail);
    if (answer) {
      toast('草稿已丢弃，可在“已丢弃”中恢复', 'info');
      onDone();
    }
  };

  const insertSignature = async () => {
    const html = await attempt(() => signatureHtml(d.account_id), fail);
    if (html === undefined) return;
    if (!html) {
      toast('该账号还没有签名，可在“模板与签名”中设置', 'info');
      return;
    }
    editor.current?.insertHtml(html);
  };

  const applyTemplate = async (templateId: string) => {
    const t = extras.templates.find((x) => x.id === templateId);
    if (!t) return;
    const md = await attempt(() => api.markdown(t.content), fail);
    if (!md) return;
    editor.current?.insertHtml(md.html);
    if (!store.get(id)?.draft.subject.trim() && t.subject) edit({ subject: t.subject });
    if (t.attachments.length && (await saved())) {
      const answer = await attempt(() => api.copyTemplateFiles(id, t.id), fail);
      if (answer) store.replace(answer.draft);
    }
  };

  const enterSource = () => setSource(editor.current?.html() ?? d.body_html);
  const leaveSource = async () => {
    if (source === null) return;
    const clean = await attempt(() => api.sanitizeHtml(source), fail);
    if (!clean) return;
    setSource(null);
    // The editor is drawn again below; it starts from the cleaned text.
    edit({ body_html: clean.html || '<p></p>' });
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (composeShortcutFor(e) !== 'send') return;
    if (document.querySelector('[role=dialog][aria-modal=true]')) return;
    e.preventDefault();
    void send(false);
  };

  const onDrop = (e: DragEvent) => {
    if (e.defaultPrevented || !e.dataTransfer.files.length) return;
    e.preventDefault();
    void addFiles(Array.from(e.dataTransfer.files));
  };

  const attachBytes = d.attachments.reduce((n, a) => n + a.size, 0);
  // A reply or forward is written above the quote: the cursor starts there,
  // at the top of the body.
  const answer = d.mode === 'reply' || d.mode === 'forward';

  return (
    <div
      className="flex min-h-0 flex-1 flex-col bg-white"
      onKeyDown={onKeyDown}
      onDragOver={(e) => {
        if (e.dataTransfer.types.includes('Files')) e.preventDefault();
      }}
      onDrop={onDrop}
      data-testid="draft-pane"
    >
      {d.status === 'scheduled' ? (
        <div className="flex items-center gap-3 border-b border-amber-100 bg-amber-50 px-4 py-2 text-sm text-amber-900" role="status" data-testid="scheduled-banner">
          <Icon name="calendar" />
          <span>已定时，将于 {formatSendAt(d.send_at)} 发送（本机时间）</span>
          <Button className="ml-auto" onClick={() => void unschedule()}>
            取消定时
          </Button>
        </div>
      ) : null}
      {d.send_error ? (
        <div className="flex items-start gap-2 border-b border-red-100 bg-red-50 px-4 py-2 text-sm text-red-800" role="alert" data-testid="send-error-banner">
          <Icon name="alert" className="mt-0.5 h-4 w-4 shrink-0" />
          <span className="min-w-0 flex-1 whitespace-pre-line break-words">{d.send_error}</span>
          <a className="shrink-0 text-red-700 underline hover:text-red-900" href="#/settings/accounts">
            检查账号设置
          </a>
        </div>
      ) : null}
      {d.status === 'scheduled' ? null : d.status === 'pending_review' ? (
        <div className="flex items-center gap-2 border-b border-indigo-100 bg-indigo-50 px-4 py-2 text-sm text-indigo-900">
          <Icon name="sparkles" /> AI 起草的回复，等待你审阅后发送
        </div>
      ) : null}
      <div className="flex items-center gap-2 border-b border-gray-100 px-4 py-1.5">
        <label htmlFor={`from-${id}`} className="w-12 shrink-0 text-sm text-gray-500">
          发件人
        </label>
        <select
          id={`from-${id}`}
          value={d.account_id}
          onChange={(e) => edit({ account_id: Number(e.target.value) })}
          className="min-w-0 flex-1 border-0 bg-transparent py-1 text-sm focus:outline-none"
        >
          {accounts.map((a) => (
            <option key={a.id} value={a.id}>
              {a.email}
            </option>
          ))}
        </select>
        {!showCc ? (
          <Button variant="ghost" className="px-2 py-0.5 text-xs" onClick={() => setShowCc(true)}>
            抄送 / 密送
          </Button>
        ) : null}
      </div>
      <AddressField label="收件人" value={d.to_addrs} onChange={(v) => edit({ to_addrs: v })} groups={groups} autoFocus={!answer && !d.to_addrs} />
      {showCc ? (
        <>
          <AddressField label="抄送" value={d.cc_addrs} onChange={(v) => edit({ cc_addrs: v })} groups={groups} />
          <AddressField label="密送" value={d.bcc_addrs} onChange={(v) => edit({ bcc_addrs: v })} groups={groups} />
        </>
      ) : null}
      <div className="flex items-center gap-2 border-b border-gray-100 px-4 py-1.5">
        <label htmlFor={`subject-${id}`} className="w-12 shrink-0 text-sm text-gray-500">
          主题
        </label>
        <input
          id={`subject-${id}`}
          value={d.subject}
          onChange={(e) => edit({ subject: e.target.value })}
          className="min-w-0 flex-1 border-0 bg-transparent py-1 text-sm focus:outline-none"
          placeholder="邮件主题"
        />
      </div>
      <div className="flex flex-wrap items-center gap-1 border-b border-gray-100 px-3 py-1">
        <Button variant="ghost" className="px-2 py-1 text-xs" onClick={() => fileInput.current?.click()} title={ATTACH_LIMIT_HINT}>
          <Icon name="clip" className="h-3.5 w-3.5" /> 添加附件
        </Button>
        <input
          ref={fileInput}
          type="file"
          multiple
          hidden
          data-testid="attach-input"
          onChange={(e) => {
            const files = Array.from(e.target.files ?? []);
            e.target.value = '';
            void addFiles(files);
          }}
        />
        <Button variant="ghost" className="px-2 py-1 text-xs" onClick={() => void insertSignature()}>
          插入签名
        </Button>
        <select
          aria-label="插入模板"
          value=""
          onChange={(e) => {
            if (e.target.value === '*') onManage();
            else if (e.target.value) void applyTemplate(e.target.value);
          }}
          className="rounded px-1 py-1 text-xs text-gray-600 hover:bg-gray-100 focus:outline-none"
        >
          <option value="">插入模板…</option>
          {extras.templates.map((t) => (
            <option key={t.id} value={t.id}>
              {t.name}
            </option>
          ))}
          <option value="*">管理模板…</option>
        </select>
        <Button variant="ghost" className="px-2 py-1 text-xs" onClick={() => setDialog('markdown')}>
          插入 Markdown
        </Button>
        <Button
          variant="ghost"
          className="px-2 py-1 text-xs"
          aria-pressed={source !== null}
          onClick={() => (source === null ? enterSource() : void leaveSource())}
        >
          {source === null ? '源码' : '返回编辑器'}
        </Button>
        <span className="ml-auto text-xs text-gray-400">{ATTACH_LIMIT_HINT}</span>
      </div>
      {source !== null ? (
        <textarea
          aria-label="HTML 源码"
          value={source}
          onChange={(e) => setSource(e.target.value)}
          onKeyDown={(e) => {
            // The source is taken into the draft only on the way back to the
            // editor: Esc goes there first, so closing loses none of it.
            if (e.key !== 'Escape' || e.nativeEvent.isComposing) return;
            e.stopPropagation();
            void leaveSource();
          }}
          spellCheck={false}
          className="min-h-0 flex-1 resize-none border-0 p-4 font-mono text-xs focus:outline-none"
        />
      ) : (
        <RichEditor
          initialHtml={d.body_html}
          autoFocus={answer}
          onChange={(html) => edit({ body_html: html })}
          onFiles={(f) => void addFiles(f)}
          handle={editor}
          toolbarExtra={aiReady ? <WritingHelpButton handle={editor} /> : null}
        />
      )}
      {d.attachments.length || uploads.length || attachError ? (
        <div className="border-t border-gray-100 px-4 py-2" data-testid="draft-attachments">
          {attachError ? (
            <p role="alert" className="mb-1.5 text-xs text-red-600">
              {attachError}
            </p>
          ) : null}
          <ul className="flex flex-wrap gap-2">
            {d.attachments.map((a) => (
              <li key={a.id} className="flex items-center gap-1.5 rounded-md border border-gray-200 px-2 py-1 text-xs text-gray-700" data-testid="draft-attachment">
                <Icon name="clip" className="h-3.5 w-3.5 text-gray-400" />
                <span className="max-w-[16rem] truncate">{a.filename}</span>
                <span className="text-gray-400">{formatSize(a.size)}</span>
                <button type="button" aria-label={`移除附件 ${a.filename}`} onClick={() => void removeFile(a.id)} className="rounded p-0.5 hover:bg-gray-100">
                  <Icon name="x" className="h-3 w-3" />
                </button>
              </li>
            ))}
          </ul>
          {uploads.map((u, i) => {
            const pct = u.total ? Math.round((u.loaded / u.total) * 100) : 0;
            return (
              <div key={i} className="mt-1.5" role="status">
                <div className="mb-0.5 flex justify-between text-xs text-gray-500">
                  <span className="truncate">正在上传 {u.names}</span>
                  <span className="tabular-nums">{pct}%</span>
                </div>
                <div className="h-1.5 overflow-hidden rounded-full bg-gray-100" role="progressbar" aria-label="上传进度" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
                  <div className="h-full rounded-full bg-indigo-500" style={{ width: `${Math.max(3, pct)}%` }} />
                </div>
              </div>
            );
          })}
          {d.attachments.length ? <p className="mt-1 text-xs text-gray-400">共 {formatSize(attachBytes)}，上限 50 MB</p> : null}
        </div>
      ) : null}
      <div className="flex items-center gap-2 border-t border-gray-200 bg-gray-50 px-4 py-2">
        <span
          className={`text-xs ${tab.save === 'error' ? 'text-red-600' : 'text-gray-500'}`}
          role="status"
          data-testid="save-state"
          title={tab.error ?? undefined}
        >
          {tab.save === 'error' ? `保存失败：${tab.error ?? ''}（稍后自动重试）` : SAVE_TEXT[tab.save]}
        </span>
        <div className="ml-auto flex items-center gap-2">
          <Button variant="ghost" onClick={() => void discard()}>
            <Icon name="trash" /> 丢弃
          </Button>
          <Button onClick={() => setDialog('preview')}>
            <Icon name="eye" /> 预览
          </Button>
          <Button onClick={() => setDialog('schedule')}>
            <Icon name="calendar" /> 定时发送
          </Button>
          <Button variant="primary" busy={busy !== null} disabled={uploads.length > 0} onClick={() => void send(false)} title="Ctrl+Enter">
            <Icon name="send" /> {busy === 'check' ? '正在检查…' : '发送'}
          </Button>
        </div>
      </div>
      {precheck ? <PrecheckDialog answer={precheck} busy={busy === 'send'} onBack={() => setPrecheck(null)} onSend={() => void send(true)} /> : null}
      {dialog === 'schedule' ? <ScheduleDialog current={d.send_at} onSchedule={schedule} onClose={() => setDialog(null)} /> : null}
      {dialog === 'preview' ? <PreviewDialog html={source ?? editor.current?.html() ?? d.body_html} subject={d.subject} onClose={() => setDialog(null)} /> : null}
      {dialog === 'markdown' ? (
        <MarkdownDialog
          onInsert={(html) => {
            if (source !== null) setSource(source + html);
            else editor.current?.insertHtml(html);
          }}
          onClose={() => setDialog(null)}
        />
      ) : null}
    </div>
  );
}

function PrecheckDialog({ answer, busy, onBack, onSend }: { answer: PrecheckAnswer; busy: boolean; onBack: () => void; onSend: () => void }) {
  const blockers = answer.issues.filter((i) => i.severity === 'blocker').length;
  return (
    <Modal
      title="发送前检查"
      onClose={onBack}
      footer={
        <>
          <Button onClick={onBack} data-autofocus>
            返回修改
          </Button>
          <Button variant={blockers ? 'danger' : 'primary'} busy={busy} onClick={onSend}>
            仍然发送
          </Button>
        </>
      }
    >
      <p className="mb-3 text-sm text-gray-600">
        {blockers ? `发现 ${blockers} 个需要处理的问题，建议修改后再发送。` : '发现以下提醒，确认无误后即可发送。'}
      </p>
      <ul className="space-y-2" data-testid="precheck-issues">
        {answer.issues.map((i, n) => (
          <li key={n} className={`flex gap-2 rounded-md px-3 py-2 text-sm ${i.severity === 'blocker' ? 'bg-red-50 text-red-800' : 'bg-amber-50 text-amber-900'}`}>
            <span className="shrink-0 font-medium">{i.severity === 'blocker' ? '需处理' : '提醒'}</span>
            <span>
              {i.message}
              {i.code.startsWith('ai_') ? <span className="ml-1 text-xs opacity-70">（AI 检查）</span> : null}
            </span>
          </li>
        ))}
      </ul>
      {answer.ai_error ? <p className="mt-3 text-xs text-gray-500">AI 检查未完成：{answer.ai_error}</p> : null}
    </Modal>
  );
}

function ScheduleDialog({ current, onSchedule, onClose }: { current: string | null; onSchedule: (sendAt: string) => Promise<string | null>; onClose: () => void }) {
  const [value, setValue] = useState(() => (current && /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.test(current) ? current.slice(0, 16) : defaultScheduleTime(new Date())));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  const go = async () => {
    const v = scheduleValue(value, new Date());
    if ('error' in v) {
      setError(v.error);
      return;
    }
    setBusy(true);
    const problem = await onSchedule(v.sendAt);
    setBusy(false);
    if (problem) setError(problem);
    else onClose();
  };
  return (
    <Modal
      title="定时发送"
      onClose={onClose}
      width="max-w-sm"
      footer={
        <>
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" busy={busy} onClick={() => void go()}>
            定时发送
          </Button>
        </>
      }
    >
      <label htmlFor="schedule-at" className="mb-1 block text-sm font-medium text-gray-700">
        发送时间（本机时间{zone ? `，${zone}` : ''}）
      </label>
      <input
        id="schedule-at"
        type="datetime-local"
        value={value}
        min={localInputValue(new Date())}
        onChange={(e) => setValue(e.target.value)}
        className="block w-full rounded-md border border-gray-300 px-3 py-1.5 text-sm"
      />
      <p className="mt-2 text-xs text-gray-500">Velmo 需要在那时仍在运行，邮件才会按时发出。</p>
      {error ? (
        <p role="alert" className="mt-2 text-sm text-red-600">
          {error}
        </p>
      ) : null}
    </Modal>
  );
}

function PreviewDialog({ html, subject, onClose }: { html: string; subject: string; onClose: () => void }) {
  const [out, setOut] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api.preview(html).then(
      (r) => setOut(r.html),
      (err) => setError(errorMessage(err)),
    );
  }, [html]);
  return (
    <Modal title={`预览：${subject || '（无主题）'}`} onClose={onClose} width="max-w-3xl">
      <p className="mb-2 text-xs text-gray-500">收件人看到的正文（附件与签名以发送时为准）。</p>
      {error ? (
        <p role="alert" className="text-sm text-red-600">
          {error}
        </p>
      ) : out === null ? (
        <p className="text-sm text-gray-500" role="status">
          <Spinner className="mr-1 inline" /> 正在生成预览…
        </p>
      ) : (
        <iframe title="发送预览" data-testid="preview-frame" sandbox="" srcDoc={out} className="h-[60vh] w-full rounded border border-gray-200" />
      )}
    </Modal>
  );
}

function MarkdownDialog({ onInsert, onClose }: { onInsert: (html: string) => void; onClose: () => void }) {
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const go = async () => {
    setBusy(true);
    const r = await attempt(() => api.markdown(text), { message: setError });
    setBusy(false);
    if (r) {
      onInsert(r.html);
      onClose();
    }
  };
  return (
    <Modal
      title="插入 Markdown"
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" busy={busy} disabled={!text.trim()} onClick={() => void go()}>
            插入
          </Button>
        </>
      }
    >
      <textarea
        aria-label="Markdown 文本"
        value={text}
        onChange={(e) => setText(e.target.value)}
        rows={10}
        placeholder={'# 标题\n\n- 列表项\n\n**粗体** 与 [链接](https://example.com)'}
        className="block w-full rounded-md border border-gray-300 p-2 font-mono text-sm"
      />
      <p className="mt-1 text-xs text-gray-500">回车分段；转换后插入到光标处。</p>
      {error ? (
        <p role="alert" className="mt-2 text-sm text-red-600">
          {error}
        </p>
      ) : null}
    </Modal>
  );
}
