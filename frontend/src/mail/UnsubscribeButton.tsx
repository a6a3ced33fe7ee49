// 退订 on a message from a mailing list. Nothing is requested before the
// click; a request or mail sent for the user is confirmed first, and a web
// page is only opened, in a new tab without an opener, when it is on https.
import { useState } from 'react';
import { api, type EmailDetail } from '../api';
import { Button, ConfirmDialog, useToast } from '../components/ui';
import { useAttempt } from '../hooks/useAttempt';
import { needsConfirmation, unsubscribeMethod, unsubscribePage } from '../lib/unsubscribe';

export function UnsubscribeButton({ message }: { message: Pick<EmailDetail, 'id' | 'unsubscribe'> }) {
  const toast = useToast();
  const { run } = useAttempt();
  const [asking, setAsking] = useState(false);
  const [done, setDone] = useState(false);
  const method = unsubscribeMethod(message.unsubscribe?.methods);
  if (!method) return null;

  const openPage = async () => {
    const answer = await run(() => api.unsubscribe(message.id, 'open_url'), { prefix: '退订失败：' });
    if (!answer) return;
    const url = answer.method === 'open_url' ? unsubscribePage(answer.url) : null;
    if (!url) {
      toast('退订页面的地址不安全，未打开', 'error');
      return;
    }
    const a = document.createElement('a');
    a.href = url;
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    a.click();
  };
  // Thrown errors stay in the confirmation, with its retry.
  const confirm = async () => {
    const answer = await api.unsubscribe(message.id, method);
    setDone(true);
    toast(answer.method === 'mailto' ? '已发送退订邮件' : '已退订', 'success');
  };

  return (
    <>
      <Button
        variant="ghost"
        className="px-1.5 py-0.5 text-xs"
        disabled={done}
        data-print-hide
        onClick={() => (needsConfirmation(method) ? setAsking(true) : void openPage())}
        data-testid="unsubscribe"
      >
        {done ? (method === 'mailto' ? '已发送退订邮件' : '已退订') : '退订'}
      </Button>
      {asking ? (
        <ConfirmDialog
          title="退订此邮件列表？"
          message={method === 'mailto' ? '将以你的账号向邮件列表发送一封退订邮件。' : '将通知邮件列表停止向你发送邮件。'}
          confirmLabel="退订"
          onConfirm={confirm}
          onClose={() => setAsking(false)}
        />
      ) : null}
    </>
  );
}
