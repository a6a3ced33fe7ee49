// Where the key that seals stored passwords lives, said plainly, and the
// passphrase that keeps it out of every file: without a keyring the key file
// lies beside the secrets, so a copy of the data directory opens them.
import { useEffect, useState } from 'react';
import { api, type StoreKeyState } from '../api';
import { Button, TextInput } from '../components/ui';
import { useAttempt } from '../hooks/useAttempt';
import { SettingGroup, SettingRow } from './SettingsPage';

function describe(state: StoreKeyState): string {
  switch (state.place) {
    case 'keyring':
      return '密钥保存在系统钥匙串中，数据目录的副本无法解开已保存的密码。';
    case 'key_file':
      return `密钥保存在 ${state.key_file}，与密码文件同在数据目录中：其他用户无法读取，但拿到整个数据目录副本（如备份）的人可以解开已保存的密码。设置密码短语可避免这一点。`;
    case 'passphrase':
      return state.locked
        ? '密钥由密码短语保护，本次启动后尚未解锁：收发邮件前请输入密码短语。'
        : '密钥由密码短语保护，不保存在任何文件中；每次启动 Velmo 后需输入一次。';
    default:
      return '尚未保存任何密码。';
  }
}

export function StoreKeySettings() {
  const { fail } = useAttempt();
  const [state, setState] = useState<StoreKeyState | null>(null);
  const [passphrase, setPassphrase] = useState('');
  const [error, setError] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    api.storeKey().then((s) => live && setState(s), (err) => live && fail(err));
    return () => {
      live = false;
    };
  }, [fail]);

  const act = async (call: () => Promise<StoreKeyState>) => {
    setBusy(true);
    setError(undefined);
    try {
      setState(await call());
      setPassphrase('');
    } catch (err) {
      fail(err, { fields: (mine) => setError(Object.values(mine)[0]), message: setError });
    } finally {
      setBusy(false);
    }
  };

  if (!state) return null;
  const locked = state.place === 'passphrase' && state.locked;
  const input = (label: string) => (
    <TextInput
      type="password"
      aria-label={label}
      autoComplete="new-password"
      className="w-48"
      value={passphrase}
      invalid={!!error}
      onChange={(e) => setPassphrase(e.target.value)}
    />
  );
  return (
    <SettingGroup title="密码的保存">
      <SettingRow title="密钥位置" description={describe(state)} error={error}>
        <div className="flex flex-wrap items-center gap-2" data-testid="store-key">
          {locked ? (
            <>
              {input('密码短语')}
              <Button variant="primary" busy={busy} disabled={!passphrase} onClick={() => void act(() => api.unlockStore(passphrase))}>
                解锁
              </Button>
            </>
          ) : state.place === 'passphrase' ? (
            <Button busy={busy} onClick={() => void act(() => api.clearStorePassphrase())}>
              取消密码短语
            </Button>
          ) : (
            <>
              {input('新的密码短语（至少 8 个字符）')}
              <Button busy={busy} disabled={passphrase.length < 8} onClick={() => void act(() => api.setStorePassphrase(passphrase))}>
                设置密码短语
              </Button>
            </>
          )}
        </div>
      </SettingRow>
    </SettingGroup>
  );
}
