// Asks once what to do with mail that an earlier version archived only on this
// computer: move it into the server's archive folder, or leave it as it is.
import { useAttempt } from '../hooks/useAttempt';
import { useEffect, useState } from 'react';
import { api, type ArchivedPending } from '../api';
import { Banner, Button, useToast } from '../components/ui';

export function ArchiveBanner({ onJob }: { onJob: (jobId: number, count: number) => void }) {
  const [pending, setPending] = useState<ArchivedPending | null>(null);
  const [busy, setBusy] = useState(false);
  const toast = useToast();
  const { fail } = useAttempt();

  useEffect(() => {
    api.archivedPending().then(setPending, () => setPending(null));
  }, []);

  if (!pending || pending.done) return null;
  const decide = async (migrate: boolean) => {
    setBusy(true);
    try {
      if (migrate) {
        const r = await api.archivedMigrate();
        if (r.job_id !== null) onJob(r.job_id, r.migrating);
        else toast('没有需要迁移的邮件');
      } else {
        await api.archivedDismiss();
      }
      setPending({ ...pending, done: true });
    } catch (err) {
      fail(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Banner
      tone="warn"
      testId="archive-banner"
      actions={
        <>
          <Button variant="primary" busy={busy} onClick={() => void decide(true)}>
            移到服务器归档
          </Button>
          <Button variant="ghost" disabled={busy} onClick={() => void decide(false)}>
            保持现状
          </Button>
        </>
      }
    >
      {pending.count > 0
        ? `有 ${pending.count} 封邮件由旧版本仅在本机归档。现在归档会移到邮箱服务器的归档文件夹，是否把这些邮件也移过去？`
        : '归档现在会移到邮箱服务器的归档文件夹。请确认旧版本本机归档的邮件如何处理。'}
    </Banner>
  );
}
