// The records the local service sends and accepts. Field names follow the
// service's JSON exactly; nothing here is computed.

export interface Health {
  status: string;
  version: string;
  db: 'ok' | 'error';
  commit?: string;
}

export interface SystemPaths {
  data_dir: string;
  install_dir: string;
  data_dir_overridden: boolean;
}

export interface Category {
  key: string;
  label: string;
  color: string;
  badge_cls: string;
}

export interface Meta {
  categories: Category[];
  frontend_build: string | null;
}

export type NotifyKind = 'new_mail' | 'ai_draft' | 'digest' | 'account_error';
export type UiFont = 'compact' | 'standard' | 'large';
export type BodyFont = 'small' | 'standard' | 'large';

export interface Settings {
  poll_interval_minutes: number;
  digest_time: string;
  ui_font: UiFont;
  body_font: BodyFont;
  allow_remote_images: boolean;
  update_check_enabled: boolean;
  auto_update_enabled: boolean;
  contacts_auto_collect: boolean;
  desktop_notifications_enabled: boolean;
  shortcuts_enabled: boolean;
  notify_types: Record<NotifyKind, boolean>;
  auto_insert_signature: boolean;
  ai_send_review: boolean;
  agent_brief_enabled: boolean;
  idle_exit_enabled: boolean;
  // Read-only, reported by the proxy layer.
  detected_proxy: string | null;
  effective_proxy: string | null;
}

export type SettingsPatch = Partial<Omit<Settings, 'detected_proxy' | 'effective_proxy'>>;

export interface Provider {
  name: string;
  domains: string[];
  note: string;
  imap_server: string;
  imap_port: number;
  smtp_server: string;
  smtp_port: number;
}

export interface ProvidersAnswer {
  providers: Provider[];
  manual_note: string;
}

export interface AccountInput {
  email: string;
  password: string;
  imap_server?: string | null;
  imap_port?: number | null;
  smtp_server?: string | null;
  smtp_port?: number | null;
  /** SHA-256 fingerprint of the certificate the user trusts (loopback servers only) */
  tls_pin_sha256?: string | null;
  /** The sender name shown beside the address in From */
  display_name?: string | null;
  imap_security?: ConnectionSecurity;
  smtp_security?: ConnectionSecurity;
  /** SMTP login name when it is not the address */
  smtp_username?: string;
}

export interface AccountTestAnswer {
  ok: boolean;
  detail: string;
  provider: string | null;
  /** set when a loopback server's certificate is not trusted: the user may trust it */
  certificate_sha256?: string | null;
  /** the IMAP login passed (ok may still be false when SMTP failed) */
  imap_ok?: boolean;
}

/** How a connection is protected: detected, TLS from the first byte, or STARTTLS */
export type ConnectionSecurity = 'auto' | 'ssl' | 'starttls';

export type ProbeAnswer =
  | { found: false; note: null }
  | { found: true; imap_server: string; imap_port: number; smtp_server: string; smtp_port: number; note: string };

export type AccountStatus = 'never_synced' | 'syncing' | 'ok' | 'auth_error' | 'connection_error';
export type AiPermission = 'readonly' | 'draft_review';

export interface AiGrants {
  read: boolean;
  draft: boolean;
  organize: boolean;
  send: boolean;
  delete: boolean;
}

export interface Account {
  id: number;
  email: string;
  /** The sender name in From; empty: the address alone (or not chosen yet) */
  display_name: string;
  has_password: boolean;
  provider_name: string | null;
  imap_server: string;
  imap_port: number;
  smtp_server: string;
  smtp_port: number;
  imap_security: ConnectionSecurity | string;
  smtp_security: ConnectionSecurity | string;
  smtp_username: string;
  color: string;
  auth_type: string;
  oauth_provider: string | null;
  ai_permission: AiPermission | string;
  ai_grants: AiGrants | null;
  is_ai_mailbox: boolean;
  style_prompt: string | null;
  status: AccountStatus;
  status_detail: string | null;
  last_sync_at: string | null;
  /** a sync of the account runs now */
  sync_running?: boolean;
  /** folders asked for while another sync ran wait for (or are in) their own run */
  sync_queued?: boolean;
}

export interface AccountPatch {
  display_name?: string;
  password?: string;
  color?: string;
  imap_server?: string;
  imap_port?: number;
  smtp_server?: string;
  smtp_port?: number;
  imap_security?: ConnectionSecurity;
  smtp_security?: ConnectionSecurity;
  smtp_username?: string;
  ai_permission?: AiPermission;
  style_prompt?: string;
}

export interface AiGrantsInput extends AiGrants {
  is_ai_mailbox?: boolean | null;
}

export interface SyncAnswer {
  started: boolean;
  reason?: 'syncing' | 'no_credentials' | string;
}

export type SpecialUse = 'sent' | 'drafts' | 'junk' | 'trash' | 'all' | 'flagged';

export interface Folder {
  name: string;
  delim: string;
  special_use: SpecialUse | null;
  subscribed: boolean;
  /** false for a folder the server lists but will not open (a \Noselect parent) */
  selectable?: boolean;
  is_system: boolean;
  is_archive: boolean;
  unread: number;
}

export type JobStatus = 'running' | 'done' | 'failed';

export interface Job {
  id: number;
  kind: string;
  account_id: number | null;
  status: JobStatus;
  progress: number;
  stage: string;
  detail: string;
  result: Record<string, unknown> | null;
}

export interface EmailSummary {
  id: number;
  account_id: number;
  account_email: string;
  account_color: string;
  folder: string;
  uid: number;
  subject: string;
  sender_name: string;
  sender_email: string;
  date: string | null;
  snippet: string;
  is_read: boolean;
  starred: boolean;
  archived_local: boolean;
  has_attachments: boolean;
  needs_reply: boolean;
  category: string | null;
  importance: string | null;
  reply_reason: string;
  /** To of the message ("李娜 <lina@x.test>" or a bare address); older services leave it out. */
  recipients?: string[];
  /** The user answered / forwarded it (\Answered, $Forwarded). */
  answered?: boolean;
  forwarded?: boolean;
  /** Search hits: the text around the match (plain text; absent without a query or a passage). */
  match_passage?: MatchPassage | null;
  /** The conversation the message belongs to; older services leave it out. */
  thread_id?: number;
  /** Rows of the list by conversation only (see lib/threads): the thread's
   * messages in every folder but trash and junk, the ids of its messages in
   * the list's view (what an action on the row applies to) and who wrote. */
  count?: number;
  view_ids?: number[];
  participants?: Participant[];
}

/** Someone who wrote in a conversation; `me` is the account's own address. */
export interface Participant {
  name: string;
  email: string;
  me: boolean;
}

/** One item of GET /api/threads: the newest message of the thread in the view, with the thread's figures. */
export interface ThreadSummary extends EmailSummary {
  thread_id: number;
  count: number;
  view_ids: number[];
  participants: Participant[];
  /** Any message of view_ids unread / starred. */
  unread: boolean;
  starred: boolean;
  /** The newest message's date within the view. */
  latest_date: string | null;
}

export interface ThreadListAnswer {
  total: number;
  items: ThreadSummary[];
  /** Stored messages not yet grouped into conversations; each is a row of its own until then. */
  pending?: number;
}

/** GET /api/threads/{id}: its messages oldest first, across folders (trash and junk left out). */
export interface ThreadDetail {
  thread_id: number;
  subject: string;
  items: EmailSummary[];
}

export interface MatchPassage {
  before: string;
  match: string;
  after: string;
}

export interface EmailListAnswer {
  total: number;
  items: EmailSummary[];
  /** Conversation lists only: see ThreadListAnswer. */
  pending?: number;
}

export interface EmailQuery {
  account_id?: number;
  folder?: string;
  q?: string;
  is_read?: boolean;
  starred?: boolean;
  category?: string;
  sender?: string;
  recipient?: string;
  after?: string;
  before?: string;
  has_attachments?: boolean;
  archived?: boolean;
  /** 'relevance' ranks search hits by BM25 (newest first breaks ties); newest first otherwise. */
  sort?: 'relevance';
  limit?: number;
  offset?: number;
}

export interface Attachment {
  id: number;
  filename: string;
  mime: string;
  size: number;
  download_url: string;
}

export type UnsubscribeMethod = 'one_click' | 'mailto' | 'open_url';

export type UnsubscribeAnswer =
  | { ok: true; method: 'one_click' }
  | { ok: true; method: 'mailto'; address?: string }
  | { ok: true; method: 'open_url'; url: string };

export interface EmailDetail extends EmailSummary {
  /** How the mailing list the message came from can be left; null when it is not from one. */
  unsubscribe?: { methods: UnsubscribeMethod[] } | null;
  recipients: string[];
  cc: string[];
  body_text: string;
  body_html: string | null;
  remote_blocked: number;
  remote_img_count: number;
  attachments: Attachment[];
  /** A reply draft waiting for review (AI-written), to link to. */
  pending_draft_id?: number | null;
}

export type EmailAction = 'read' | 'unread' | 'star' | 'unstar' | 'archive' | 'unarchive' | 'trash' | 'move';

export type BatchAnswer = { ok: true; job_id: number } | { ok: boolean; updated: number; failed: number; job_id?: undefined };

export interface ArchivedPending {
  count: number;
  done: boolean;
}

export interface ArchivedMigrateAnswer {
  ok: true;
  job_id: number | null;
  migrating: number;
}

export interface NotificationItem {
  id: number;
  type: string;
  title: string;
  body: string | null;
  ref_id: string | null;
  is_read: boolean;
  created_at: string;
}

export interface NotificationsAnswer {
  unread: number;
  items: NotificationItem[];
}

export interface AiProfile {
  id: string;
  name: string;
  base_url: string;
  model: string;
  has_api_key: boolean;
  context_window: number | null;
}

export interface AiProfilesAnswer {
  profiles: AiProfile[];
  active_profile_id: string | null;
  ai_enabled: boolean;
}

export interface AiProfileInput {
  name?: string;
  base_url?: string;
  model?: string;
  api_key?: string;
  context_window?: number;
}

export interface AiTestAnswer {
  ok: boolean;
  model: string;
  reply: string | null;
  latency_ms: number;
  error: string | null;
}

export interface AiModelsAnswer {
  ok: boolean;
  models: string[];
  error: string | null;
}

export type SenderListType = 'whitelist' | 'blacklist' | 'image_trust';

export interface SenderListAddAnswer {
  ok: true;
  id: number;
  moved?: boolean;
}

export type DraftStatus = 'editing' | 'scheduled' | 'pending_review' | 'sent' | 'discarded';
export type DraftMode = 'new' | 'reply' | 'forward';

export interface DraftAttachment {
  id: number;
  draft_id: number;
  filename: string;
  mime: string;
  size: number;
}

/** The fields of a draft the editor writes (PATCH sends only those that changed). */
export interface DraftFields {
  account_id: number;
  mode: DraftMode | string;
  in_reply_to: number | null;
  to_addrs: string;
  cc_addrs: string;
  bcc_addrs: string;
  subject: string;
  body_html: string;
}

export interface Draft extends DraftFields {
  id: number;
  status: DraftStatus;
  origin: 'human' | 'ai' | string;
  instruction: string | null;
  send_at: string | null;
  /** why the last send failed ("发送失败：…", then "服务器返回：…"); null once a send succeeded */
  send_error?: string | null;
  attachments: DraftAttachment[];
  created_at: string;
  updated_at: string;
  email: { subject: string; sender_name: string; sender_email: string; date: string; snippet: string } | null;
}

export interface PrecheckIssue {
  code: string;
  severity: 'blocker' | 'warn';
  message: string;
}

export interface PrecheckAnswer {
  issues: PrecheckIssue[];
  ai_used: boolean;
  ai_error: string | null;
}

export interface TemplateAttachment {
  filename: string;
  mime: string;
  size: number;
  disk_name: string;
}

export interface Template {
  id: string;
  name: string;
  content: string;
  subject: string;
  attachments: TemplateAttachment[];
}

export interface Signature {
  account_id: number;
  content: string;
}

export interface ComposeExtras {
  templates: Template[];
  signatures: Signature[];
}

export interface ContactSuggestion {
  email: string;
  name: string;
  use_count: number;
}

export interface Contact {
  id: number;
  email: string;
  name: string;
  phone: string;
  notes: string;
  sources: string[];
  use_count: number;
  last_seen_at: string | null;
  created_at: string;
  account_rows: number;
}

export interface ContactCounts {
  all: number;
  auto: number;
  manual: number;
  ungrouped: number;
}

export interface ContactQuery {
  q?: string;
  source?: 'auto' | 'manual' | '';
  group_id?: number;
  ungrouped?: boolean;
  limit?: number;
}

export interface ContactGroup {
  id: number;
  name: string;
  created_at: string;
  member_count: number;
  members: string[];
}

export interface SenderListEntry {
  id: number;
  pattern: string;
  list_type: SenderListType;
  created_at: string;
}

/** Where the key of the secret store lives (GET /api/security/store-key). */
export interface StoreKeyState {
  place: 'keyring' | 'key_file' | 'passphrase' | 'none';
  locked: boolean;
  key_file: string;
  data_dir: string;
}
