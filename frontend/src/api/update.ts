// The running program itself: the update check, the self-update with its
// restart, and the desktop shortcut.
import { request } from './client';

export interface UpdateCheck {
  enabled: boolean;
  current_version: string;
  latest_version: string | null;
  is_newer: boolean;
  release_url: string;
  checked_at: string | null;
  // False when the build has no release feed: nothing is ever checked.
  feed_configured: boolean;
}

export type UpdatePhase = 'idle' | 'downloading' | 'verifying' | 'staging' | 'ready' | 'failed' | string;

export interface UpdateApplyState {
  channel: string;
  can_self_update: boolean;
  upgrade_hint: string | null;
  phase: UpdatePhase;
  progress: number;
  error: string | null;
  staged_version: string | null;
  current_version: string;
  updated_at: string | null;
}

export type StartApplyAnswer = { ok: false; error: string } | { ok: true; already_running?: boolean };

export interface ShortcutStatus {
  installed: boolean;
  healthy: boolean;
  paths: string[];
  channel: string;
  platform: string;
  installed_at: string | null;
  /** Offer the shortcut once: not installed and the offer not shown yet. */
  banner: boolean;
}

export interface ShortcutResult {
  ok: boolean;
  paths: string[];
  error: string | null;
}

export const updateApi = {
  updateCheck: (force = false) => request<UpdateCheck>('GET', '/api/update-check', { query: { force: force || undefined } }),
  updateState: () => request<UpdateApplyState>('GET', '/api/update-apply'),
  startUpdate: () => request<StartApplyAnswer>('POST', '/api/update-apply'),
  restartForUpdate: (port: number) =>
    request<{ ok: true; restarting: true }>('POST', '/api/update-apply/restart', { query: { port } }),
  shortcut: () => request<ShortcutStatus>('GET', '/api/desktop-shortcut'),
  installShortcut: () => request<ShortcutResult>('POST', '/api/desktop-shortcut'),
  removeShortcut: () => request<ShortcutResult>('DELETE', '/api/desktop-shortcut'),
  shortcutOfferSeen: () => request<{ ok: true }>('POST', '/api/desktop-shortcut/banner-seen'),
};
