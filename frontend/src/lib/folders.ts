// The folder tree of an account, built from the flat list the service keeps.
import type { Folder, SpecialUse } from '../api/types';

export type FolderKind = 'inbox' | 'archive' | SpecialUse | 'plain';

export interface FolderNode {
  /** Full IMAP name; for a parent that is not itself a folder, the path so far. */
  name: string;
  label: string;
  kind: FolderKind;
  folder: Folder | null;
  children: FolderNode[];
}

// Shown in this order above the user's own folders.
const ORDER: FolderKind[] = ['inbox', 'drafts', 'sent', 'archive', 'flagged', 'junk', 'trash', 'all'];

// Special folders are named after what the service reports for them (the
// server's special-use attribute, the account's archive folder), whatever the
// server calls them; every other folder keeps its own name. A folder merely
// named like a special one ("Archive" beside the account's real archive
// folder) is an ordinary folder and must not look like the special one.
const KIND_LABEL: Partial<Record<FolderKind, string>> = {
  inbox: '收件箱',
  sent: '已发送',
  drafts: '草稿箱',
  junk: '垃圾邮件',
  trash: '已删除',
  archive: '归档',
  all: '全部邮件',
  flagged: '已加星标',
};

export function folderKind(f: Folder): FolderKind {
  if (f.name.toUpperCase() === 'INBOX') return 'inbox';
  if (f.is_archive) return 'archive';
  return f.special_use ?? 'plain';
}

/** The name shown for a folder: its special role, else the last part of its name. */
export function folderLabel(f: Pick<Folder, 'name' | 'delim' | 'special_use' | 'is_archive'>): string {
  const special = KIND_LABEL[folderKind(f as Folder)];
  if (special) return special;
  const parts = f.delim ? f.name.split(f.delim) : [f.name];
  return parts[parts.length - 1] || f.name;
}

function rank(n: FolderNode): number {
  const i = ORDER.indexOf(n.kind);
  return i < 0 ? ORDER.length : i;
}

function sortNodes(nodes: FolderNode[]): void {
  nodes.sort((a, b) => rank(a) - rank(b) || a.label.localeCompare(b.label, 'zh-CN'));
  for (const n of nodes) sortNodes(n.children);
}

export function buildFolderTree(folders: Folder[]): FolderNode[] {
  const roots: FolderNode[] = [];
  const byPath = new Map<string, FolderNode>();
  const sorted = [...folders].sort((a, b) => a.name.length - b.name.length);
  for (const f of sorted) {
    const delim = f.delim || '/';
    const parts = f.name.split(delim);
    let siblings = roots;
    for (let i = 0; i < parts.length; i++) {
      const path = parts.slice(0, i + 1).join(delim);
      let node = byPath.get(path);
      const isLeaf = i === parts.length - 1;
      if (!node) {
        node = { name: path, label: parts[i] || path, kind: 'plain', folder: null, children: [] };
        byPath.set(path, node);
        siblings.push(node);
      }
      if (isLeaf) {
        node.folder = f;
        node.kind = folderKind(f);
        node.label = folderLabel(f);
      }
      siblings = node.children;
    }
  }
  sortNodes(roots);
  return roots;
}

export function archiveFolderOf(folders: Folder[] | undefined): string {
  return folders?.find((f) => f.is_archive)?.name ?? 'Archived';
}

/** The reason the service would give for refusing to rename or delete, or null. */
export function folderGuard(f: Folder): string | null {
  if (f.name.toUpperCase() === 'INBOX') return '收件箱不可改名或删除';
  if (f.special_use && f.special_use !== 'flagged') return '系统文件夹不可改名或删除';
  return null;
}

/** The name shown for a folder known by its IMAP name: its role when the server marks one. */
/** Whether a folder holds mail the user sent or is writing (the server's sent and drafts folders). */
export function isOutgoingFolder(folders: Folder[] | undefined, name: string): boolean {
  const kind = folders?.find((x) => x.name === name)?.special_use;
  return kind === 'sent' || kind === 'drafts';
}

export function folderLabelByName(folders: Folder[] | undefined, name: string): string {
  const f = folders?.find((x) => x.name === name);
  return f ? folderLabel(f) : folderLabel({ name, delim: '/', special_use: null, is_archive: false });
}
