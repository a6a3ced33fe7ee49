// The command palette's entries and how typing narrows them. Actions and
// folders are known here and matched as the user types; contacts and
// messages come from the service (the palette asks for them) and are shown
// as answered.

export type EntryGroup = '操作' | '文件夹' | '联系人' | '邮件';

export interface PaletteEntry {
  id: string;
  group: EntryGroup;
  label: string;
  /** A second line: the key, the account, the sender. */
  hint?: string;
  /** More words that find the entry (pinyin-free synonyms, the folder's full name). */
  keywords?: string;
  run: () => void;
}

/** Entries per group shown at most. */
export const GROUP_LIMIT = 6;

/**
 * The local entries that match every word typed (in any order, ignoring
 * case), in their order, a few per group; with nothing typed, the actions.
 */
export function matchEntries(query: string, entries: PaletteEntry[]): PaletteEntry[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  const hits = words.length
    ? entries.filter((e) => {
        const text = `${e.label} ${e.hint ?? ''} ${e.keywords ?? ''}`.toLowerCase();
        return words.every((w) => text.includes(w));
      })
    : entries.filter((e) => e.group === '操作');
  const counts = new Map<EntryGroup, number>();
  return hits.filter((e) => {
    const n = counts.get(e.group) ?? 0;
    counts.set(e.group, n + 1);
    return n < GROUP_LIMIT;
  });
}
