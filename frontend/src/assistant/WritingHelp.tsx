// Writing help inside the compose editor: rewrite the selected text (or the
// whole body) in another tone, length or language, or have a passage written
// from an instruction and put in at the cursor. The result is shown first and
// only goes into the message when the user takes it; the HTML comes from the
// service already cleaned as outgoing mail, and the editor keeps only what
// its schema knows.
import { useState, type RefObject } from 'react';
import { agentApi, type WriteOp } from '../api/agent';
import { errorMessage } from '../api/client';
import { Icon } from '../components/Icon';
import { Button, inputCls, Modal } from '../components/ui';
import type { EditorHandle } from '../compose/RichEditor';
import { Markdown } from './Markdown';

const OPS: { op: WriteOp; label: string }[] = [
  { op: 'polish', label: '润色' },
  { op: 'formal', label: '更正式' },
  { op: 'casual', label: '更轻松' },
  { op: 'shorten', label: '精简' },
  { op: 'expand', label: '扩写' },
  { op: 'translate_zh', label: '译成中文' },
  { op: 'translate_en', label: '译成英文' },
  { op: 'custom', label: '按要求改写' },
  { op: 'compose', label: '帮我写' },
];

/** Plain text as editor paragraphs, escaped. */
export function textToHtml(text: string): string {
  const esc = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  return text
    .split(/\n{2,}/)
    .map((p) => `<p>${esc(p).replace(/\n/g, '<br>')}</p>`)
    .join('');
}

type Target = { from: number; to: number; text: string; whole: boolean };

export function WritingHelpButton({ handle }: { handle: RefObject<EditorHandle | null> }) {
  const [target, setTarget] = useState<Target | null>(null);
  return (
    <>
      <button
        type="button"
        title="AI 写作：改写选中的文字或全文，或按要求撰写"
        aria-label="AI 写作"
        onMouseDown={(e) => e.preventDefault()}
        onClick={() => {
          const sel = handle.current?.selection();
          if (!sel) return;
          setTarget(sel.text.trim() ? { from: sel.from, to: sel.to, text: sel.text, whole: false } : { from: sel.from, to: sel.to, text: sel.all, whole: true });
        }}
        className="ml-auto flex items-center gap-1 rounded px-1.5 py-0.5 text-sm text-indigo-700 hover:bg-indigo-50"
      >
        <Icon name="sparkles" className="h-3.5 w-3.5" /> AI 写作
      </button>
      {target ? <WritingHelpDialog target={target} handle={handle} onClose={() => setTarget(null)} /> : null}
    </>
  );
}

function WritingHelpDialog({ target, handle, onClose }: { target: Target; handle: RefObject<EditorHandle | null>; onClose: () => void }) {
  const empty = !target.text.trim();
  const [op, setOp] = useState<WriteOp>(empty ? 'compose' : 'polish');
  const [instruction, setInstruction] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<{ text: string; html?: string } | null>(null);
  const needsInstruction = op === 'compose' || op === 'custom';
  const composing = op === 'compose';

  const run = async () => {
    if (op === 'compose' && !instruction.trim()) {
      setError('请写下要 AI 撰写的内容要求');
      return;
    }
    setBusy(true);
    setError(null);
    setResult(null);
    try {
      setResult(await agentApi.writeHelp({ text: target.text, op, instruction: instruction.trim() || undefined, want_html: true }));
    } catch (err) {
      setError(errorMessage(err));
    } finally {
      setBusy(false);
    }
  };

  const apply = () => {
    const h = handle.current;
    if (!h || !result) return;
    const html = result.html?.trim() ? result.html : textToHtml(result.text);
    if (composing) h.replaceRange({ from: target.to, to: target.to }, html);
    else if (target.whole) h.setHtml(html);
    else h.replaceRange(target, html);
    onClose();
  };

  return (
    <Modal
      title="AI 写作"
      onClose={onClose}
      width="max-w-2xl"
      footer={
        <>
          <Button onClick={onClose}>取消</Button>
          {result ? (
            <>
              <Button onClick={() => void run()} busy={busy}>
                重新生成
              </Button>
              <Button variant="primary" onClick={apply} data-autofocus>
                {composing ? '插入到光标处' : target.whole ? '替换全文' : '替换选中的文字'}
              </Button>
            </>
          ) : (
            <Button variant="primary" onClick={() => void run()} busy={busy} disabled={empty && !composing}>
              生成
            </Button>
          )}
        </>
      }
    >
      <div className="space-y-3 text-sm">
        <div role="radiogroup" aria-label="写作方式" className="flex flex-wrap gap-1.5">
          {OPS.map((o) => (
            <button
              key={o.op}
              type="button"
              role="radio"
              aria-checked={op === o.op}
              disabled={busy || (empty && o.op !== 'compose')}
              onClick={() => {
                setOp(o.op);
                setResult(null);
              }}
              className={`rounded-full border px-3 py-1 text-xs disabled:opacity-40 ${op === o.op ? 'border-indigo-500 bg-indigo-50 text-indigo-800' : 'border-gray-300 text-gray-700 hover:bg-gray-50'}`}
            >
              {o.label}
            </button>
          ))}
        </div>
        <p className="text-xs text-gray-500">
          {composing
            ? `按你的要求撰写，结果插入到光标处${empty ? '' : '；正文会作为背景参考'}。`
            : empty
              ? '正文还是空的：可以让 AI 按要求撰写。'
              : target.whole
                ? `将改写全文（${target.text.length} 字）；只改写一部分请先选中文字。`
                : `将改写选中的 ${target.text.length} 字。`}
        </p>
        {needsInstruction ? (
          <textarea
            value={instruction}
            onChange={(e) => setInstruction(e.target.value)}
            rows={3}
            aria-label="写作要求"
            placeholder={composing ? '例如：写一封邮件，邀请团队周五下午开复盘会' : '例如：语气更坚定，保留所有日期'}
            className={`${inputCls} w-full`}
          />
        ) : null}
        {error ? (
          <p role="alert" className="rounded-md bg-red-50 px-3 py-2 text-red-700">
            {error}
          </p>
        ) : null}
        {result ? (
          <div className="max-h-80 overflow-y-auto rounded-md border border-gray-200 bg-gray-50 p-3" data-testid="writing-result">
            <Markdown text={result.text} />
          </div>
        ) : null}
      </div>
    </Modal>
  );
}
