#!/usr/bin/env bash
# Sending a draft with a large attachment through the HTTP API against the
# loopback SMTP sink and Dovecot of scripts/testenv.sh (started and stopped by
# the caller): the time from the send request to the moment the sink has
# accepted the message, and the service's peak resident memory (VmHWM) while
# sending, next to the attachment's size.
#
#   bench/send_attachment.sh [MEGABYTES] [RUNS]     attachment size (default 10), runs (default 3)
#
# Needs VELMO_TESTENV_DIR and VELMO_TESTENV_PORT_BASE of a running test
# environment. BUILD picks the build tree (default build/release, built with
# -DVELMO_BENCH=ON; BUILD=build/dev measures an existing debug tree as it is).
# The peak is reset (/proc/PID/clear_refs) after the upload, so it covers the
# send alone: building the message, SMTP and the copy appended to Sent.
set -euo pipefail
cd "$(dirname "$0")/.."
MB=${1:-10}
RUNS=${2:-3}
BUILD=${BUILD:-build/release}
: "${VELMO_TESTENV_DIR:?start scripts/testenv.sh and export VELMO_TESTENV_DIR}"
: "${VELMO_TESTENV_PORT_BASE:?export VELMO_TESTENV_PORT_BASE}"
export SSL_CERT_FILE=$VELMO_TESTENV_DIR/certs/bundle.crt  # the system bundle plus the test CA

if [ "$BUILD" = build/release ]; then
  scripts/deps.sh bench
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMO_BENCH=ON >/dev/null
  ninja -C "$BUILD" velmo >/dev/null
fi

W=$(mktemp -d)
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
VELMO_DATA_DIR="$W/data" "$BUILD/velmo" --no-browser --port "$PORT" > "$W/velmo.out" 2>&1 &
VELMO_PID=$!
trap 'kill $VELMO_PID 2>/dev/null || true; wait $VELMO_PID 2>/dev/null || true; rm -rf "$W"' EXIT

/usr/bin/python3 - "$PORT" "$VELMO_PID" "$W" "$MB" "$RUNS" <<'EOF'
import json, os, secrets, sys, threading, time, urllib.error, urllib.request

port, pid, work, mb, runs = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
base = int(os.environ["VELMO_TESTENV_PORT_BASE"])
sink = os.path.join(os.environ["VELMO_TESTENV_DIR"], "smtp", "out")
url = "http://127.0.0.1:%d" % port

for _ in range(500):
    try:
        urllib.request.urlopen(url + "/api/health", timeout=1)
        break
    except OSError:
        time.sleep(0.02)
cookie = "velmo_token=" + open(os.path.join(work, "data", "access-token")).read().strip()

def call(method, path, body=None, ctype="application/json"):
    data = json.dumps(body).encode() if isinstance(body, (dict, list)) else body
    req = urllib.request.Request(url + path, data=data, method=method,
                                 headers={"Cookie": cookie, "Content-Type": ctype})
    try:
        with urllib.request.urlopen(req, timeout=300) as r:
            return json.loads(r.read())
    except urllib.error.HTTPError as e:
        sys.exit("%s %s: %d %s" % (method, path, e.code, e.read().decode(errors="replace")))

def status(field):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024  # MiB
    return 0.0

user = "bench-%s@velmo.test" % secrets.token_hex(4)
account = call("POST", "/api/accounts", {"email": user, "password": "pw-" + user,
                                         "imap_server": "localhost", "imap_port": base + 993,
                                         "smtp_server": "localhost", "smtp_port": base + 587})["account"]["id"]
time.sleep(2)  # let the first sync of the empty mailbox finish
attachment = os.urandom(mb * 1024 * 1024)
print("attachment: %d MiB; service at rest: VmRSS %.1f MiB" % (mb, status("VmRSS")))
for run in range(runs):
    marker = secrets.token_hex(8)
    draft = call("POST", "/api/user-drafts", {"account_id": account, "to_addrs": "to@example.com",
                                              "subject": "bench " + marker, "body_html": "<p>见附件</p>"})["draft"]["id"]
    boundary = "bench" + secrets.token_hex(8)
    body = (("--%s\r\nContent-Disposition: form-data; name=\"files\"; filename=\"data.bin\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode() + attachment +
            ("\r\n--%s--\r\n" % boundary).encode())
    call("POST", "/api/user-drafts/%d/attachments" % draft, body, "multipart/form-data; boundary=" + boundary)
    before = set(os.listdir(sink))
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")  # resets VmHWM to the current resident size
    rss_before = status("VmRSS")
    start = time.monotonic()
    accepted = None
    done = threading.Event()
    def watch():
        global accepted
        while not done.is_set():
            for name in set(os.listdir(sink)) - before:
                if name.endswith(".json"):
                    eml = os.path.join(sink, name[:-5] + ".eml")
                    with open(eml, "rb") as f:
                        if marker.encode() in f.read(4096):
                            accepted = time.monotonic() - start
                            return
                    before.add(name)
            time.sleep(0.002)
    t = threading.Thread(target=watch)
    t.start()
    call("POST", "/api/user-drafts/%d/send" % draft, {})
    answered = time.monotonic() - start
    t.join(timeout=30)
    done.set()
    peak = status("VmHWM")
    print("run %d: accepted by the sink after %.3f s (route answered after %.3f s, Sent copy included); "
          "peak RSS while sending %.1f MiB (%.1f MiB above the %.1f MiB before)"
          % (run + 1, accepted if accepted is not None else float("nan"), answered, peak, peak - rss_before,
             rss_before))
EOF
