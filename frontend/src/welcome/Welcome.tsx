// First run: no account yet. One card that adds the first account.
import { Icon } from '../components/Icon';
import { useToast } from '../components/ui';
import { useApp } from '../state';
import { AccountSetup } from './AccountSetup';

export function Welcome({ onOpenSettings }: { onOpenSettings: () => void }) {
  const { refreshAccounts } = useApp();
  const toast = useToast();
  return (
    <div className="flex h-full overflow-y-auto bg-gradient-to-br from-indigo-50 via-white to-sky-50">
      <div className="m-auto w-full max-w-md px-4 py-10">
        <div className="mb-6 text-center">
          <div className="mx-auto mb-4 flex h-14 w-14 items-center justify-center rounded-2xl bg-indigo-600 text-white shadow-lg">
            <Icon name="mail" className="h-7 w-7" />
          </div>
          <h1 className="text-2xl font-semibold text-gray-900">欢迎使用 Velmo</h1>
          <p className="mt-2 text-sm text-gray-500">本地运行的邮件客户端。输入邮箱地址，Velmo 会自动找到服务器设置。</p>
        </div>
        <div className="rounded-2xl bg-white p-6 shadow-xl ring-1 ring-gray-900/5">
          <h2 className="mb-4 text-base font-semibold text-gray-900">添加第一个邮箱账号</h2>
          <AccountSetup
            autoFocus
            onAdded={(a, smtpWarning) => {
              if (smtpWarning) toast(smtpWarning, 'error');
              else toast(`已添加 ${a.email}，正在同步邮件…`, 'success');
              void refreshAccounts();
            }}
          />
        </div>
        <p className="mt-6 text-center text-xs text-gray-400">
          邮件与密码只保存在这台电脑上。
          <button type="button" className="ml-1 text-indigo-600 hover:underline" onClick={onOpenSettings}>
            打开设置
          </button>
        </p>
      </div>
    </div>
  );
}
