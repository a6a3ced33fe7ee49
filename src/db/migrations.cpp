// Schema migrations. Column order in a fully migrated database is the order of
// creation and of the ALTER TABLE ... ADD COLUMN steps below.
#include "db/migrations.hpp"
#include "db/schema_script.hpp"

#include <sqlite3.h>

#include <cctype>
#include <set>

#include "db/connection.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace velmo::db {
namespace {

#define NOW "(datetime('now'))"

const char* M1 = R"SQL(
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT,
  updated_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(
);
CREATE TABLE IF NOT EXISTS notifications (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  type TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT,
  ref_id TEXT,
  is_read INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(
);
)SQL";

const char* M2 = R"SQL(
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT NOT NULL UNIQUE,
  provider_name TEXT NOT NULL DEFAULT '',
  imap_server TEXT NOT NULL,
  imap_port INTEGER NOT NULL DEFAULT 993,
  smtp_server TEXT NOT NULL DEFAULT '',
  smtp_port INTEGER NOT NULL DEFAULT 465,
  color TEXT NOT NULL DEFAULT '#6366f1',
  status TEXT NOT NULL DEFAULT 'never_synced',
  status_detail TEXT,
  last_sync_at TEXT,
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(
);
CREATE TABLE IF NOT EXISTS emails (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  folder TEXT NOT NULL DEFAULT 'INBOX',
  uid INTEGER NOT NULL,
  message_id TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '',
  sender_name TEXT NOT NULL DEFAULT '',
  sender_email TEXT NOT NULL DEFAULT '',
  recipients TEXT NOT NULL DEFAULT '[]',
  cc TEXT NOT NULL DEFAULT '[]',
  date TEXT,
  snippet TEXT NOT NULL DEFAULT '',
  body_text TEXT NOT NULL DEFAULT '',
  body_html TEXT NOT NULL DEFAULT '',
  is_read INTEGER NOT NULL DEFAULT 0,
  starred INTEGER NOT NULL DEFAULT 0,
  archived_local INTEGER NOT NULL DEFAULT 0,
  has_attachments INTEGER NOT NULL DEFAULT 0,
  remote_img_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(,
  UNIQUE(account_id, folder, uid)
);
CREATE INDEX IF NOT EXISTS idx_emails_list ON emails(account_id, folder, date DESC);
CREATE INDEX IF NOT EXISTS idx_emails_archived ON emails(archived_local, date DESC);
CREATE TABLE IF NOT EXISTS attachments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email_id INTEGER NOT NULL REFERENCES emails(id) ON DELETE CASCADE,
  filename TEXT NOT NULL,
  mime TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  path TEXT NOT NULL,
  cid TEXT
);
CREATE TABLE IF NOT EXISTS sync_state (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  folder TEXT NOT NULL,
  last_uid INTEGER NOT NULL DEFAULT 0,
  uidvalidity INTEGER,
  PRIMARY KEY(account_id, folder)
);
CREATE VIRTUAL TABLE IF NOT EXISTS emails_fts USING fts5(subject, sender_text, body_text, tokenize='trigram');
CREATE TRIGGER IF NOT EXISTS emails_fts_ai AFTER INSERT ON emails BEGIN
  INSERT INTO emails_fts(rowid, subject, sender_text, body_text)
  VALUES (new.id, new.subject, new.sender_name || ' ' || new.sender_email, new.body_text);
END;
CREATE TRIGGER IF NOT EXISTS emails_fts_ad AFTER DELETE ON emails BEGIN
  DELETE FROM emails_fts WHERE rowid = old.id;
END;
)SQL";

const char* M3 = R"SQL(
ALTER TABLE emails ADD COLUMN category TEXT NOT NULL DEFAULT '';
ALTER TABLE emails ADD COLUMN importance TEXT NOT NULL DEFAULT '';
ALTER TABLE emails ADD COLUMN needs_reply INTEGER NOT NULL DEFAULT 0;
ALTER TABLE emails ADD COLUMN reply_reason TEXT NOT NULL DEFAULT '';
ALTER TABLE emails ADD COLUMN ai_classified_at TEXT;
CREATE INDEX IF NOT EXISTS idx_emails_category ON emails(category);
ALTER TABLE accounts ADD COLUMN ai_permission TEXT NOT NULL DEFAULT 'draft_review';
CREATE TABLE IF NOT EXISTS drafts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email_id INTEGER NOT NULL REFERENCES emails(id) ON DELETE CASCADE,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  content TEXT NOT NULL,
  origin TEXT NOT NULL DEFAULT 'ai',
  status TEXT NOT NULL DEFAULT 'pending',
  instruction TEXT,
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(,
  updated_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_drafts_status ON drafts(status, created_at DESC);
CREATE TABLE IF NOT EXISTS ai_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_type TEXT NOT NULL,
  account_id INTEGER,
  model TEXT NOT NULL DEFAULT '',
  prompt_tokens INTEGER NOT NULL DEFAULT 0,
  completion_tokens INTEGER NOT NULL DEFAULT 0,
  ok INTEGER NOT NULL DEFAULT 1,
  summary TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(
);
CREATE TABLE IF NOT EXISTS sender_lists (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  pattern TEXT NOT NULL UNIQUE,
  list_type TEXT NOT NULL CHECK(list_type IN ('whitelist', 'blacklist')),
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(
);
)SQL";

const char* M4 = R"SQL(
CREATE TABLE IF NOT EXISTS digest_history (
  date TEXT PRIMARY KEY,
  content_json TEXT NOT NULL,
  is_read INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(
);
ALTER TABLE accounts ADD COLUMN tone_dna TEXT;
)SQL";

const char* M5 = R"SQL(
CREATE TABLE IF NOT EXISTS chat_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL DEFAULT '新对话',
  kind TEXT NOT NULL DEFAULT 'manager',
  account_id INTEGER,
  pinned INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(,
  updated_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(
);
CREATE TABLE IF NOT EXISTS chat_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL REFERENCES chat_sessions(id) ON DELETE CASCADE,
  role TEXT NOT NULL CHECK(role IN ('user', 'assistant')),
  content TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(
);
CREATE INDEX IF NOT EXISTS idx_chat_messages_session ON chat_messages(session_id, id);
CREATE INDEX IF NOT EXISTS idx_chat_sessions_list ON chat_sessions(pinned DESC, updated_at DESC);
)SQL";

// Widens the list_type check: SQLite cannot alter a CHECK, so the table is rebuilt
// with every row keeping its id.
const char* M6 = R"SQL(
CREATE TABLE sender_lists_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  pattern TEXT NOT NULL UNIQUE,
  list_type TEXT NOT NULL CHECK(list_type IN ('whitelist', 'blacklist', 'image_trust')),
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(
);
INSERT INTO sender_lists_new(id, pattern, list_type, created_at)
  SELECT id, pattern, list_type, created_at FROM sender_lists;
DROP TABLE sender_lists;
ALTER TABLE sender_lists_new RENAME TO sender_lists;
)SQL";

const char* M7 = R"SQL(
ALTER TABLE emails ADD COLUMN date_sort TEXT;
CREATE INDEX IF NOT EXISTS idx_emails_date_sort ON emails(date_sort DESC);
)SQL";

const char* M8 = R"SQL(
CREATE TABLE IF NOT EXISTS user_drafts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  mode TEXT NOT NULL DEFAULT 'new',
  in_reply_to INTEGER,
  to_addrs TEXT NOT NULL DEFAULT '',
  cc_addrs TEXT NOT NULL DEFAULT '',
  bcc_addrs TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '',
  body_html TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'editing',
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(,
  updated_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(
);
CREATE INDEX IF NOT EXISTS idx_user_drafts_status ON user_drafts(status, updated_at DESC);
)SQL";

const char* M9 = R"SQL(
ALTER TABLE user_drafts ADD COLUMN send_at TEXT;
CREATE TABLE IF NOT EXISTS user_draft_attachments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  draft_id INTEGER NOT NULL REFERENCES user_drafts(id) ON DELETE CASCADE,
  filename TEXT NOT NULL,
  mime TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  path TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(
);
CREATE INDEX IF NOT EXISTS idx_user_draft_att ON user_draft_attachments(draft_id);
)SQL";

const char* M10 = R"SQL(
ALTER TABLE accounts ADD COLUMN style_prompt TEXT;
UPDATE accounts SET style_prompt = tone_dna
  WHERE tone_dna IS NOT NULL AND trim(tone_dna, ' ' || char(9, 10, 11, 12, 13)) != '';
ALTER TABLE accounts DROP COLUMN tone_dna;
)SQL";

const char* M11 = "DELETE FROM ai_logs WHERE task_type = 'tone_dna';";

const char* M12 = R"SQL(
CREATE TABLE IF NOT EXISTS jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  account_id INTEGER,
  status TEXT NOT NULL DEFAULT 'running',
  progress REAL NOT NULL DEFAULT 0,
  stage TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT '',
  result_json TEXT,
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(,
  updated_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(
);
CREATE INDEX IF NOT EXISTS idx_jobs_active ON jobs(status, updated_at DESC);
)SQL";

const char* M13 = R"SQL(
ALTER TABLE accounts ADD COLUMN auth_type TEXT NOT NULL DEFAULT 'password';
ALTER TABLE accounts ADD COLUMN oauth_provider TEXT NOT NULL DEFAULT '';
)SQL";

const char* M14 = "ALTER TABLE accounts ADD COLUMN use_proxy INTEGER NOT NULL DEFAULT 0;";

const char* M15 = R"SQL(
CREATE TABLE IF NOT EXISTS folders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  delim TEXT NOT NULL DEFAULT '/',
  special_use TEXT,
  subscribed INTEGER NOT NULL DEFAULT 1,
  synced_at TEXT,
  updated_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(,
  UNIQUE(account_id, name)
);
ALTER TABLE accounts ADD COLUMN archive_folder TEXT NOT NULL DEFAULT 'Archived';
-- Locally archived mail waits for the user's decision about moving it to the
-- server's archive folder; only then is the pending mark written.
INSERT OR IGNORE INTO settings(key, value)
  SELECT 'archive_migrate_done', '0' WHERE EXISTS (SELECT 1 FROM emails WHERE archived_local = 1);
)SQL";

const char* M16 = R"SQL(
CREATE TABLE IF NOT EXISTS contacts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER,
  email TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT 'auto',
  notes TEXT NOT NULL DEFAULT '',
  use_count INTEGER NOT NULL DEFAULT 0,
  last_seen_at TEXT,
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(
);
-- On an expression: a plain UNIQUE would admit any number of global (NULL account) rows.
CREATE UNIQUE INDEX IF NOT EXISTS idx_contacts_uniq ON contacts(COALESCE(account_id, 0), email);
CREATE INDEX IF NOT EXISTS idx_contacts_rank ON contacts(use_count DESC, last_seen_at DESC);
)SQL";

const char* M17 = R"SQL(
ALTER TABLE accounts ADD COLUMN ai_grants TEXT;
ALTER TABLE accounts ADD COLUMN is_ai_mailbox INTEGER NOT NULL DEFAULT 0;
UPDATE accounts SET ai_grants = '{"read":true,"draft":true,"organize":true}' WHERE ai_permission = 'draft_review';
UPDATE accounts SET ai_grants = '{"read":true}' WHERE ai_permission = 'readonly';
CREATE TABLE IF NOT EXISTS ai_actions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER,
  account_id INTEGER,
  tool TEXT NOT NULL,
  params_json TEXT NOT NULL DEFAULT '{}',
  mode TEXT NOT NULL DEFAULT 'approval',
  origin TEXT NOT NULL DEFAULT 'ui',
  status TEXT NOT NULL DEFAULT 'pending',
  result_json TEXT,
  undo_json TEXT,
  error TEXT,
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(,
  decided_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_ai_actions_status ON ai_actions(status, created_at DESC);
)SQL";

const char* M19 = R"SQL(
ALTER TABLE user_drafts ADD COLUMN origin TEXT NOT NULL DEFAULT 'human';
ALTER TABLE user_drafts ADD COLUMN instruction TEXT;
)SQL";

const char* M20 = R"SQL(
CREATE TABLE IF NOT EXISTS api_keys (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL DEFAULT '',
  key_hash TEXT NOT NULL UNIQUE,
  scopes TEXT NOT NULL DEFAULT '["read"]',
  daily_limit INTEGER,
  last_used_at TEXT,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(
);
CREATE TABLE IF NOT EXISTS api_calls (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key_id INTEGER NOT NULL,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  status INTEGER NOT NULL,
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(
);
CREATE INDEX IF NOT EXISTS idx_api_calls_time ON api_calls(created_at DESC);
)SQL";

const char* M21 = R"SQL(
ALTER TABLE contacts ADD COLUMN phone TEXT NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS contact_groups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(
);
CREATE TABLE IF NOT EXISTS contact_group_members (
  group_id INTEGER NOT NULL REFERENCES contact_groups(id) ON DELETE CASCADE,
  email TEXT NOT NULL,
  UNIQUE(group_id, email)
);
)SQL";

const char* M22 = R"SQL(
CREATE TABLE IF NOT EXISTS agent_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER,
  mode TEXT NOT NULL,
  origin TEXT NOT NULL DEFAULT 'ui',
  account_ids_json TEXT NOT NULL DEFAULT '[]',
  profile_id TEXT,
  messages_json TEXT NOT NULL DEFAULT '[]',
  pending_json TEXT,
  status TEXT NOT NULL DEFAULT 'running',
  steps INTEGER NOT NULL DEFAULT 0,
  budget_used_ms INTEGER NOT NULL DEFAULT 0,
  native INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(,
  updated_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(
);
CREATE INDEX IF NOT EXISTS idx_agent_runs_session ON agent_runs(session_id);
ALTER TABLE chat_messages ADD COLUMN segments_json TEXT;
)SQL";

const char* M23 = R"SQL(
ALTER TABLE chat_sessions ADD COLUMN memory_json TEXT;
ALTER TABLE agent_runs ADD COLUMN archived_json TEXT;
ALTER TABLE agent_runs ADD COLUMN summary_json TEXT;
)SQL";

const char* M24 = R"SQL(
CREATE TABLE IF NOT EXISTS agent_memory (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  content TEXT NOT NULL,
  evidence TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'agent',
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(,
  updated_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(
);
)SQL";

const char* M25 = R"SQL(
CREATE TABLE IF NOT EXISTS rule_observations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email_id INTEGER NOT NULL UNIQUE,
  account_id INTEGER,
  sender_email TEXT NOT NULL,
  action TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(
);
CREATE TABLE IF NOT EXISTS agent_proposals (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL DEFAULT 'sender_blacklist',
  pattern TEXT NOT NULL,
  evidence_count INTEGER NOT NULL DEFAULT 0,
  sample_subjects TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL DEFAULT )SQL" NOW R"SQL(,
  decided_at TEXT
);
ALTER TABLE agent_runs ADD COLUMN allowed_json TEXT;
)SQL";

const char* M26 = R"SQL(
ALTER TABLE sync_state ADD COLUMN backfill_uid INTEGER;
ALTER TABLE sync_state ADD COLUMN backfill_done INTEGER NOT NULL DEFAULT 0;
)SQL";

// Folders synchronised before the backfill columns existed would otherwise count
// as needing no history backfill; resume below the oldest stored UID.
const char* M27 = R"SQL(
UPDATE sync_state SET
  backfill_uid = COALESCE((SELECT MIN(e.uid) FROM emails e
                           WHERE e.account_id = sync_state.account_id AND e.folder = sync_state.folder),
                          last_uid),
  backfill_done = 0
WHERE backfill_uid IS NULL AND last_uid > 0;
)SQL";

// Lists and searches order by the sort date and filter on small columns that
// sit after the message bodies in each row, so without these every list read
// walked the bodies' overflow pages of every candidate row (0.5 s for a page of
// a 100,000-message INBOX). The trailing columns let counts and filters be
// answered from the index alone.
const char* M28 = R"SQL(
CREATE INDEX IF NOT EXISTS idx_emails_folder_order ON emails(
  folder, archived_local, COALESCE(date_sort, date) DESC, uid DESC, id DESC,
  account_id, is_read, starred, has_attachments, category);
CREATE INDEX IF NOT EXISTS idx_emails_order ON emails(
  COALESCE(date_sort, date) DESC, uid DESC, id DESC,
  account_id, folder, archived_local, is_read, starred, has_attachments, category);
)SQL";

// Folders the server lists but will not open (\Noselect, \NonExistent): the
// tree shows them as containers and no sync is started for them. A loopback
// server's certificate the user chose to trust (its SHA-256 fingerprint).
const char* M29 = R"SQL(
ALTER TABLE folders ADD COLUMN selectable INTEGER NOT NULL DEFAULT 1;
ALTER TABLE accounts ADD COLUMN tls_pin_sha256 TEXT;
)SQL";

// The search index moves to the "velmo_trigram" tokenizer (short queries and
// Chinese folding, see db/text_search.hpp) and stops keeping its own copy of
// the text: the values it indexed are the row's, so the delete trigger can hand
// them back. The new index is filled next to the old one by a background step
// (store/search_fill.hpp), which also gives HTML-only messages their text;
// until it is done searches use the old index. emails_fts_fill says how far the
// fill got: rows up to done_upto, and every row above last_id (inserted since,
// through the trigger), are in the new index. The table alone asks for a fill:
// the index and its triggers are created with it here, and again by the fill
// when a tool that cannot load the tokenizer wrote the table alone.
const char* M30 = R"SQL(
CREATE TABLE IF NOT EXISTS emails_fts_fill (done_upto INTEGER NOT NULL, last_id INTEGER NOT NULL);
INSERT INTO emails_fts_fill(done_upto, last_id) SELECT 0, COALESCE(MAX(id), 0) FROM emails;
)SQL";

// Messages the new-mail pipeline marked for the archive and has still to move
// there on the server. The mark alone cannot say it: mail that an earlier
// version archived only locally carries the same mark, and when the user
// chose to leave that mail where it is, a sweep over every mark would move it
// after all.
const char* M31 = R"SQL(
CREATE TABLE IF NOT EXISTS archive_moves (
  email_id INTEGER PRIMARY KEY REFERENCES emails(id) ON DELETE CASCADE
);
)SQL";

// How many messages each combination of the list's filter columns holds, kept
// by triggers, so that the list's total is a sum over a few hundred rows
// instead of a walk over every message of the folder (tens of thousands of
// index entries on a large inbox, most of the list's time). Every write to
// emails goes through the triggers, cascaded deletes of an account included.
const char* M32 = R"SQL(
CREATE TABLE IF NOT EXISTS email_counts (
  folder TEXT NOT NULL,
  archived_local INTEGER NOT NULL,
  account_id INTEGER NOT NULL,
  is_read INTEGER NOT NULL,
  starred INTEGER NOT NULL,
  has_attachments INTEGER NOT NULL,
  category TEXT NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY (folder, archived_local, account_id, is_read, starred, has_attachments, category)
) WITHOUT ROWID;
DELETE FROM email_counts;
INSERT INTO email_counts(folder, archived_local, account_id, is_read, starred, has_attachments, category, n)
  SELECT folder, archived_local, account_id, is_read, starred, has_attachments, category, COUNT(*)
  FROM emails GROUP BY folder, archived_local, account_id, is_read, starred, has_attachments, category;
DROP TRIGGER IF EXISTS email_counts_ai;
DROP TRIGGER IF EXISTS email_counts_ad;
DROP TRIGGER IF EXISTS email_counts_au;
CREATE TRIGGER email_counts_ai AFTER INSERT ON emails BEGIN
  INSERT INTO email_counts(folder, archived_local, account_id, is_read, starred, has_attachments, category, n)
  VALUES (new.folder, new.archived_local, new.account_id, new.is_read, new.starred, new.has_attachments, new.category, 1)
  ON CONFLICT (folder, archived_local, account_id, is_read, starred, has_attachments, category) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER email_counts_ad AFTER DELETE ON emails BEGIN
  UPDATE email_counts SET n = n - 1
  WHERE folder = old.folder AND archived_local = old.archived_local AND account_id = old.account_id
    AND is_read = old.is_read AND starred = old.starred AND has_attachments = old.has_attachments
    AND category = old.category;
END;
CREATE TRIGGER email_counts_au AFTER UPDATE OF folder, archived_local, account_id, is_read, starred, has_attachments, category ON emails
WHEN old.folder IS NOT new.folder OR old.archived_local IS NOT new.archived_local OR old.account_id IS NOT new.account_id
  OR old.is_read IS NOT new.is_read OR old.starred IS NOT new.starred OR old.has_attachments IS NOT new.has_attachments
  OR old.category IS NOT new.category BEGIN
  UPDATE email_counts SET n = n - 1
  WHERE folder = old.folder AND archived_local = old.archived_local AND account_id = old.account_id
    AND is_read = old.is_read AND starred = old.starred AND has_attachments = old.has_attachments
    AND category = old.category;
  INSERT INTO email_counts(folder, archived_local, account_id, is_read, starred, has_attachments, category, n)
  VALUES (new.folder, new.archived_local, new.account_id, new.is_read, new.starred, new.has_attachments, new.category, 1)
  ON CONFLICT (folder, archived_local, account_id, is_read, starred, has_attachments, category) DO UPDATE SET n = n + 1;
END;
)SQL";

// Where a contact came from decides whether it may receive mail unattended:
// only the user's own rows count. Rows from before this distinction are
// marked conservatively: collected ones stay collected, and a hand-made row
// whose address an executed agent upsert named is taken as the agent's.
// Actions and runs also remember the API key that started them, so a key
// decides only what it started itself.
const char* M33 = R"SQL(
ALTER TABLE ai_actions ADD COLUMN api_key_id INTEGER;
ALTER TABLE agent_runs ADD COLUMN api_key_id INTEGER;
UPDATE contacts SET source = 'agent' WHERE source = 'manual' AND email IN (
  SELECT lower(trim(json_extract(params_json, '$.email'))) FROM ai_actions
  WHERE tool = 'upsert_contact' AND status = 'executed' AND json_valid(params_json));
UPDATE contacts SET source = 'user' WHERE source = 'manual';
UPDATE contacts SET source = 'collected' WHERE source NOT IN ('user', 'agent', 'api');
)SQL";

// The name shown beside the account's address in the From of mail it sends:
// NULL while the user has not chosen one (sending then takes the name the
// account's own earlier mail carries), empty for the address alone. How IMAP
// and SMTP connections are protected ("auto", "ssl", "starttls"), and the
// SMTP login name where a provider wants another than the address. Why the
// last send of a draft failed, kept on the draft until a send succeeds. How
// often the user wrote to a contact, which puts them first in suggestions.
const char* M34 = R"SQL(
ALTER TABLE accounts ADD COLUMN display_name TEXT;
ALTER TABLE accounts ADD COLUMN imap_security TEXT NOT NULL DEFAULT 'auto';
ALTER TABLE accounts ADD COLUMN smtp_security TEXT NOT NULL DEFAULT 'auto';
ALTER TABLE accounts ADD COLUMN smtp_username TEXT NOT NULL DEFAULT '';
ALTER TABLE user_drafts ADD COLUMN send_error TEXT;
ALTER TABLE contacts ADD COLUMN written_count INTEGER NOT NULL DEFAULT 0;
)SQL";

// The recipients search again: the To and Cc addresses are indexed too, in
// columns of their own (to: and cc: look only there). The index is filled anew
// in the background as after migration 30; meanwhile searches use the current
// one. A fill that an older version left unfinished starts over, since its
// index lacks the new columns.
const char* M35 = R"SQL(
DROP TRIGGER IF EXISTS emails_fts_next_ai;
DROP TRIGGER IF EXISTS emails_fts_next_ad;
DROP TABLE IF EXISTS emails_fts_next;
DROP TABLE IF EXISTS emails_fts_fill;
CREATE TABLE emails_fts_fill (done_upto INTEGER NOT NULL, last_id INTEGER NOT NULL);
INSERT INTO emails_fts_fill(done_upto, last_id) SELECT 0, COALESCE(MAX(id), 0) FROM emails;
)SQL";

// Messages the model left without an answer: how often they were offered and
// when they may be offered again. Kept apart from the wide emails table; a
// message's row goes with it.
const char* M36 = R"SQL(
CREATE TABLE IF NOT EXISTS classify_attempts (
  email_id INTEGER PRIMARY KEY REFERENCES emails(id) ON DELETE CASCADE,
  attempts INTEGER NOT NULL,
  retry_at TEXT NOT NULL
);
)SQL";

// Replies and forwards the message got (the server's \\Answered and
// $Forwarded), shown as arrows in the list and kept in step with other clients.
// The copy of a draft in the server's Drafts folder: whether the user changed
// the draft at all (one opened and closed untouched is never copied), its
// revision, and where the copy of which revision lies. A deleted draft leaves
// its copy's place behind, so that the copy is removed after the row is gone.
const char* M37 = R"SQL(
ALTER TABLE emails ADD COLUMN answered INTEGER NOT NULL DEFAULT 0;
ALTER TABLE emails ADD COLUMN forwarded INTEGER NOT NULL DEFAULT 0;
ALTER TABLE user_drafts ADD COLUMN edited INTEGER NOT NULL DEFAULT 0;
ALTER TABLE user_drafts ADD COLUMN revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE user_drafts ADD COLUMN server_account_id INTEGER;
ALTER TABLE user_drafts ADD COLUMN server_folder TEXT;
ALTER TABLE user_drafts ADD COLUMN server_uid INTEGER;
ALTER TABLE user_drafts ADD COLUMN server_revision INTEGER;
CREATE TABLE IF NOT EXISTS server_draft_removals (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  folder TEXT NOT NULL,
  uid INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS user_drafts_server_copy_ad AFTER DELETE ON user_drafts
WHEN old.server_uid IS NOT NULL BEGIN
  INSERT INTO server_draft_removals(account_id, folder, uid) VALUES (old.server_account_id, old.server_folder, old.server_uid);
END;
)SQL";

// Conversations. A thread is a row of `threads`; `thread_keys` maps every
// message id a message has or refers to (the referred ones possibly never
// stored) to its thread, per account. Stored mail gets its thread_id from a
// background pass after the upgrade (thread_id NULL: not threaded yet), and
// its In-Reply-To, References, recipients' names and List-Unsubscribe from
// the server later (headers_done 0: not read yet; older versions kept none).
// The column's default marks every stored row at once: setting a value in
// each would rewrite every row, bodies included, during start-up.
const char* M38 = R"SQL(
ALTER TABLE emails ADD COLUMN thread_id INTEGER;
ALTER TABLE emails ADD COLUMN in_reply_to TEXT NOT NULL DEFAULT '';
ALTER TABLE emails ADD COLUMN refs TEXT NOT NULL DEFAULT '';
ALTER TABLE emails ADD COLUMN headers_done INTEGER NOT NULL DEFAULT 0;
ALTER TABLE emails ADD COLUMN list_unsubscribe TEXT NOT NULL DEFAULT '';
ALTER TABLE emails ADD COLUMN unsubscribe_one_click INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_emails_headers_pending ON emails(account_id, folder, uid) WHERE headers_done = 0;
CREATE INDEX IF NOT EXISTS idx_emails_thread ON emails(thread_id);
CREATE INDEX IF NOT EXISTS idx_emails_unthreaded ON emails(id) WHERE thread_id IS NULL;
CREATE TABLE IF NOT EXISTS threads (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  subject_key TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_threads_subject ON threads(account_id, subject_key);
CREATE TABLE IF NOT EXISTS thread_keys (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  message_key TEXT NOT NULL,
  thread_id INTEGER NOT NULL,
  PRIMARY KEY (account_id, message_key)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_thread_keys_thread ON thread_keys(thread_id);
-- Messages per conversation per folder, kept by triggers like email_counts,
-- so that a folder's conversations are counted without reading its messages.
-- A message not grouped yet counts as a conversation of its own (minus its id).
CREATE TABLE IF NOT EXISTS thread_counts (
  folder TEXT NOT NULL,
  archived_local INTEGER NOT NULL,
  account_id INTEGER NOT NULL,
  thread_key INTEGER NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY (folder, archived_local, account_id, thread_key)
) WITHOUT ROWID;
INSERT OR IGNORE INTO thread_counts(folder, archived_local, account_id, thread_key, n)
  SELECT folder, archived_local, account_id, -id, 1 FROM emails;
CREATE TRIGGER IF NOT EXISTS thread_counts_ai AFTER INSERT ON emails BEGIN
  INSERT INTO thread_counts(folder, archived_local, account_id, thread_key, n)
  VALUES (new.folder, new.archived_local, new.account_id, COALESCE(new.thread_id, -new.id), 1)
  ON CONFLICT (folder, archived_local, account_id, thread_key) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER IF NOT EXISTS thread_counts_ad AFTER DELETE ON emails BEGIN
  UPDATE thread_counts SET n = n - 1 WHERE folder = old.folder AND archived_local = old.archived_local
    AND account_id = old.account_id AND thread_key = COALESCE(old.thread_id, -old.id);
  DELETE FROM thread_counts WHERE folder = old.folder AND archived_local = old.archived_local
    AND account_id = old.account_id AND thread_key = COALESCE(old.thread_id, -old.id) AND n <= 0;
END;
CREATE TRIGGER IF NOT EXISTS thread_counts_au AFTER UPDATE OF folder, archived_local, account_id, thread_id ON emails
WHEN old.folder IS NOT new.folder OR old.archived_local IS NOT new.archived_local
  OR old.account_id IS NOT new.account_id OR old.thread_id IS NOT new.thread_id BEGIN
  UPDATE thread_counts SET n = n - 1 WHERE folder = old.folder AND archived_local = old.archived_local
    AND account_id = old.account_id AND thread_key = COALESCE(old.thread_id, -old.id);
  DELETE FROM thread_counts WHERE folder = old.folder AND archived_local = old.archived_local
    AND account_id = old.account_id AND thread_key = COALESCE(old.thread_id, -old.id) AND n <= 0;
  INSERT INTO thread_counts(folder, archived_local, account_id, thread_key, n)
  VALUES (new.folder, new.archived_local, new.account_id, COALESCE(new.thread_id, -new.id), 1)
  ON CONFLICT (folder, archived_local, account_id, thread_key) DO UPDATE SET n = n + 1;
END;
)SQL";

// The index being filled and the triggers that keep it current meanwhile. A
// row is deleted from it only when it is already in it. The recipients are
// indexed as their addresses separated by blanks (the stored JSON list's
// quotes and commas would only add tokens).
const char* SEARCH_INDEX_NEXT = R"SQL(
CREATE VIRTUAL TABLE IF NOT EXISTS emails_fts_next USING fts5(
  subject, sender_text, body_text, to_text, cc_text, content='', columnsize=0, tokenize='velmo_trigram');
CREATE TRIGGER IF NOT EXISTS emails_fts_next_ai AFTER INSERT ON emails BEGIN
  INSERT INTO emails_fts_next(rowid, subject, sender_text, body_text, to_text, cc_text)
  VALUES (new.id, new.subject, new.sender_name || ' ' || new.sender_email, new.body_text,
          (SELECT group_concat(value, ' ') FROM json_each(CASE WHEN json_valid(new.recipients) THEN new.recipients ELSE '[]' END)),
          (SELECT group_concat(value, ' ') FROM json_each(CASE WHEN json_valid(new.cc) THEN new.cc ELSE '[]' END)));
END;
CREATE TRIGGER IF NOT EXISTS emails_fts_next_ad AFTER DELETE ON emails
WHEN old.id <= (SELECT done_upto FROM emails_fts_fill) OR old.id > (SELECT last_id FROM emails_fts_fill) BEGIN
  INSERT INTO emails_fts_next(emails_fts_next, rowid, subject, sender_text, body_text, to_text, cc_text)
  VALUES ('delete', old.id, old.subject, old.sender_name || ' ' || old.sender_email, old.body_text,
          (SELECT group_concat(value, ' ') FROM json_each(CASE WHEN json_valid(old.recipients) THEN old.recipients ELSE '[]' END)),
          (SELECT group_concat(value, ' ') FROM json_each(CASE WHEN json_valid(old.cc) THEN old.cc ELSE '[]' END)));
END;
)SQL";

// The filled index takes the old one's place and name.
const char* SEARCH_INDEX_SWITCH = R"SQL(
DROP TRIGGER IF EXISTS emails_fts_ai;
DROP TRIGGER IF EXISTS emails_fts_ad;
DROP TRIGGER IF EXISTS emails_fts_next_ai;
DROP TRIGGER IF EXISTS emails_fts_next_ad;
DROP TABLE IF EXISTS emails_fts;
ALTER TABLE emails_fts_next RENAME TO emails_fts;
DROP TABLE emails_fts_fill;
CREATE TRIGGER emails_fts_ai AFTER INSERT ON emails BEGIN
  INSERT INTO emails_fts(rowid, subject, sender_text, body_text, to_text, cc_text)
  VALUES (new.id, new.subject, new.sender_name || ' ' || new.sender_email, new.body_text,
          (SELECT group_concat(value, ' ') FROM json_each(CASE WHEN json_valid(new.recipients) THEN new.recipients ELSE '[]' END)),
          (SELECT group_concat(value, ' ') FROM json_each(CASE WHEN json_valid(new.cc) THEN new.cc ELSE '[]' END)));
END;
CREATE TRIGGER emails_fts_ad AFTER DELETE ON emails BEGIN
  INSERT INTO emails_fts(emails_fts, rowid, subject, sender_text, body_text, to_text, cc_text)
  VALUES ('delete', old.id, old.subject, old.sender_name || ' ' || old.sender_email, old.body_text,
          (SELECT group_concat(value, ' ') FROM json_each(CASE WHEN json_valid(old.recipients) THEN old.recipients ELSE '[]' END)),
          (SELECT group_concat(value, ' ') FROM json_each(CASE WHEN json_valid(old.cc) THEN old.cc ELSE '[]' END)));
END;
)SQL";

#undef NOW

const log::Logger& _log() {
  static const log::Logger logger("db");
  return logger;
}

bool _column_exists(Connection& conn, const std::string& table, const std::string& column) {
  for (const auto& row : conn.all("SELECT name FROM pragma_table_info(?)", {table})) {
    if (row.text("name") == column) return true;
  }
  return false;
}

std::string_view _skip_space_and_comments(std::string_view s) {
  for (;;) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    if (s.substr(0, 2) == "--") {
      auto nl = s.find('\n');
      s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
      continue;
    }
    return s;
  }
}

// "ALTER TABLE t ADD COLUMN c ..." at the start of `s`: fills table and column.
bool _parse_add_column(std::string_view s, std::string& table, std::string& column) {
  auto word = [&s]() {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size() && (std::isalnum(static_cast<unsigned char>(s[n])) || s[n] == '_')) ++n;
    std::string w(s.substr(0, n));
    s.remove_prefix(n);
    return w;
  };
  auto upper = [](std::string w) {
    for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return w;
  };
  if (upper(word()) != "ALTER" || upper(word()) != "TABLE") return false;
  table = word();
  if (upper(word()) != "ADD" || upper(word()) != "COLUMN") return false;
  column = word();
  return !table.empty() && !column.empty();
}

// Runs a migration's statements one by one. A column that already exists is not
// added again: a database half-migrated by an older program (which applied a
// script's statements without a transaction) then still reaches the final shape.
void _apply_script(Connection& conn, const char* sql) {
  std::string_view rest(sql);
  for (;;) {
    rest = _skip_space_and_comments(rest);
    if (rest.empty()) return;
    std::string table, column;
    if (_parse_add_column(rest, table, column) && _column_exists(conn, table, column)) {
      auto end = rest.find(';');
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      continue;
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(conn.handle(), rest.data(), static_cast<int>(rest.size()), &stmt, &tail);
    if (rc != SQLITE_OK) throw SqliteError(rc, sqlite3_errmsg(conn.handle()));
    if (stmt) {
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      sqlite3_finalize(stmt);
      if (rc != SQLITE_DONE) throw SqliteError(rc, sqlite3_errmsg(conn.handle()));
    }
    rest = rest.substr(static_cast<size_t>(tail - rest.data()));
  }
}

}  // namespace

const std::vector<Migration>& migration_list() {
  static const std::vector<Migration> list = {
      {1, M1, {}},   {2, M2, {}},   {3, M3, {}},   {4, M4, {}},   {5, M5, {}},   {6, M6, {}},
      {7, M7, {}},   {8, M8, {}},   {9, M9, {}},   {10, M10, {}}, {11, M11, {}}, {12, M12, {}},
      {13, M13, {}}, {14, M14, {}}, {15, M15, {}}, {16, M16, {}}, {17, M17, {}}, {19, M19, {}},
      {20, M20, {}}, {21, M21, {}}, {22, M22, {}}, {23, M23, {}}, {24, M24, {}}, {25, M25, {}},
      {26, M26, {}}, {27, M27, {}}, {28, M28, {}}, {29, M29, {}},
      // Without mail there is nothing to fill: the new index is in place at once.
      {30, M30, [](Connection& conn) {
         prepare_search_fill(conn);
         if (!conn.scalar("SELECT 1 FROM emails LIMIT 1")) switch_search_index(conn);
       }},
      {31, M31, {}}, {32, M32, {}}, {33, M33, {}}, {34, M34, {}},
      {35, M35, [](Connection& conn) {
         prepare_search_fill(conn);
         if (!conn.scalar("SELECT 1 FROM emails LIMIT 1")) switch_search_index(conn);
       }},
      {36, M36, {}}, {37, M37, {}}, {38, M38, {}},
  };
  return list;
}

void run_migrations() { run_migrations(migration_list(), fresh_schema()); }

bool search_index_pending(Connection& conn) {
  return conn.scalar("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'emails_fts_fill'").has_value();
}

void prepare_search_fill(Connection& conn) { _apply_script(conn, SEARCH_INDEX_NEXT); }

void switch_search_index(Connection& conn) { _apply_script(conn, SEARCH_INDEX_SWITCH); }

std::string search_addresses_sql(const std::string& column) {
  return "(SELECT group_concat(value, ' ') FROM json_each(CASE WHEN json_valid(" + column + ") THEN " + column +
         " ELSE '[]' END))";
}

void run_migrations(const std::vector<Migration>& list) { run_migrations(list, nullptr); }

void run_migrations(const std::vector<Migration>& list, const char* fresh_script) {
  Connection& conn = get_conn();
  {
    std::lock_guard lock(migration_lock());
    conn.exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations ("
        " version INTEGER PRIMARY KEY,"
        " applied_at TEXT NOT NULL DEFAULT (datetime('now')))");
    std::set<long long> applied;
    for (const auto& row : conn.all("SELECT version FROM schema_migrations")) applied.insert(row.integer("version"));
    bool empty = applied.empty() && !conn.scalar(
                                        "SELECT 1 FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                                        "AND name <> 'schema_migrations' LIMIT 1");
    if (empty && fresh_script && *fresh_script) {
      conn.exec("BEGIN IMMEDIATE");
      try {
        conn.exec(fresh_script);
        for (const Migration& m : list) conn.run("INSERT INTO schema_migrations(version) VALUES(?)", {m.version});
        conn.exec("COMMIT");
      } catch (const std::exception& e) {
        try {
          conn.exec("ROLLBACK");
        } catch (...) {
        }
        _log().error("数据库创建失败: {}", e.what());
        throw;
      }
      return;
    }
    for (const Migration& m : list) {
      if (applied.count(m.version)) continue;
      conn.exec("BEGIN IMMEDIATE");
      try {
        _apply_script(conn, m.sql);
        if (m.data) m.data(conn);
        conn.run("INSERT INTO schema_migrations(version) VALUES(?)", {m.version});
        conn.exec("COMMIT");
      } catch (const std::exception& e) {
        try {
          conn.exec("ROLLBACK");
        } catch (...) {
        }
        _log().error("数据库迁移 {} 失败: {}", m.version, e.what());
        throw;
      }
    }
  }
  int filled = backfill_date_sort(conn);
  if (filled > 0) _log().info("date_sort 回填 {} 行", filled);
}

int backfill_date_sort(Connection& conn) {
  // The index on date_sort answers "IS NULL" without reading the mail bodies.
  auto rows = conn.all("SELECT id, date FROM emails WHERE date_sort IS NULL AND date IS NOT NULL");
  if (rows.empty()) return 0;
  int filled = 0;
  conn.exec("BEGIN IMMEDIATE");
  try {
    for (const auto& row : rows) {
      auto parsed = timeutil::parse_iso8601(row.text("date"));
      if (!parsed) continue;  // stays NULL and is tried again at the next start
      conn.run("UPDATE emails SET date_sort = ? WHERE id = ?",
               {timeutil::format_iso_utc(parsed->utc), row.integer("id")});
      ++filled;
    }
    conn.exec("COMMIT");
  } catch (...) {
    try {
      conn.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
  return filled;
}

}  // namespace velmo::db
