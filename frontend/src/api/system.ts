// The service itself: health, paths, metadata, settings and quitting.
import { request } from './client';
import type { Health, Meta, Settings, SettingsPatch, SystemPaths } from './types';

type Ok = { ok: true };

export const systemApi = {
  health: () => request<Health>('GET', '/api/health'),
  paths: () => request<SystemPaths>('GET', '/api/system/paths'),
  meta: () => request<Meta>('GET', '/api/meta'),
  quit: () => request<Ok>('POST', '/api/quit'),
  settings: () => request<Settings>('GET', '/api/settings'),
  saveSettings: (patch: SettingsPatch) => request<Settings>('PUT', '/api/settings', { body: patch }),
};
