// The dialogs of the draft pane: the precheck before a send, the schedule,
// the preview of the HTML as it will be sent, and Markdown to insert.
import { useEffect, useState } from 'react';
import { api, errorMessage, type PrecheckAnswer } from '../api';
import { Spinner } from '../components/Icon';
import { Button, Modal } from '../components/ui';
import { attempt } from '../lib/attempt';
import { defaultScheduleTime, localInputValue, scheduleValue } from '../lib/composeRules';

export function PrecheckDialog({ answer, busy, onBack, onSend }: { answer: PrecheckAnswer; busy: boolean; onBack: () => void; onSend: () => void }) {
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

export function ScheduleDialog({ current, onSchedule, onClose }: { current: string | null; onSchedule: (sendAt: string) => Promise<string | null>; onClose: () => void }) {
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

export function PreviewDialog({ html, subject, onClose }: { html: string; subject: string; onClose: () => void }) {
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

export function MarkdownDialog({ onInsert, onClose }: { onInsert: (html: string) => void; onClose: () => void }) {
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
