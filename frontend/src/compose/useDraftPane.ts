// The state of the draft shown in the workbench and what can be done with it:
// attachments and their uploads, the HTML source, the precheck and the send,
// the schedule, templates and the signature. The pane only draws it.
import { useCallback, useRef, useState } from 'react';
import { api, errorMessage, type ComposeExtras, type Draft, type PrecheckAnswer } from '../api';
import { useToast } from '../components/ui';
import { attempt } from '../lib/attempt';
import { attachLimitProblem, formatSendAt } from '../lib/composeRules';
import type { DraftTab } from '../lib/draftStore';
import { useApp } from '../state';
import type { EditorHandle } from './RichEditor';
import { signatureHtml } from './start';
import { draftStore } from './store';

/** The notice for a tab closed because its draft left the editor elsewhere. */
export function closedTabText(d: Draft): string {
  const title = `「${d.subject.trim() || '新邮件'}」`;
  if (d.status === 'sent') return `${title}已发送，已关闭它的标签`;
  if (d.status === 'discarded') return `${title}已被丢弃，已关闭它的标签`;
  return `${title}已不存在，已关闭它的标签`;
}

export interface Upload {
  names: string;
  loaded: number;
  total: number;
}

export function useDraftPane({ tab, extras, onDone }: { tab: DraftTab; extras: ComposeExtras; onDone: () => void }) {
  const store = draftStore();
  const { aiReady } = useApp();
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

  return {
    d,
    id,
    editor,
    fileInput,
    edit,
    showCc,
    setShowCc,
    source,
    setSource,
    uploads,
    attachError,
    busy,
    precheck,
    setPrecheck,
    dialog,
    setDialog,
    addFiles,
    removeFile,
    send,
    schedule,
    unschedule,
    discard,
    insertSignature,
    applyTemplate,
    enterSource,
    leaveSource,
  };
}
