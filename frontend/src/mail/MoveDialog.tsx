// Picks the folder to move messages to (within their account). Typing
// filters the folders by their shown name or their server name; Enter moves
// to the chosen folder, else to the first one left.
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
  const [filter, setFilter] = useState('');
  const flat: { node: FolderNode; depth: number }[] = [];
  const walk = (nodes: FolderNode[], depth: number) => {
    for (const n of nodes) {
      flat.push({ node: n, depth });
      walk(n.children, depth + 1);
    }
  };
  walk(buildFolderTree(folders), 0);
  const needle = filter.trim().toLowerCase();
  // While filtering, matching folders are listed flat with their full name.
  const shown = needle
    ? flat.filter(({ node }) => node.folder && (node.label.toLowerCase().includes(needle) || node.name.toLowerCase().includes(needle)))
    : flat;
  const pickable = shown.filter(({ node }) => node.folder && node.name !== current);
  const target = choice && pickable.some(({ node }) => node.name === choice) ? choice : needle ? (pickable[0]?.node.name ?? null) : null;
  return (
    <Modal
      title={count > 1 ? `移动 ${count} 封邮件到…` : '移动到…'}
      onClose={onClose}
      width="max-w-sm"
      footer={
        <>
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" disabled={!target} onClick={() => target && onMove(target)}>
            移动
          </Button>
        </>
      }
    >
      <input
        type="search"
        aria-label="查找文件夹"
        placeholder="输入文件夹名称查找"
        value={filter}
        onChange={(e) => setFilter(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && target) {
            e.preventDefault();
            onMove(target);
          }
        }}
        className="mb-2 w-full rounded-md border border-gray-300 px-3 py-1.5 text-sm placeholder:text-gray-400 focus:border-indigo-500 focus:outline-none focus:ring-1 focus:ring-indigo-500"
      />
      {shown.length === 0 ? <p className="py-4 text-center text-sm text-gray-400">没有匹配的文件夹</p> : null}
      <ul role="listbox" aria-label="目标文件夹" className="-mx-2">
        {shown.map(({ node, depth }) => {
          const disabled = !node.folder || node.name === current;
          return (
            <li key={node.name}>
              <button
                type="button"
                role="option"
                aria-selected={target === node.name}
                disabled={disabled}
                onClick={() => setChoice(node.name)}
                onDoubleClick={() => !disabled && onMove(node.name)}
                className={`flex w-full items-center gap-2 rounded-md py-1.5 pr-2 text-left text-sm disabled:text-gray-300 ${
                  target === node.name ? 'bg-indigo-100 text-indigo-800' : 'text-gray-700 hover:bg-gray-100'
                }`}
                style={{ paddingLeft: 8 + (needle ? 0 : depth) * 16 }}
              >
                <Icon name={KIND_ICON[node.kind]} className="h-4 w-4 text-gray-400" />
                {node.label}
                {needle && node.label !== node.name ? <span className="ml-auto truncate text-xs text-gray-400">{node.name}</span> : null}
              </button>
            </li>
          );
        })}
      </ul>
    </Modal>
  );
}
