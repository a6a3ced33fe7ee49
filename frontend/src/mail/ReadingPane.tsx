// The reading pane: headers, actions, the blocked-images bar, the body in a
// sandboxed frame and the attachments. The message part (MessageContent, with
// useMessageDetail loading it) is also what a conversation shows for each of
// its open messages.
import { useAttempt } from '../hooks/useAttempt';
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from 'react';
import { api, errorMessage, isAbort, type Attachment, type Category, type EmailAction, type EmailDetail, type EmailSummary } from '../api';
import { Icon, Spinner } from '../components/Icon';
import { Button, IconButton, Modal, useToast } from '../components/ui';
import { signedUrlFresh } from '../api/emails';
import { bodyDocument, linkify, scrubLinks } from '../lib/bodyDoc';
import { folderLabelByName } from '../lib/folders';
import { usePrefs } from '../lib/prefs';
import { looksLikeCode, QUOTE_PREVIEW_LINES, splitQuotes } from '../lib/quotes';
import { quotedHistory, splitQuotedText } from '../lib/threads';
import { formatFullDate, formatSize, initials, senderLabel } from '../lib/format';
import type { KeyLike } from '../lib/keyboard';
import type { ReplyKind } from '../lib/quote';
import { useApp } from '../state';
import { MessageFileTools, PrintButton } from './MessageFileTools';
import { UnsubscribeButton } from './UnsubscribeButton';

export interface ReadingPaneProps {
  id: number | null;
  summary?: EmailSummary;
  inArchive: boolean;
  reloadKey: number;
  onAction: (action: EmailAction) => void;
  onMove: () => void;
  onJunk: () => void;
  onKey: (e: KeyLike) => boolean;
  /** The message arrived (the view may not have its row: opened from elsewhere). */
  onLoaded?: (d: EmailDetail) => void;
  /** Reply, reply all or forward: opens the workbench with the quote. */
  onAnswer: (kind: ReplyKind, d: EmailDetail) => void;
  /** Asks the AI for a reply draft waiting for review. */
  onAiReply: (d: EmailDetail) => void;
  /** Opens questions to the AI about this message. */
  onAsk?: (d: EmailDetail) => void;
  /** Opens a reply draft of this message that waits for review. */
  onOpenDraft?: (draftId: number) => void;
}

/**
 * A message's full record, fetched when the id or the reload key changes.
 * "显示图片" holds for this viewing of the message only: opening another
 * message (or closing this one) forgets it, so coming back shows the
 * blocked-images bar again.
 */
export function useMessageDetail(id: number | null, reloadKey: number, onLoaded?: (d: EmailDetail) => void) {
  const [detail, setDetail] = useState<EmailDetail | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  // Reset during render, before the fetch below could run with the old choice.
  const [imagesFor, setImagesFor] = useState<number | null>(null);
  const [viewing, setViewing] = useState(id);
  if (viewing !== id) {
    setViewing(id);
    if (imagesFor !== null) setImagesFor(null);
  }
  const showImages = imagesFor === id;
  const [reload, setReload] = useState(0);
  const onLoadedRef = useRef(onLoaded);
  onLoadedRef.current = onLoaded;

  useEffect(() => {
    if (id === null) {
      setDetail(null);
      return;
    }
    const ctl = new AbortController();
    setLoading(true);
    setError(null);
    api.email(id, showImages, ctl.signal).then(
      (d) => {
        setDetail(d);
        setLoading(false);
        onLoadedRef.current?.(d);
      },
      (err) => {
        if (isAbort(err)) return;
        setError(errorMessage(err));
        setDetail(null);
        setLoading(false);
      },
    );
    return () => ctl.abort();
  }, [id, showImages, reload, reloadKey]);

  return {
    /** The record of the message asked for; null while another one is still shown. */
    detail: detail && detail.id === id ? detail : null,
    error,
    loading,
    showImages: () => setImagesFor(id),
    reload: () => setReload((r) => r + 1),
  };
}

export function ReadingPane(p: ReadingPaneProps) {
  const { aiReady } = useApp();
  const msg = useMessageDetail(p.id, p.reloadKey, p.onLoaded);

  // Flags change in the list without a refetch; mirror them here.
  const shown = msg.detail ? { ...msg.detail, ...(p.summary ?? {}) } : null;

  if (p.id === null) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3 bg-gray-50 text-gray-400" data-testid="reading-empty">
        <Icon name="mailOpen" className="h-12 w-12 text-gray-300" />
        <p className="text-sm">选择一封邮件阅读</p>
        <p className="text-xs text-gray-300">按 ? 查看键盘快捷键</p>
      </div>
    );
  }
  if (!shown) return <PaneWaiting error={msg.error} />;

  return (
    <article className="flex h-full min-w-0 flex-col bg-white" aria-label="邮件内容" data-testid="reading-pane" data-print-area>
      <div className="flex flex-wrap items-center gap-1 border-b border-gray-100 px-4 py-2" data-print-hide>
        <MessageTools state={shown} inArchive={p.inArchive} onAction={p.onAction} onMove={p.onMove} onJunk={p.onJunk} />
        <Button variant="ghost" className="px-2 py-1" onClick={() => p.onAnswer('reply', shown)}>
          <Icon name="reply" /> 回复
        </Button>
        <Button variant="ghost" className="px-2 py-1" onClick={() => p.onAnswer('replyAll', shown)}>
          <Icon name="replyAll" /> 全部回复
        </Button>
        <Button variant="ghost" className="px-2 py-1" onClick={() => p.onAnswer('forward', shown)}>
          <Icon name="forward" /> 转发
        </Button>
        {aiReady ? (
          <Button variant="ghost" className="px-2 py-1" onClick={() => p.onAiReply(shown)} title="AI 起草一封回复，放入待审草稿">
            <Icon name="sparkles" /> AI 回复
          </Button>
        ) : null}
        {aiReady && p.onAsk ? (
          <Button variant="ghost" className="px-2 py-1" onClick={() => p.onAsk?.(shown)} title="就这封邮件向 AI 提问">
            <Icon name="info" /> 问 AI
          </Button>
        ) : null}
        <div className="flex-1" />
        {msg.loading ? <Spinner className="h-4 w-4 text-gray-400" /> : null}
        <PrintButton />
        <MessageFileTools id={shown.id} subject={shown.subject} />
      </div>

      {shown.pending_draft_id && p.onOpenDraft ? (
        <div className="flex items-center gap-2 border-b border-indigo-100 bg-indigo-50 px-4 py-1.5 text-sm text-indigo-900" data-testid="pending-draft">
          <Icon name="sparkles" className="h-4 w-4" />
          <span>AI 已为这封邮件起草回复，等待你审核</span>
          <Button variant="ghost" className="ml-auto px-2 py-0.5" onClick={() => p.onOpenDraft?.(shown.pending_draft_id as number)}>
            打开草稿
          </Button>
        </div>
      ) : null}
      <div className="scroll-thin min-h-0 flex-1 overflow-y-auto" data-testid="reading-scroll">
        <MessageContent shown={shown} subject onKey={p.onKey} onShowImages={msg.showImages} onReload={msg.reload} />
      </div>
    </article>
  );
}

/** The pane while its message is on the way, or the reason it is not. */
export function PaneWaiting({ error }: { error: string | null }) {
  return (
    <div className="flex h-full items-center justify-center bg-white text-sm text-gray-500" role="status">
      {error ? (
        <span role="alert" className="text-red-600">
          {error}
        </span>
      ) : (
        <>
          <Spinner className="mr-2" /> 正在打开邮件…
        </>
      )}
    </div>
  );
}

/** The pane's actions on what it shows (a message, or a conversation's messages in the list's view). */
export function MessageTools({
  state,
  inArchive,
  onAction,
  onMove,
  onJunk,
}: {
  state: Pick<EmailSummary, 'is_read' | 'starred'>;
  inArchive: boolean;
  onAction: (action: EmailAction) => void;
  onMove: () => void;
  onJunk: () => void;
}) {
  return (
    <>
      <IconButton label={inArchive ? '取消归档 (e)' : '归档 (e)'} onClick={() => onAction(inArchive ? 'unarchive' : 'archive')}>
        <Icon name={inArchive ? 'inbox' : 'archive'} className="h-[18px] w-[18px]" />
      </IconButton>
      <IconButton label="删除 (#)" onClick={() => onAction('trash')}>
        <Icon name="trash" className="h-[18px] w-[18px]" />
      </IconButton>
      <IconButton label="移动到…" onClick={onMove}>
        <Icon name="move" className="h-[18px] w-[18px]" />
      </IconButton>
      <IconButton label="标为垃圾邮件" onClick={onJunk}>
        <Icon name="junk" className="h-[18px] w-[18px]" />
      </IconButton>
      <span className="mx-1 h-5 w-px bg-gray-200" />
      <IconButton label={state.is_read ? '标为未读 (u)' : '标为已读 (u)'} onClick={() => onAction(state.is_read ? 'unread' : 'read')}>
        <Icon name={state.is_read ? 'mail' : 'mailOpen'} className="h-[18px] w-[18px]" />
      </IconButton>
      <IconButton label={state.starred ? '取消星标 (s)' : '加星标 (s)'} aria-pressed={state.starred} onClick={() => onAction(state.starred ? 'unstar' : 'star')}>
        <Icon name="star" filled={state.starred} className={`h-[18px] w-[18px] ${state.starred ? 'text-amber-400' : ''}`} />
      </IconButton>
      <span className="mx-1 h-5 w-px bg-gray-200" />
    </>
  );
}

/**
 * One message as the pane shows it: its header (with the subject when it
 * stands alone), attachments, the blocked-images bar and the body. In a
 * conversation the quoted history at the end of the body folds behind
 * "显示引用" (`foldHistory`), since the messages it quotes are right above.
 */
export function MessageContent({
  shown,
  subject = false,
  foldHistory = false,
  onKey,
  onShowImages,
  onReload,
}: {
  shown: EmailDetail;
  subject?: boolean;
  foldHistory?: boolean;
  onKey: (e: KeyLike) => boolean;
  onShowImages: () => void;
  onReload: () => void;
}) {
  const { settings, categories, accounts, folders } = useApp();
  const toast = useToast();
  const { run } = useAttempt();
  const [preview, setPreview] = useState<Attachment | null>(null);
  const category: Category | undefined = shown.category ? categories.get(shown.category) : undefined;
  const trust = async () => {
    if (await run(() => api.addSenderList(shown.sender_email, 'image_trust'))) {
      toast(`已信任 ${shown.sender_email} 的图片`, 'success');
      onReload();
    }
  };
  const fontSize = settings.body_font === 'small' ? 13 : settings.body_font === 'large' ? 16 : 14;

  return (
    <>
      <header className={`px-6 pb-3 ${subject ? 'pt-5' : 'pt-3'}`}>
        {subject ? (
          <h1 className="text-xl font-semibold leading-snug text-gray-900" data-testid="reading-subject">
            {shown.subject || '（无主题）'}
          </h1>
        ) : null}
        <div className={`${subject ? 'mt-2' : ''} flex flex-wrap items-center gap-1.5`}>
          {category ? <span className={`rounded px-1.5 py-0.5 text-xs font-medium ${category.badge_cls}`}>{category.label}</span> : null}
          {shown.importance === 'critical' || shown.importance === 'high' ? (
            <span className="rounded bg-red-50 px-1.5 py-0.5 text-xs font-medium text-red-600">{shown.importance === 'critical' ? '紧急' : '重要'}</span>
          ) : null}
          {shown.needs_reply ? (
            <span className="rounded bg-orange-50 px-1.5 py-0.5 text-xs text-orange-700" title={shown.reply_reason}>
              待回复{shown.reply_reason ? `：${shown.reply_reason}` : ''}
            </span>
          ) : null}
          {accounts.length > 1 || !subject ? (
            <span className="inline-flex items-center gap-1 rounded bg-gray-100 px-1.5 py-0.5 text-xs text-gray-600" data-testid="message-folder">
              {accounts.length > 1 ? <span className="h-2 w-2 rounded-full" style={{ background: shown.account_color }} /> : null}
              {accounts.length > 1 ? `${shown.account_email} · ` : ''}
              {folderLabelByName(folders[shown.account_id], shown.folder)}
            </span>
          ) : null}
          <UnsubscribeButton key={shown.id} message={shown} />
        </div>
        <div className={`${subject ? 'mt-4' : 'mt-2'} flex items-start gap-3`}>
          <div
            className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full text-sm font-semibold text-white"
            style={{ background: shown.account_color || '#6366f1' }}
            aria-hidden
          >
            {initials(shown.sender_name, shown.sender_email)}
          </div>
          <div className="min-w-0 flex-1 text-sm">
            <div className="flex flex-wrap items-baseline gap-x-2">
              <span className="font-semibold text-gray-900">{senderLabel(shown.sender_name, shown.sender_email)}</span>
              <span className="text-gray-500">&lt;{shown.sender_email}&gt;</span>
            </div>
            {shown.recipients?.length ? <div className="truncate text-gray-500">收件人：{shown.recipients.join('，')}</div> : null}
            {shown.cc?.length ? <div className="truncate text-gray-500">抄送：{shown.cc.join('，')}</div> : null}
          </div>
          <time className="shrink-0 text-xs text-gray-400" dateTime={shown.date ?? undefined}>
            {formatFullDate(shown.date)}
          </time>
        </div>
      </header>

      {shown.attachments?.length ? (
        <section className="mx-6 mb-3 border-t border-gray-100 pt-3" aria-label="附件" data-testid="attachments">
          <h2 className="mb-2 flex items-center gap-1.5 text-xs font-medium text-gray-500">
            <Icon name="clip" className="h-3.5 w-3.5" /> {shown.attachments.length} 个附件
          </h2>
          <ul className="flex flex-wrap gap-2">
            {shown.attachments.map((a) => (
              <AttachmentChip key={a.id} a={a} onPreview={() => setPreview(a)} />
            ))}
          </ul>
        </section>
      ) : null}

      {shown.remote_blocked > 0 ? (
        <div className="mx-6 mb-2 flex flex-wrap items-center gap-2 rounded-lg border border-violet-200 bg-violet-50 px-3 py-2 text-sm text-violet-900" data-testid="blocked-images-bar" role="status">
          <Icon name="shield" className="h-4 w-4 shrink-0" />
          <span className="flex-1">已阻止 {shown.remote_blocked} 张远程图片，以防发件人追踪你的阅读。</span>
          <Button onClick={onShowImages}>显示图片</Button>
          <Button variant="ghost" onClick={() => void trust()}>
            始终信任此发件人
          </Button>
        </div>
      ) : null}

      {/* Part of the page flow at its full height: nothing is drawn over it. */}
      <div className={subject ? 'min-h-[240px] pb-6' : 'pb-2'}>
        {shown.body_html ? (
          <BodyFrame html={shown.body_html} font={settings.body_font} remoteAllowed={shown.remote_blocked === 0} onKey={onKey} foldHistory={foldHistory} minHeight={subject ? 240 : 48} />
        ) : foldHistory ? (
          <FoldedPlainBody key={shown.id} text={shown.body_text || ''} fontSize={fontSize} />
        ) : (
          <PlainBody key={shown.id} text={shown.body_text || ''} fontSize={fontSize} />
        )}
      </div>
      {preview ? <PreviewDialog a={preview} onClose={() => setPreview(null)} /> : null}
    </>
  );
}

/** The "显示引用" switch below a body whose quoted history is folded. */
function HistoryToggle({ open, onToggle }: { open: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      onClick={onToggle}
      aria-expanded={open}
      data-testid="history-toggle"
      className="mx-6 mb-2 rounded-md border border-gray-200 px-2 py-0.5 text-xs text-gray-500 hover:bg-gray-50 hover:text-gray-800"
    >
      {open ? '隐藏引用' : '显示引用'}
    </button>
  );
}

/** A plain-text body in a conversation: the quoted history at its end folded away until asked for. */
function FoldedPlainBody({ text, fontSize }: { text: string; fontSize: number }) {
  const [open, setOpen] = useState(false);
  const split = useMemo(() => splitQuotedText(text), [text]);
  if (!split) return <PlainBody text={text} fontSize={fontSize} />;
  return (
    <>
      <PlainBody text={open ? text : split.own} fontSize={fontSize} />
      <HistoryToggle open={open} onToggle={() => setOpen((v) => !v)} />
    </>
  );
}
const QUOTE_COLOURS = ['border-indigo-300 text-indigo-900/80', 'border-emerald-300 text-emerald-900/80', 'border-amber-300 text-amber-900/80'];

function Linked({ text }: { text: string }) {
  return (
    <>
      {linkify(text).map((part, i) =>
        part.href ? (
          <a key={i} href={part.href} target="_blank" rel="noopener noreferrer" className="text-indigo-600 hover:underline">
            {part.text}
          </a>
        ) : (
          <span key={i}>{part.text}</span>
        ),
      )}
    </>
  );
}

/**
 * A plain-text body: quoted runs drawn as nested blocks coloured by depth,
 * each folded after its first lines; code and patches in a monospace face
 * when the user keeps that on.
 */
function PlainBody({ text, fontSize }: { text: string; fontSize: number }) {
  const [prefs] = usePrefs();
  const [open, setOpen] = useState(false);
  const blocks = useMemo(() => splitQuotes(text), [text]);
  const mono = prefs.monoForCode && looksLikeCode(text);
  const quotedLines = blocks.filter((b) => b.level > 0).reduce((n, b) => n + b.lines.length, 0);
  // The first few quoted lines stay in view; the rest fold behind one button.
  let budget = open ? Infinity : QUOTE_PREVIEW_LINES;
  let folded = false;
  const out: ReactNode[] = [];
  blocks.forEach((b, i) => {
    if (b.level === 0) {
      out.push(<Linked key={i} text={b.lines.join('\n')} />);
      return;
    }
    if (budget <= 0) {
      folded = true;
      return;
    }
    const lines = b.lines.slice(0, budget);
    budget -= lines.length;
    if (lines.length < b.lines.length) folded = true;
    out.push(
      <div
        key={i}
        className={`my-1 border-l-2 pl-3 ${QUOTE_COLOURS[(b.level - 1) % QUOTE_COLOURS.length]}`}
        style={{ marginLeft: (b.level - 1) * 12 }}
        data-testid="quote-block"
        data-level={b.level}
      >
        <Linked text={lines.join('\n')} />
      </div>,
    );
  });
  return (
    <div
      className={`whitespace-pre-wrap break-words px-6 py-4 text-gray-800 ${mono ? 'font-mono' : ''}`}
      style={{ fontSize: mono ? fontSize - 1 : fontSize }}
      data-testid="plain-body"
      data-mono={mono ? 'true' : undefined}
    >
      {out}
      {folded || (open && quotedLines > QUOTE_PREVIEW_LINES) ? (
        <button
          type="button"
          onClick={() => setOpen((v) => !v)}
          className="mt-1 whitespace-normal rounded-md border border-gray-200 px-2 py-0.5 font-sans text-xs text-gray-500 hover:bg-gray-50 hover:text-gray-800"
          aria-expanded={open}
        >
          {open ? '隐藏引用内容' : '显示引用内容'}
        </button>
      ) : null}
    </div>
  );
}

export function previewKind(a: Attachment): 'image' | 'pdf' | null {
  const base = (a.mime || '').split(';')[0].trim().toLowerCase();
  if (base.startsWith('image/') && base !== 'image/svg+xml') return 'image';
  if (base === 'application/pdf') return 'pdf';
  return null;
}

function AttachmentChip({ a, onPreview }: { a: Attachment; onPreview: () => void }) {
  const kind = previewKind(a);
  return (
    <li className="flex items-center gap-2 rounded-lg border border-gray-200 bg-gray-50 py-1.5 pl-3 pr-1.5 text-sm" data-testid="attachment">
      <Icon name={kind === 'image' ? 'image' : 'draft'} className="h-4 w-4 shrink-0 text-gray-400" />
      <span className="max-w-[14rem] truncate text-gray-800" title={a.filename}>
        {a.filename || '未命名附件'}
      </span>
      <span className="text-xs text-gray-400">{formatSize(a.size)}</span>
      {kind ? (
        <IconButton label={`预览 ${a.filename}`} onClick={onPreview}>
          <Icon name="eye" />
        </IconButton>
      ) : null}
      <a
        href={api.attachmentUrl(a.download_url, false)}
        download={a.filename || true}
        onClick={(e) => downloadWhenStale(e, a)}
        aria-label={`下载 ${a.filename}`}
        title="下载"
        className="rounded-md p-1.5 text-gray-500 hover:bg-gray-200 hover:text-gray-800"
      >
        <Icon name="download" />
      </a>
    </li>
  );
}

// Attachment addresses are signed for a few minutes (a tab or an <img> sends
// no header). A download clicked after that fetches a fresh address first.
function downloadWhenStale(e: MouseEvent<HTMLAnchorElement>, a: Attachment) {
  if (signedUrlFresh(a.download_url)) return;
  e.preventDefault();
  void api.attachmentLink(a.id).then((url) => {
    const link = document.createElement('a');
    link.href = url;
    link.download = a.filename || '';
    link.click();
  });
}

function PreviewDialog({ a, onClose }: { a: Attachment; onClose: () => void }) {
  const kind = previewKind(a);
  // The preview always starts from a fresh address.
  const [downloadUrl, setDownloadUrl] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    api.attachmentLink(a.id).then(
      (url) => live && setDownloadUrl(url),
      () => live && setDownloadUrl(a.download_url),
    );
    return () => {
      live = false;
    };
  }, [a]);
  if (!downloadUrl) return null;
  const src = api.attachmentUrl(downloadUrl, true);
  return (
    <Modal
      title={a.filename || '附件预览'}
      onClose={onClose}
      width="max-w-5xl"
      footer={
        <>
          <a href={src} target="_blank" rel="noopener noreferrer" className="inline-flex items-center gap-1 rounded-md px-3 py-1.5 text-sm text-gray-600 hover:bg-gray-100">
            <Icon name="external" /> 在新窗口打开
          </a>
          <a href={downloadUrl} download={a.filename || true} className="inline-flex items-center gap-1 rounded-md bg-indigo-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-indigo-700">
            <Icon name="download" /> 下载
          </a>
        </>
      }
    >
      {kind === 'image' ? (
        <img src={src} alt={a.filename} className="mx-auto max-h-[70vh] max-w-full object-contain" />
      ) : (
        <iframe src={src} title={a.filename} className="h-[70vh] w-full rounded border border-gray-200" />
      )}
    </Modal>
  );
}

function BodyFrame({
  html,
  font,
  remoteAllowed,
  onKey,
  foldHistory = false,
  minHeight = 240,
}: {
  html: string;
  font: 'small' | 'standard' | 'large';
  remoteAllowed: boolean;
  onKey: (e: KeyLike) => boolean;
  /** Hide the quoted history at the end of the body until "显示引用". */
  foldHistory?: boolean;
  minHeight?: number;
}) {
  const ref = useRef<HTMLIFrameElement>(null);
  const [height, setHeight] = useState(minHeight);
  const onKeyRef = useRef(onKey);
  onKeyRef.current = onKey;
  const observer = useRef<ResizeObserver | null>(null);
  // The quoted history's nodes in the frame's document, hidden while folded.
  // Only their display changes: the document is the one the service cleaned,
  // never parsed or written again here.
  const history = useRef<HTMLElement[]>([]);
  const [hasHistory, setHasHistory] = useState(false);
  const [historyOpen, setHistoryOpen] = useState(false);

  const onLoad = useCallback(() => {
    const doc = ref.current?.contentDocument;
    if (!doc) return;
    scrubLinks(doc);
    // Keys pressed while the body has focus still drive the mail view.
    doc.addEventListener('keydown', (e) => {
      if (onKeyRef.current(e)) e.preventDefault();
    });
    history.current = foldHistory && doc.body ? (quotedHistory(doc.body) as HTMLElement[]) : [];
    for (const el of history.current) el.style.setProperty('display', 'none', 'important');
    setHasHistory(history.current.length > 0);
    setHistoryOpen(false);
    // The frame is as tall as its content, so the pane scrolls as one page.
    // Capped: content sized in percentages of the frame could otherwise grow it forever.
    const measure = () => setHeight(Math.min(200_000, Math.max(minHeight, doc.body?.scrollHeight ?? 0)));
    measure();
    observer.current?.disconnect();
    observer.current = new ResizeObserver(measure);
    if (doc.body) observer.current.observe(doc.body);
  }, [foldHistory, minHeight]);
  useEffect(() => () => observer.current?.disconnect(), []);

  const toggleHistory = () => {
    const open = !historyOpen;
    for (const el of history.current) {
      if (open) el.style.removeProperty('display');
      else el.style.setProperty('display', 'none', 'important');
    }
    setHistoryOpen(open);
  };

  return (
    <>
      <iframe
        ref={ref}
        title="邮件正文"
        data-testid="message-body"
        sandbox="allow-same-origin allow-popups allow-popups-to-escape-sandbox"
        srcDoc={bodyDocument(html, { font, remoteAllowed })}
        onLoad={onLoad}
        className="block w-full border-0"
        style={{ height }}
      />
      {hasHistory ? <HistoryToggle open={historyOpen} onToggle={toggleHistory} /> : null}
    </>
  );
}
