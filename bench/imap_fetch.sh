#!/usr/bin/env bash
# Raw IMAP fetch throughput (fetch + parse, no database) and MIME parser MB/s
# against a private Dovecot of the test environment.
#
#   bench/imap_fetch.sh [N]        N messages (default 5000) in a fresh INBOX
#
# The messages are the first N of ../shared/corpus/mail/linux-mips-15k.mbox.gz
# (real list mail) when that corpus is there, else synthetic ones. They are put
# into the mailbox as Maildir files, so loading costs nothing measurable.
# Builds build/release with -DVELMO_BENCH=ON (optimised, no sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."
N=${1:-5000}
BUILD=build/release

scripts/deps.sh test
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMO_BENCH=ON >/dev/null
ninja -C "$BUILD" imap_fetch_bench

export VELMO_TESTENV_DIR=${VELMO_TESTENV_DIR:-$PWD/$BUILD/bench-testenv}
scripts/testenv.sh install
VELMO_TESTENV_PORT_BASE=$(scripts/testenv.sh free-base)
export VELMO_TESTENV_PORT_BASE
trap 'scripts/testenv.sh stop >/dev/null || true' EXIT
scripts/testenv.sh start

CORPUS=""
for d in .. ../.. ../../..; do
  if [ -f "$d/shared/corpus/mail/linux-mips-15k.mbox.gz" ]; then CORPUS=$d/shared/corpus/mail/linux-mips-15k.mbox.gz; break; fi
done
USER_NAME=bench-$$@velmo.test
MAILDIR=$VELMO_TESTENV_DIR/dovecot/mail/$USER_NAME/Maildir
mkdir -p "$MAILDIR/cur" "$MAILDIR/new" "$MAILDIR/tmp"
/usr/bin/python3 - "$N" "$MAILDIR/cur" "$CORPUS" <<'PY'
import gzip, os, random, sys
n, out, corpus = int(sys.argv[1]), sys.argv[2], sys.argv[3]

def synthetic():
    rnd = random.Random(1)
    words = "quarterly budget review zebra migration project meeting 季度 预算 项目 会议".split()
    for i in range(n):
        body = "\r\n".join(" ".join(rnd.choice(words) for _ in range(12)) for _ in range(rnd.randint(5, 400)))
        yield ("From: Sender %d <s%d@example.com>\r\nTo: bench@velmo.test\r\nSubject: message %d\r\n"
               "Date: Thu, 17 Sep 2026 22:31:05 +0800\r\nMessage-ID: <%d@bench>\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\n%s\r\n" % (i, i, i, i, body)).encode()

def from_mbox(path):
    msg, count = [], 0
    with gzip.open(path, "rb") as f:
        prev_blank = True
        for line in f:
            if line.startswith(b"From ") and prev_blank:
                if msg:
                    yield b"".join(msg)
                    count += 1
                    if count >= n:
                        return
                msg = []
                prev_blank = False
                continue
            if line.startswith(b">") and line.lstrip(b">").startswith(b"From "):
                line = line[1:]  # mboxrd quoting
            msg.append(line)
            prev_blank = line.strip() == b""
        if msg and count < n:
            yield b"".join(msg)

source = from_mbox(corpus) if corpus else synthetic()
total = 0
for i, data in enumerate(source):
    name = "%d.M%dP1.bench,S=%d:2," % (1600000000 + i, i, len(data))
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
    total += len(data)
print("loaded %d messages, %.1f MB, from %s" % (i + 1, total / 1e6, corpus or "the synthetic generator"))
PY
if [ "$(id -u)" -eq 0 ]; then chown -R vmail:vmail "$VELMO_TESTENV_DIR/dovecot/mail/$USER_NAME"; else sudo chown -R vmail:vmail "$VELMO_TESTENV_DIR/dovecot/mail/$USER_NAME"; fi

export SSL_CERT_FILE=$VELMO_TESTENV_DIR/certs/bundle.crt
echo "--- chunks of 25 without the pause (raw throughput)"
"$BUILD/bench/imap_fetch_bench" localhost $((VELMO_TESTENV_PORT_BASE + 993)) "$USER_NAME" "pw-$USER_NAME" 25 0
echo "--- chunks of 25 with the 0.2 s pause, as a sync runs"
"$BUILD/bench/imap_fetch_bench" localhost $((VELMO_TESTENV_PORT_BASE + 993)) "$USER_NAME" "pw-$USER_NAME" 25 200 | head -2
