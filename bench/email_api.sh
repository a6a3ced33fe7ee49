#!/usr/bin/env bash
# Message list and search latency through the HTTP API on a large mailbox, and
# notmuch on the same messages in the same run.
#
#   bench/email_api.sh [COUNT] [RUNS]     COUNT messages (default 100000), RUNS per case (default 30)
#
# The messages are ../shared/corpus/mail/linux-mips-15k.mbox.gz and
# zh-wild-open.mbox.gz, replicated with fresh Message-IDs and UIDs up to COUNT,
# stored the way a sync stores them and written as a Maildir for notmuch (both
# kept under build/release/bench-email/COUNT and reused by later runs; delete
# the directory to load again). notmuch indexes with XAPIAN_CJK_NGRAM=1 so that
# it can find Chinese words at all. Builds build/release with -DVELMO_BENCH=ON.
#
# The database is loaded as the version before the current search index wrote
# it and kept in that state (velmo.db.older); every run starts the service on a
# fresh copy, so it measures the upgrade too: the time to the first healthy
# answer, the time the background fill of the new index takes, and the size of
# the database before and after (pages in use, per 100,000 messages).
set -euo pipefail
cd "$(dirname "$0")/.."
COUNT=${1:-100000}
RUNS=${2:-30}
BUILD=build/release

scripts/deps.sh bench
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMO_BENCH=ON >/dev/null
ninja -C "$BUILD" velmo email_api_bench

CORPUS=""
for d in .. ../.. ../../..; do
  if [ -f "$d/shared/corpus/mail/linux-mips-15k.mbox.gz" ]; then CORPUS=$(cd "$d/shared/corpus/mail" && pwd); break; fi
done
[ -n "$CORPUS" ] || { echo "skipped: ../shared/corpus/mail is not there" >&2; exit 0; }

WORK=$PWD/$BUILD/bench-email/$COUNT
export XAPIAN_CJK_NGRAM=1
if [ ! -f "$WORK/loaded" ]; then
  rm -rf "$WORK"
  mkdir -p "$WORK/nm"
  gzip -dc "$CORPUS/linux-mips-15k.mbox.gz" > "$WORK/mips.mbox"
  gzip -dc "$CORPUS/zh-wild-open.mbox.gz" > "$WORK/zh.mbox"
  "$BUILD/bench/email_api_bench" load --older-index "$WORK/data" "$WORK/maildir" "$COUNT" "$WORK/mips.mbox" "$WORK/zh.mbox" \
    | tee "$WORK/load.out"
  rm -f "$WORK/mips.mbox" "$WORK/zh.mbox"
  cat > "$WORK/notmuch-config" <<EOF
[database]
path=$WORK/nm
mail_root=$WORK/maildir
[user]
name=Bench
primary_email=bench@velmo.test
[new]
tags=unread;inbox;
[maildir]
synchronize_flags=false
EOF
  echo "notmuch new (XAPIAN_CJK_NGRAM=1):"
  /usr/bin/time -f "  %e s wall, %U s user, %M KB max RSS" env NOTMUCH_CONFIG="$WORK/notmuch-config" notmuch new --quiet
  cp "$WORK/data/velmo.db" "$WORK/velmo.db.older"
  touch "$WORK/loaded"
fi
grep "HTML-only" "$WORK/load.out" 2>/dev/null || true
rm -f "$WORK/data/velmo.db-wal" "$WORK/data/velmo.db-shm"
cp "$WORK/velmo.db.older" "$WORK/data/velmo.db"

# Bytes in pages in use (free pages left by dropped tables not counted), per
# 100,000 messages.
db_size() {
  sqlite3 "$WORK/data/velmo.db" \
    "SELECT printf('%.1f MB per 100,000 messages', (p.page_count - f.freelist_count) * s.page_size / 1e6 * 100000 / $COUNT) FROM pragma_page_count p, pragma_freelist_count f, pragma_page_size s"
}
echo "database before the upgrade: $(db_size); notmuch: $(du -sh "$WORK/nm" | cut -f1)"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
START=$(date +%s.%N)
VELMO_DATA_DIR="$WORK/data" "$BUILD/velmo" --no-browser --port "$PORT" > "$WORK/velmo.out" 2>&1 &
VELMO_PID=$!
trap 'kill $VELMO_PID 2>/dev/null || true' EXIT
# Every route but the launch ones needs the access token the service writes
# into its data directory at start.
for _ in $(seq 1 1000); do
  TOKEN=$(cat "$WORK/data/access-token" 2>/dev/null || true)
  [ -n "$TOKEN" ] && curl -sf -H "Cookie: velmo_token=$TOKEN" "http://127.0.0.1:$PORT/api/health" >/dev/null && break
  sleep 0.02
done
export VELMO_ACCESS_TOKEN=$TOKEN
echo "first healthy answer after start: $(echo "$(date +%s.%N) - $START" | bc) s"
while [ "$(sqlite3 "$WORK/data/velmo.db" "SELECT COUNT(*) FROM sqlite_master WHERE name = 'emails_fts_fill'")" != 0 ]; do
  sleep 0.5
done
echo "search index filled in the background after: $(echo "$(date +%s.%N) - $START" | bc) s"
echo "database after the upgrade: $(db_size)"

# The queries: a word in 250 of the 100,000 messages, one in more than half of
# them, a rare Chinese three-character phrase, two-character Chinese words (the
# short-query path; 发票 also in its traditional form 發票), a word found only
# in the text of HTML-only messages; then the query language: two words (ANDed,
# as notmuch does), the same ranked by relevance, a phrase, an exclusion, OR,
# from: with a word, an address that is often only among the recipients, to:,
# and two Chinese words. notmuch gets its own spelling where it differs; its
# to: also covers Cc.
"$BUILD/bench/email_api_bench" measure "$PORT" "$RUNS" "$WORK/notmuch-config" \
  "list=limit=50" \
  "list_inbox_unread=folder=INBOX&is_read=false" \
  "list_category=category=work" \
  "search_rare=q=${RARE:-tlbmiss}" \
  "search_common=q=${COMMON:-kernel}" \
  "search_zh3=q=${ZH3:-手机号}" \
  "search_zh2=q=${ZH2:-邮件}" \
  "search_zh2_invoice=q=${ZH2B:-发票}" \
  "search_html_only=q=${HTML_WORD:-unsubscribe}" \
  "search_two_words=q=${TWO:-page fault}" \
  "search_two_words_rare=q=${TWO_RARE:-loongson hotplug}" \
  "search_two_words_ranked=q=${TWO:-page fault}&sort=relevance||${TWO:-page fault}" \
  "search_phrase=q=\"${PHRASE:-cache coherency}\"" \
  "search_exclude=q=${EXCL:-ftrace -patch}||${EXCL_NM:-ftrace and not patch}" \
  "search_or=q=${OR_Q:-ftrace OR kprobe}||${OR_NM:-ftrace or kprobe}" \
  "search_from_word=q=from:${FROM:-chenhc@lemote.com} ${FROM_WORD:-hotplug}" \
  "search_recipient=q=${RCPT:-chenhc@lemote.com}" \
  "search_to=q=to:${RCPT:-chenhc@lemote.com}" \
  "search_zh_two=q=${ZH_TWO:-邮件 手机号}"

# What the recipients add to the index: the index's pages beside those of an
# index of the same mail without the To and Cc columns, built in a copy.
if [ -n "${INDEX_GROWTH:-1}" ]; then
  rm -rf "$WORK/growth" && mkdir -p "$WORK/growth"
  sqlite3 "$WORK/data/velmo.db" ".backup '$WORK/growth/velmo.db'"
  "$BUILD/bench/email_api_bench" growth "$WORK/growth"
  rm -rf "$WORK/growth"
fi
