// One draft in the workbench: sender, recipients, subject, the editor (or its
// HTML source), attachments, and the bar with the save state and the send.
// Ctrl+Enter sends; files dropped anywhere on it are attached.
import type { DragEvent } from 'react';
import type { ComposeExtras, ContactGroup } from '../api';
import { Icon } from '../components/Icon';
import { Button } from '../components/ui';
import { ATTACH_LIMIT_HINT, formatSendAt } from '../lib/composeRules';
import type { DraftTab, SaveState } from '../lib/draftStore';
import { formatSize } from '../lib/format';
import { composeShortcutFor } from '../lib/keyboard';
import { useApp } from '../state';
import { WritingHelpButton } from '../assistant/WritingHelp';
import { AddressField } from './AddressField';
import { MarkdownDialog, PrecheckDialog, PreviewDialog, ScheduleDialog } from './DraftDialogs';
import { RichEditor } from './RichEditor';
import { useDraftPane } from './useDraftPane';

export const SAVE_TEXT: Record<SaveState, string> = { saved: '已保存', pending: '未保存', saving: '正在保存…', error: '保存失败' };

export function DraftPane({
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
  const { accounts, aiReady } = useApp();
  const {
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
  } = useDraftPane({ tab, extras, onDone });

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
