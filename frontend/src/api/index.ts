// Every route the front end calls, grouped by area, each area in its own file;
// all of them go through the one transport in client.ts. Components never
// build URLs themselves.
import { accountsApi } from './accounts';
import { aiApi } from './ai';
import { composeApi } from './compose';
import { contactsApi } from './contacts';
import { emailsApi } from './emails';
import { notificationsApi } from './notifications';
import { systemApi } from './system';

export * from './types';
export { ApiError, errorMessage, isAbort, type UploadProgress } from './client';
export type { ContactInput } from './contacts';

export const api = {
  ...systemApi,
  ...accountsApi,
  ...emailsApi,
  ...notificationsApi,
  ...aiApi,
  ...composeApi,
  ...contactsApi,
};
