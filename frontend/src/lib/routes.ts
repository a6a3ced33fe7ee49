// The client-side routes, kept in the URL fragment (#/settings/accounts) so a
// reload or the browser's back button keeps the user where they were. One
// table says which paths exist and what each one shows; parsing and building
// paths both go through it, so the two cannot drift apart.

export const SETTINGS_TABS = ['general', 'accounts', 'ai', 'usage', 'api', 'about'] as const;
export type SettingsTab = (typeof SETTINGS_TABS)[number];

export const DRAFT_TABS = ['pending_review', 'editing', 'scheduled', 'sent', 'discarded'] as const;
export type DraftTab = (typeof DRAFT_TABS)[number];

export type Route =
  | { name: 'mail' }
  /** The compose workbench; with a draft id, that draft's tab is shown. */
  | { name: 'compose'; draftId?: number }
  | { name: 'drafts'; tab: DraftTab }
  | { name: 'contacts' }
  | { name: 'senderLists' }
  | { name: 'digest' }
  /** The assistant; with a session id, that conversation is open. */
  | { name: 'assistant'; sessionId?: number }
  | { name: 'settings'; tab: SettingsTab }
  /** The accounts tab with the add-account form open. */
  | { name: 'addAccount' };

interface RouteRow<R extends Route = Route> {
  /** Segments of the path; ":tab" takes one of SETTINGS_TABS. */
  pattern: string[];
  parse: (params: Record<string, string>) => R | null;
  matches: (r: Route) => boolean;
  build: (r: R) => string[];
}

const isTab = (t: string): t is SettingsTab => (SETTINGS_TABS as readonly string[]).includes(t);
const isDraftTab = (t: string): t is DraftTab => (DRAFT_TABS as readonly string[]).includes(t);

const ROUTES: RouteRow[] = [
  {
    pattern: [],
    parse: () => ({ name: 'mail' }),
    matches: (r) => r.name === 'mail',
    build: () => [],
  },
  {
    pattern: ['settings'],
    parse: () => ({ name: 'settings', tab: 'general' }),
    matches: () => false,
    build: () => ['settings'],
  },
  {
    pattern: ['settings', 'accounts', 'new'],
    parse: () => ({ name: 'addAccount' }),
    matches: (r) => r.name === 'addAccount',
    build: () => ['settings', 'accounts', 'new'],
  },
  {
    pattern: ['settings', ':tab'],
    parse: (p) => (isTab(p.tab) ? { name: 'settings', tab: p.tab } : { name: 'settings', tab: 'general' }),
    matches: (r) => r.name === 'settings',
    build: (r) => ['settings', (r as Extract<Route, { name: 'settings' }>).tab],
  } as RouteRow,
  {
    pattern: ['compose'],
    parse: () => ({ name: 'compose' }),
    matches: (r) => r.name === 'compose' && r.draftId === undefined,
    build: () => ['compose'],
  },
  {
    pattern: ['compose', ':id'],
    parse: (p) => (/^[1-9]\d{0,15}$/.test(p.id) ? { name: 'compose', draftId: Number(p.id) } : { name: 'compose' }),
    matches: (r) => r.name === 'compose' && r.draftId !== undefined,
    build: (r) => ['compose', String((r as Extract<Route, { name: 'compose' }>).draftId)],
  } as RouteRow,
  {
    pattern: ['drafts'],
    parse: () => ({ name: 'drafts', tab: 'pending_review' }),
    matches: () => false,
    build: () => ['drafts'],
  },
  {
    pattern: ['drafts', ':tab'],
    parse: (p) => ({ name: 'drafts', tab: isDraftTab(p.tab) ? p.tab : 'pending_review' }),
    matches: (r) => r.name === 'drafts',
    build: (r) => ['drafts', (r as Extract<Route, { name: 'drafts' }>).tab],
  } as RouteRow,
  {
    pattern: ['contacts'],
    parse: () => ({ name: 'contacts' }),
    matches: (r) => r.name === 'contacts',
    build: () => ['contacts'],
  },
  {
    pattern: ['digest'],
    parse: () => ({ name: 'digest' }),
    matches: (r) => r.name === 'digest',
    build: () => ['digest'],
  },
  {
    pattern: ['sender-lists'],
    parse: () => ({ name: 'senderLists' }),
    matches: (r) => r.name === 'senderLists',
    build: () => ['sender-lists'],
  },
  {
    pattern: ['assistant'],
    parse: () => ({ name: 'assistant' }),
    matches: (r) => r.name === 'assistant' && r.sessionId === undefined,
    build: () => ['assistant'],
  },
  {
    pattern: ['assistant', ':id'],
    parse: (p) => (/^[1-9]\d{0,15}$/.test(p.id) ? { name: 'assistant', sessionId: Number(p.id) } : { name: 'assistant' }),
    matches: (r) => r.name === 'assistant' && r.sessionId !== undefined,
    build: (r) => ['assistant', String((r as Extract<Route, { name: 'assistant' }>).sessionId)],
  } as RouteRow,
];

function match(pattern: string[], parts: string[]): Record<string, string> | null {
  if (pattern.length !== parts.length) return null;
  const params: Record<string, string> = {};
  for (let i = 0; i < pattern.length; i++) {
    if (pattern[i].startsWith(':')) params[pattern[i].slice(1)] = parts[i];
    else if (pattern[i] !== parts[i]) return null;
  }
  return params;
}

/** The route a path stands for; unknown paths show the mail view. */
export function parseRoute(path: string): Route {
  const parts = path.replace(/^#/, '').split('/').filter(Boolean).map(decodeURIComponent);
  // Literal segments win over parameters, whatever the order of the table.
  const rows = [...ROUTES].sort((a, b) => literalRank(b.pattern) - literalRank(a.pattern));
  for (const row of rows) {
    const params = match(row.pattern, parts);
    if (!params) continue;
    const r = row.parse(params);
    if (r) return r;
  }
  return { name: 'mail' };
}

function literalRank(pattern: string[]): number {
  return pattern.filter((s) => !s.startsWith(':')).length;
}

/** The path of a route, as it goes after the "#". */
export function routePath(r: Route): string {
  const row = ROUTES.find((x) => x.matches(r));
  return `/${(row ? row.build(r) : []).map(encodeURIComponent).join('/')}`;
}

/** The settings tab a route shows, or null when it shows the mail view alone. */
export function settingsTabOf(r: Route): SettingsTab | null {
  if (r.name === 'settings') return r.tab;
  if (r.name === 'addAccount') return 'accounts';
  return null;
}
