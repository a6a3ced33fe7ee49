// Picks the folder to move messages to (within their account).
import { useState } from 'react';
import type { Folder } from '../api';
import { Icon } from '../components/Icon';
import { Button, Modal } from '../components/ui';
import { KIND_ICON } from './Sidebar';
import { buildFolderTree, type FolderNode } from '../lib/folders';

export function MoveDialog({
  folders,
  current,
  count,
  onMove,
  onClose,
}: {
  folders: Folder[];
  current: string | null;
  count: number;
  onMove: (folder: string) => void;
  onClose: () => void;
}) {
  const [choice, setChoice] = useState<string | null>(null);
  const flat: { node: FolderNode; depth: number }[] = [];
  const walk = (nodes: FolderNode[], depth: number) => {
    for (const n of nodes) {
      flat.push({ node: n, depth });
      walk(n.children, depth + 1);
    }
  };
  walk(buildFolderTree(folders), 0);
  return (
    <Modal
      title={count > 1 ? `移动 ${count} 封邮件到…` : '移动到…'}
      onClose={onClose}
      width="max-w-sm"
      footer={
        <>
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" disabled={!choice} onClick={() => choice && onMove(choice)}>
            移动
          </Button>
        </>
      }
    >
      <ul role="listbox" aria-label="目标文件夹" className="-mx-2">
        {flat.map(({ node, depth }) => {
          const disabled = !node.folder || node.name === current;
          return (
            <li key={node.name}>
              <button
                type="button"
                role="option"
                aria-selected={choice === node.name}
                disabled={disabled}
                onClick={() => setChoice(node.name)}
                onDoubleClick={() => !disabled && onMove(node.name)}
                className={`flex w-full items-center gap-2 rounded-md py-1.5 pr-2 text-left text-sm disabled:text-gray-300 ${
                  choice === node.name ? 'bg-indigo-100 text-indigo-800' : 'text-gray-700 hover:bg-gray-100'
                }`}
                style={{ paddingLeft: 8 + depth * 16 }}
              >
                <Icon name={KIND_ICON[node.kind]} className="h-4 w-4 text-gray-400" />
                {node.label}
              </button>
            </li>
          );
        })}
      </ul>
    </Modal>
  );
}
