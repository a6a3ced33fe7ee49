// OAuth sign-in for Gmail and Outlook: each provider's state and the callback
// address to register, the user's own client, starting a sign-in and polling
// its flow. The provider sends the browser back to the service itself, never
// to this page.
import { request } from './client';

export interface OAuthProviderStatus {
  key: string;
  name: string;
  /** The user stored a client of their own. */
  configured: boolean;
  builtin_available: boolean;
  can_authorize: boolean;
  client_source: 'user' | 'builtin' | '';
  client_id_masked: string;
  redirect_path: string;
  redirect_uri: string;
  domains: string[];
  imap_server: string;
  smtp_server: string;
  /** Without any client: what to configure, and where. */
  config_hint?: string;
}

export interface OAuthClientInput {
  provider: string;
  client_id: string;
  client_secret: string;
  redirect_path: string;
}

export type OAuthFlowStatus = 'pending' | 'done' | 'error';

export interface OAuthFlow {
  status: OAuthFlowStatus;
  detail: string;
  email: string;
}

export const oauthApi = {
  oauthStatus: () => request<{ providers: OAuthProviderStatus[] }>('GET', '/api/oauth/status'),
  saveOAuthClient: (input: OAuthClientInput) =>
    request<{ ok: true; configured: boolean }>('PUT', '/api/oauth/config', { body: input }),
  startOAuth: (email: string, provider: string) =>
    request<{ auth_url: string; state: string }>('POST', '/api/oauth/authorize', { body: { email, provider } }),
  oauthFlow: (state: string, signal?: AbortSignal) =>
    request<OAuthFlow>('GET', `/api/oauth/flow/${encodeURIComponent(state)}`, { signal }),
};
