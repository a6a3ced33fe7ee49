import { describe, expect, it } from 'vitest';
import type { Folder } from '../api/types';
import { buildFolderTree, folderGuard, isOutgoingFolder } from './folders';

const f = (name: string, extra: Partial<Folder> = {}): Folder => ({
  name,
  delim: '/',
  special_use: null,
  subscribed: true,
  is_system: false,
  is_archive: false,
  unread: 0,
  ...extra,
});

describe('buildFolderTree', () => {
  it('nests by delimiter, orders special folders first and labels them', () => {
    const tree = buildFolderTree([
      f('Zeta'),
      f('Projects/2025'),
      f('Trash', { special_use: 'trash', is_system: true }),
      f('Archived', { is_archive: true }),
      f('INBOX', { is_system: true }),
      f('Projects'),
      f('Clients.Acme', { delim: '.' }),
      f('Sent Messages', { special_use: 'sent', is_system: true }),
    ]);
    expect(tree.map((n) => n.label)).toEqual(['收件箱', '已发送', '归档', '已删除', 'Clients', 'Projects', 'Zeta']);
    const projects = tree.find((n) => n.name === 'Projects')!;
    expect(projects.folder?.name).toBe('Projects');
    expect(projects.children.map((c) => c.name)).toEqual(['Projects/2025']);
    // A parent that is not itself a folder cannot be opened.
    const clients = tree.find((n) => n.name === 'Clients')!;
    expect(clients.folder).toBeNull();
    expect(clients.children[0].label).toBe('Acme');
  });
});

describe('folder labels and icons', () => {
  it.each([
    ['a special folder under a foreign name', f('Gesendet', { special_use: 'sent' }), 'sent', '已发送'],
    ['the account archive folder', f('Mail/Kept', { is_archive: true }), 'archive', '归档'],
    ['a folder only named like the archive', f('Archive'), 'plain', 'Archive'],
    ['a folder only named like the trash', f('Trash'), 'plain', 'Trash'],
    ['inbox in any case', f('Inbox'), 'inbox', '收件箱'],
    ['a plain nested folder', f('Projects/2025'), 'plain', '2025'],
  ])('%s', (_n, folder, kind, label) => {
    const node = buildFolderTree([folder]).flatMap((n) => [n, ...n.children]).find((n) => n.folder === folder)!;
    expect(node.kind).toBe(kind);
    expect(node.label).toBe(label);
  });
});

describe('folderGuard', () => {
  it.each([
    ['inbox, any case', f('Inbox'), '收件箱不可改名或删除'],
    ['trash', f('Trash', { special_use: 'trash' }), '系统文件夹不可改名或删除'],
    ['flagged may be renamed', f('Starred', { special_use: 'flagged' }), null],
    ['the archive folder may be renamed', f('Archived', { is_archive: true }), null],
    ['a plain folder', f('Projects'), null],
  ])('%s', (_n, folder, want) => {
    expect(folderGuard(folder)).toBe(want);
  });
});

describe('isOutgoingFolder', () => {
  // The role comes from the server's special-use flag, not from the folder's name.
  const folders = [f('Gesendet', { special_use: 'sent' }), f('Entwürfe', { special_use: 'drafts' }), f('Sent'), f('Junk', { special_use: 'junk' })];
  it.each([
    ['Gesendet', true],
    ['Entwürfe', true],
    ['Sent', false],
    ['Junk', false],
    ['INBOX', false],
  ])('%s', (name, outgoing) => {
    expect(isOutgoingFolder(folders, name)).toBe(outgoing);
  });
});
