// 打印, 查看原文 and 下载 .eml for a message. The source is shown as text in a
// dialog (React escapes it: mail markup there is never markup of this page);
// the .eml is fetched through the service's one transport and saved under
// the subject's name.
import { useEffect, useState } from 'react';
import { api, errorMessage, isAbort } from '../api';
import { Icon, Spinner } from '../components/Icon';
import { IconButton, Modal } from '../components/ui';
import { useAttempt } from '../hooks/useAttempt';
import { emlFileName } from '../lib/fileName';

/** Prints the open message or conversation (the print stylesheet leaves out everything else). */
export function PrintButton({ size = 'h-[18px] w-[18px]' }: { size?: string }) {
  return (
    <IconButton label="打印" onClick={() => window.print()}>
      <Icon name="printer" className={size} />
    </IconButton>
  );
}

export function MessageFileTools({ id, subject, size = 'h-[18px] w-[18px]' }: { id: number; subject: string; size?: string }) {
  const [source, setSource] = useState(false);
  const { run } = useAttempt();
  const download = async () => {
    const blob = await run(() => api.emailRaw(id), { prefix: '下载失败：' });
    if (!blob) return;
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = emlFileName(subject);
    document.body.appendChild(a);
    a.click();
    a.remove();
    // The click has handed the file over; the address is not needed after.
    setTimeout(() => URL.revokeObjectURL(url), 10_000);
  };
  return (
    <>
      <IconButton label="查看原文" onClick={() => setSource(true)}>
        <Icon name="code" className={size} />
      </IconButton>
      <IconButton label="下载 .eml" onClick={() => void download()}>
        <Icon name="download" className={size} />
      </IconButton>
      {source ? <SourceDialog id={id} onClose={() => setSource(false)} /> : null}
    </>
  );
}

function SourceDialog({ id, onClose }: { id: number; onClose: () => void }) {
  const [answer, setAnswer] = useState<{ source: string; truncated: boolean } | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    const ctl = new AbortController();
    api.emailSource(id, ctl.signal).then(setAnswer, (err) => {
      if (!isAbort(err)) setError(errorMessage(err));
    });
    return () => ctl.abort();
  }, [id]);
  return (
    <Modal title="邮件原文" onClose={onClose} width="max-w-4xl">
      {error ? (
        <p role="alert" className="text-sm text-red-600">
          {error}
        </p>
      ) : !answer ? (
        <p className="flex items-center gap-2 text-sm text-gray-500" role="status">
          <Spinner className="h-4 w-4" /> 正在读取原文…
        </p>
      ) : (
        <>
          {answer.truncated ? <p className="mb-2 rounded-md bg-amber-50 px-3 py-2 text-xs text-amber-800">原文过长，只显示开头部分；完整内容请下载 .eml。</p> : null}
          <pre className="scroll-thin max-h-[65vh] overflow-auto whitespace-pre-wrap break-all rounded-md bg-gray-50 p-3 font-mono text-xs text-gray-800" data-testid="message-source">
            {answer.source}
          </pre>
        </>
      )}
    </Modal>
  );
}
