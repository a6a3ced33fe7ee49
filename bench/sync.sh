#!/usr/bin/env bash
# Sync: a 10,000-message mailbox on a private Dovecot of the test environment
# brought in through Velmo's real sync engine and history backfill
# (bench/sync_bench.cpp: first sync of 25, then backfill cycles of 2,000), and
# by `mbsync` into a Maildir, in the same run.
#
#   bench/sync.sh [N]      N messages (default 10000) of linux-mips-15k in INBOX
#
# Velmo runs twice: with every wait at zero (the cost of the work itself) and
# with the production pauses (0.2 s per page of 25, 1 s per folder pass), which
# dominate its wall time by design. mbsync runs with FSync yes (its default) and
# no. Needs ../shared/corpus (skips with a message without it).
set -euo pipefail
cd "$(dirname "$0")/.."
N=${1:-10000}
. bench/lib.sh
find_corpus
build_bench sync_bench

export VELMO_TESTENV_DIR=${VELMO_TESTENV_DIR:-$PWD/$BUILD/bench-testenv}
scripts/testenv.sh install
VELMO_TESTENV_PORT_BASE=$(scripts/testenv.sh free-base)
export VELMO_TESTENV_PORT_BASE
W=$(mktemp -d /tmp/velmo-sync-bench-XXXXXX)
trap 'scripts/testenv.sh stop >/dev/null || true; rm -rf "$W"' EXIT
scripts/testenv.sh start >/dev/null
PORT=$((VELMO_TESTENV_PORT_BASE + 993))
export SSL_CERT_FILE=$VELMO_TESTENV_DIR/certs/bundle.crt

USER_NAME=syncbench-$$@velmo.test
PASS=pw-$USER_NAME
split_corpus "$W/src" "$N"
MAILDIR=$VELMO_TESTENV_DIR/dovecot/mail/$USER_NAME/Maildir
mkdir -p "$MAILDIR/cur" "$MAILDIR/new" "$MAILDIR/tmp"
cp "$W/src/cur/"* "$MAILDIR/cur/"
if [ "$(id -u)" -eq 0 ]; then chown -R vmail:vmail "$VELMO_TESTENV_DIR/dovecot/mail/$USER_NAME"
else sudo chown -R vmail:vmail "$VELMO_TESTENV_DIR/dovecot/mail/$USER_NAME"; fi
echo "mailbox: $(ls "$MAILDIR/cur" | wc -l) messages, $(du -sm "$MAILDIR/cur" | cut -f1) MB, linux-mips-15k"

mbsync_run() {   # mbsync_run FSYNC(yes|no) -> timing line
  rm -rf "$W/mb"; mkdir -p "$W/mb"
  cat > "$W/mbsyncrc" <<EOF
FSync $1
IMAPAccount bench
Host localhost
Port $PORT
User $USER_NAME
Pass $PASS
SSLType IMAPS
CertificateFile $VELMO_TESTENV_DIR/certs/ca.crt
PipelineDepth 50

IMAPStore bench-far
Account bench

MaildirStore bench-near
Path $W/mb/
Inbox $W/mb/INBOX
SubFolders Verbatim

Channel bench
Far :bench-far:
Near :bench-near:
Patterns *
Create Near
Sync Pull
SyncState *
EOF
  timed mbsync -q -c "$W/mbsyncrc" -a
}

# Dovecot builds its index on first access: a warm-up pass, not measured.
mbsync_run no >/dev/null

echo "--- velmo, no pauses"
read -r v_wall v_user v_sys v_rss < <(timed "$BUILD/bench/sync_bench" localhost "$PORT" "$USER_NAME" "$PASS")
cat "$W/out"
echo "--- velmo, production pauses"
read -r p_wall p_user p_sys p_rss < <(timed "$BUILD/bench/sync_bench" localhost "$PORT" "$USER_NAME" "$PASS" --production-pauses)
cat "$W/out"
echo "--- mbsync"
read -r m_wall m_user m_sys m_rss < <(mbsync_run yes)
echo "FSync yes: $(ls "$W/mb/INBOX/cur" | wc -l) messages"
read -r f_wall f_user f_sys f_rss < <(mbsync_run no)
echo "FSync no:  $(ls "$W/mb/INBOX/cur" | wc -l) messages"

/usr/bin/python3 - "$N" "$v_wall" "$v_user" "$v_sys" "$v_rss" "$p_wall" "$p_user" "$p_sys" "$p_rss" \
  "$m_wall" "$m_user" "$m_sys" "$m_rss" "$f_wall" "$f_user" "$f_sys" "$f_rss" <<'PY'
import sys
n = int(sys.argv[1])
rows = [("velmo, no pauses", *map(float, sys.argv[2:6])), ("velmo, prod pauses", *map(float, sys.argv[6:10])),
        ("mbsync FSync yes", *map(float, sys.argv[10:14])), ("mbsync FSync no", *map(float, sys.argv[14:18]))]
print("%-20s %8s %8s %8s %8s %8s" % ("", "wall s", "user s", "sys s", "cpu s", "max MB"))
for name, w, u, s, r in rows:
    print("%-20s %8.2f %8.2f %8.2f %8.2f %8.0f" % (name, w, u, s, u + s, r / 1024))
v = rows[0][2] + rows[0][3]
for name, w, u, s, r in rows[2:]:
    print("velmo cpu / %s cpu: %.2fx" % (name, v / (u + s)))
PY
