// Offers a reload when the service serves a different build of the front end
// than the one running in this page (it was rebuilt or updated meanwhile).
import { useEffect, useState } from 'react';
import { api } from '../api';
import { Banner, Button } from './ui';

const CHECK_MS = 60_000;

export function needsReload(served: string | null | undefined, running: string): boolean {
  return !!served && served !== running;
}

export function ReloadOffer() {
  const [offer, setOffer] = useState(false);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const [served, setServed] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    const check = () =>
      api
        .meta()
        .then((m) => {
          if (!alive) return;
          setServed(m.frontend_build);
          setOffer(needsReload(m.frontend_build, __VELMO_BUILD_ID__));
        })
        .catch(() => {});
    void check();
    const t = setInterval(check, CHECK_MS);
    const onFocus = () => void check();
    window.addEventListener('focus', onFocus);
    return () => {
      alive = false;
      clearInterval(t);
      window.removeEventListener('focus', onFocus);
    };
  }, []);

  if (!offer || dismissed === served) return null;
  return (
    <Banner
      tone="info"
      testId="reload-offer"
      actions={
        <>
          <Button variant="primary" onClick={() => window.location.reload()}>
            立即刷新
          </Button>
          <Button variant="ghost" onClick={() => setDismissed(served)}>
            稍后
          </Button>
        </>
      }
    >
      Velmo 界面已更新，刷新页面即可使用新版本。
    </Banner>
  );
}
