// Preferences of this browser's view that the service does not keep: how
// dense the message list is, whether it shows conversations or single
// messages, how plain-text mail is set and what opens after an archive. Kept in
// localStorage; a storage that refuses (private mode, quota) leaves the
// defaults in place for this page.
import { useCallback, useSyncExternalStore } from 'react';
import type { AfterRemoval } from './advance';

export interface Prefs {
  listDensity: 'comfortable' | 'compact';
  /** Plain-text mail that looks like code or a patch is set in a monospace face. */
  monoForCode: boolean;
  /** One row per conversation (按会话), else one per message. */
  conversations: boolean;
  /** 处理后: what opens once the open message is archived, deleted or moved. */
  afterRemoval: AfterRemoval;
}

const DEFAULTS: Prefs = { listDensity: 'comfortable', monoForCode: true, conversations: true, afterRemoval: 'next' };
const KEY = 'velmo.prefs';
const listeners = new Set<() => void>();
let cache: Prefs | null = null;

export function readPrefs(): Prefs {
  if (cache) return cache;
  let stored: Partial<Prefs> = {};
  try {
    stored = JSON.parse(localStorage.getItem(KEY) ?? '{}') as Partial<Prefs>;
  } catch {
    stored = {};
  }
  cache = {
    listDensity: stored.listDensity === 'compact' ? 'compact' : 'comfortable',
    monoForCode: typeof stored.monoForCode === 'boolean' ? stored.monoForCode : DEFAULTS.monoForCode,
    conversations: typeof stored.conversations === 'boolean' ? stored.conversations : DEFAULTS.conversations,
    afterRemoval: stored.afterRemoval === 'prev' || stored.afterRemoval === 'list' ? stored.afterRemoval : DEFAULTS.afterRemoval,
  };
  return cache;
}

export function writePrefs(patch: Partial<Prefs>): void {
  cache = { ...readPrefs(), ...patch };
  try {
    localStorage.setItem(KEY, JSON.stringify(cache));
  } catch {
    // Kept for this page only.
  }
  for (const fn of listeners) fn();
}

const subscribe = (fn: () => void) => {
  listeners.add(fn);
  return () => listeners.delete(fn);
};

export function usePrefs(): [Prefs, (patch: Partial<Prefs>) => void] {
  const prefs = useSyncExternalStore(subscribe, readPrefs);
  return [prefs, useCallback((patch: Partial<Prefs>) => writePrefs(patch), [])];
}
