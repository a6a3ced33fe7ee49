// Settings → 关于: rotating the access token, for when the user fears it was
// seen (a copied data directory, a script that logged it).
import { useState } from 'react';
import { accessApi } from '../api/access';
import { errorMessage } from '../api/client';
import { Button, ConfirmDialog, useToast } from '../components/ui';

export function AccessTokenSection() {
  const toast = useToast();
  const [confirm, setConfirm] = useState(false);
  return (
    <section className="rounded-xl border border-gray-200 px-4 py-3" data-testid="access-token-section">
      <div className="flex items-center gap-4">
        <div className="flex-1">
          <div className="text-sm font-medium text-gray-900">访问令牌</div>
          <div className="text-xs text-gray-500">
            本机脚本凭数据目录中的 access-token 文件访问 Velmo，令牌在每次启动时自动更换。若担心令牌泄露，可立即更换：其他标签页和脚本需重新打开或重新读取文件。
          </div>
        </div>
        <Button onClick={() => setConfirm(true)} data-testid="rotate-token">
          更换令牌
        </Button>
      </div>
      {confirm ? (
        <ConfirmDialog
          title="更换访问令牌"
          confirmLabel="更换"
          message="更换后，其他已打开的 Velmo 标签页需从 velmo 命令或桌面图标重新打开，脚本需重新读取 access-token 文件。当前页面不受影响。"
          onClose={() => setConfirm(false)}
          onConfirm={async () => {
            try {
              await accessApi.rotate();
              toast('已更换访问令牌', 'success');
            } catch (err) {
              toast(errorMessage(err), 'error');
            }
          }}
        />
      ) : null}
    </section>
  );
}
