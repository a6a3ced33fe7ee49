// The access token of the local service.
import { request } from './client';
import { setSessionSecret } from './session';

export const accessApi = {
  /** A new token: every other tab and script is shut out; this tab keeps working with the new session it gets back. */
  rotate: async (): Promise<void> => {
    const answer = await request<{ ok: boolean; session: string }>('POST', '/api/access-token/rotate');
    setSessionSecret(answer.session);
  },
};
