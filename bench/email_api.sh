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
  "$BUILD/bench/email_api_bench" load "$WORK/data" "$WORK/maildir" "$COUNT" "$WORK/mips.mbox" "$WORK/zh.mbox"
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
  touch "$WORK/loaded"
fi
echo "database: $(du -sh "$WORK/data/velmo.db" | cut -f1), notmuch: $(du -sh "$WORK/nm" | cut -f1)"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
VELMO_DATA_DIR="$WORK/data" "$BUILD/velmo" --no-browser --port "$PORT" > "$WORK/velmo.out" 2>&1 &
VELMO_PID=$!
trap 'kill $VELMO_PID 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$PORT/api/health" >/dev/null && break
  sleep 0.1
done

# The queries: a word in 250 of the 100,000 messages, one in more than half of
# them, a rare Chinese three-character phrase, and a two-character Chinese word
# (the substring path).
"$BUILD/bench/email_api_bench" measure "$PORT" "$RUNS" "$WORK/notmuch-config" \
  "list=limit=50" \
  "list_inbox_unread=folder=INBOX&is_read=false" \
  "list_category=category=work" \
  "search_rare=q=${RARE:-tlbmiss}" \
  "search_common=q=${COMMON:-kernel}" \
  "search_zh3=q=${ZH3:-手机号}" \
  "search_zh2=q=${ZH2:-邮件}"
