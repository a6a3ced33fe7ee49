#!/usr/bin/env bash
# Ingest: real list mail parsed, stored and full-text indexed by Velmo's message
# store (bench/ingest_bench.cpp), against `notmuch new` indexing the same
# message files, in the same run.
#
#   bench/ingest.sh [N]     the first N messages of linux-mips-15k (default: all 15,000)
#
# Needs ../shared/corpus (skips with a message without it). Builds build/release
# with -DVELMO_BENCH=ON (optimised, no sanitizers); installs the "bench" packages.
set -euo pipefail
cd "$(dirname "$0")/.."
N=${1:-15000}
. bench/lib.sh
find_corpus
build_bench ingest_bench

W=$(mktemp -d /tmp/velmo-ingest-bench-XXXXXX)
trap 'rm -rf "$W"' EXIT
split_corpus "$W/mail" "$N"
COUNT=$(ls "$W/mail/cur" | wc -l)
echo "messages: $COUNT ($(du -sm "$W/mail" | cut -f1) MB) from linux-mips-15k"

echo "--- velmo: parse + store + full-text index (one autocommit insert per message, as the sync does)"
read -r v_wall v_user v_sys v_rss < <(timed "$BUILD/bench/ingest_bench" "$W/mail")
cat "$W/out"

mkdir -p "$W/nm/db"
cat > "$W/nm/config" <<EOF
[database]
path=$W/nm/db
mail_root=$W/mail
[user]
name=Bench
primary_email=bench@example.test
[new]
tags=unread;inbox;
[maildir]
synchronize_flags=true
EOF
echo "--- notmuch new on the same files"
read -r n_wall n_user n_sys n_rss < <(NOTMUCH_CONFIG=$W/nm/config timed notmuch new)
tail -n 2 "$W/out"

/usr/bin/python3 - "$COUNT" "$v_wall" "$v_user" "$v_sys" "$v_rss" "$n_wall" "$n_user" "$n_sys" "$n_rss" <<'PY'
import sys
n = int(sys.argv[1])
vw, vu, vs, vr, nw, nu, ns, nr = map(float, sys.argv[2:])
vc, nc = vu + vs, nu + ns
print("%-10s %9s %9s %11s %14s %9s" % ("", "wall s", "cpu s", "msgs/s", "cpu s/1000", "max MB"))
print("%-10s %9.2f %9.2f %11.0f %14.3f %9.0f" % ("velmo", vw, vc, n / vw, vc / n * 1000, vr / 1024))
print("%-10s %9.2f %9.2f %11.0f %14.3f %9.0f" % ("notmuch", nw, nc, n / nw, nc / n * 1000, nr / 1024))
print("velmo / notmuch: cpu %.2fx, wall %.2fx" % (vc / nc, vw / nw))
PY
