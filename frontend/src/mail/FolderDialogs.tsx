// Creating, renaming and deleting folders. The server decides; its refusals
// (the guard texts for INBOX and system folders, names already taken) are shown
// in the dialog as they come.
import { useState } from 'react';
import { api, errorMessage, type Account, type Folder } from '../api';
import { Button, ConfirmDialog, Field, Modal, TextInput } from '../components/ui';
import { folderLabel } from '../lib/folders';

export type FolderDialog =
  | { kind: 'create'; account: Account; parent?: Folder }
  | { kind: 'rename'; account: Account; folder: Folder }
  | { kind: 'delete'; account: Account; folder: Folder };

export function FolderDialogView({
  dialog,
  onClose,
  onDone,
}: {
  dialog: FolderDialog;
  onClose: () => void;
  onDone: (accountId: number, message: string, renamed?: { from: string; to: string }, deleted?: string) => void;
}) {
  if (dialog.kind === 'delete') {
    const { account, folder } = dialog;
    return (
      <ConfirmDialog
        title="删除文件夹"
        danger
        confirmLabel="删除"
        message={
          <>
            确定删除文件夹「{folderLabel(folder)}」吗？服务器上的文件夹及其中的邮件会一并删除，无法恢复。
          </>
        }
        onClose={onClose}
        onConfirm={async () => {
          await api.deleteFolder(account.id, folder.name);
          onDone(account.id, `已删除文件夹「${folder.name}」`, undefined, folder.name);
        }}
      />
    );
  }
  return <NameDialog dialog={dialog} onClose={onClose} onDone={onDone} />;
}

function NameDialog({
  dialog,
  onClose,
  onDone,
}: {
  dialog: Exclude<FolderDialog, { kind: 'delete' }>;
  onClose: () => void;
  onDone: (accountId: number, message: string, renamed?: { from: string; to: string }) => void;
}) {
  const initial =
    dialog.kind === 'rename' ? dialog.folder.name : dialog.parent ? `${dialog.parent.name}${dialog.parent.delim || '/'}` : '';
  const [name, setName] = useState(initial);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      if (dialog.kind === 'create') {
        const r = await api.createFolder(dialog.account.id, name);
        onDone(dialog.account.id, `已创建文件夹「${r.name}」`);
      } else {
        const r = await api.renameFolder(dialog.account.id, dialog.folder.name, name);
        onDone(dialog.account.id, `已重命名为「${r.name}」`, { from: dialog.folder.name, to: r.name });
      }
      onClose();
    } catch (err) {
      setError(errorMessage(err));
      setBusy(false);
    }
  };
  return (
    <Modal
      title={dialog.kind === 'create' ? '新建文件夹' : '重命名文件夹'}
      onClose={onClose}
      width="max-w-md"
      footer={
        <>
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" busy={busy} disabled={!name.trim()} onClick={() => void submit()}>
            {dialog.kind === 'create' ? '创建' : '重命名'}
          </Button>
        </>
      }
    >
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (name.trim()) void submit();
        }}
      >
        <Field
          label={dialog.kind === 'create' ? '文件夹名称' : '新名称'}
          error={error}
          hint={`账号：${dialog.account.email}。用 / 分隔可建立子文件夹，如 项目/2025`}
        >
          {(id, d) => <TextInput id={id} aria-describedby={d} value={name} invalid={!!error} onChange={(e) => setName(e.target.value)} />}
        </Field>
      </form>
    </Modal>
  );
}
