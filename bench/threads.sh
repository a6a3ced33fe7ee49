#!/usr/bin/env bash
# Conversations: grouping a large mailbox from scratch, one message at a time,
# the conversation list beside the message list, and agreement with notmuch's
# threads on the linux-mips corpus (real list mail, with its real faults).
#
#   bench/threads.sh [COUNT] [RUNS]    COUNT messages (default 100000), RUNS per list case (default 30)
#
# The corpus is stored once unchanged (for the agreement, beside `notmuch new`
# on the same messages) and once replicated up to COUNT, each copy with its
# ids rewritten so that it keeps the corpus's threads to itself. Both are kept
# under build/release/bench-threads and reused; delete it to load again.
set -euo pipefail
cd "$(dirname "$0")/.."
COUNT=${1:-100000}
RUNS=${2:-30}
source bench/lib.sh
find_corpus
build_bench thread_bench
TOOL=$BUILD/bench/thread_bench
WORK=$PWD/$BUILD/bench-threads
mkdir -p "$WORK"

if [ ! -f "$WORK/mips.mbox" ]; then gzip -dc "$CORPUS/mail/linux-mips-15k.mbox.gz" > "$WORK/mips.mbox"; fi
CORPUS_COUNT=$(grep -c '^From ' "$WORK/mips.mbox" || true)

echo "== agreement with notmuch on the corpus ($CORPUS_COUNT messages)"
if [ ! -f "$WORK/corpus/loaded" ]; then
  rm -rf "$WORK/corpus"
  mkdir -p "$WORK/corpus/nm"
  "$TOOL" load "$WORK/corpus/data" "$CORPUS_COUNT" "$WORK/mips.mbox" "$WORK/corpus/maildir"
  cat > "$WORK/corpus/notmuch-config" <<CONF
[database]
path=$WORK/corpus/nm
mail_root=$WORK/corpus/maildir
[user]
name=Bench
primary_email=bench@velmo.test
[new]
tags=inbox;
[maildir]
synchronize_flags=false
CONF
  NOTMUCH_CONFIG="$WORK/corpus/notmuch-config" notmuch new --quiet
  touch "$WORK/corpus/loaded"
fi
NOTMUCH_CONFIG="$WORK/corpus/notmuch-config" notmuch show --format=json --body=false '*' > "$WORK/corpus/notmuch.json"
"$TOOL" agree "$WORK/corpus/data" "$WORK/corpus/notmuch.json"

echo "== $COUNT messages"
if [ ! -f "$WORK/$COUNT/loaded" ]; then
  rm -rf "$WORK/$COUNT"
  "$TOOL" load "$WORK/$COUNT/data" "$COUNT" "$WORK/mips.mbox"
  touch "$WORK/$COUNT/loaded"
fi
taskset -c 0 "$TOOL" measure "$WORK/$COUNT/data" "$RUNS"
