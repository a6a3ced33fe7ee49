// The service itself: health, paths, metadata, settings and quitting.
import { request } from './client';
import type { Health, Meta, Settings, SettingsPatch, StoreKeyState, SystemPaths } from './types';

type Ok = { ok: true };

export const systemApi = {
  health: () => request<Health>('GET', '/api/health'),
  paths: () => request<SystemPaths>('GET', '/api/system/paths'),
  meta: () => request<Meta>('GET', '/api/meta'),
  quit: () => request<Ok>('POST', '/api/quit'),
  settings: () => request<Settings>('GET', '/api/settings'),
  saveSettings: (patch: SettingsPatch) => request<Settings>('PUT', '/api/settings', { body: patch }),
  storeKey: () => request<StoreKeyState>('GET', '/api/security/store-key'),
  setStorePassphrase: (passphrase: string) =>
    request<StoreKeyState>('POST', '/api/security/store-key/passphrase', { body: { passphrase } }),
  clearStorePassphrase: () => request<StoreKeyState>('DELETE', '/api/security/store-key/passphrase'),
  unlockStore: (passphrase: string) =>
    request<StoreKeyState>('POST', '/api/security/store-key/unlock', { body: { passphrase } }),
};
