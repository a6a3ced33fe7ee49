#!/usr/bin/env bash
# Loopback mail servers for the tests: Dovecot (IMAPS and IMAP+STARTTLS, test CA,
# special-use folders, UIDPLUS and MOVE, XOAUTH2 through a token-introspection
# stub), an SMTP sink (implicit TLS and STARTTLS with AUTH; it records each
# envelope and message), SOCKS4/SOCKS5 proxies (dante, one open, one with a user
# name and password) and HTTP CONNECT proxies (tinyproxy, open and with Basic auth).
#
#   scripts/testenv.sh install   system packages and users (idempotent; root or sudo)
#   scripts/testenv.sh start     start everything and wait until it answers
#   scripts/testenv.sh stop
#   scripts/testenv.sh status
#   scripts/testenv.sh free-base prints a port base whose ports are all free
#
# Environment:
#   VELMO_TESTENV_DIR        state directory (default ${TMPDIR:-/tmp}/velmo-testenv); it and
#                            its parents must be searchable by unprivileged users
#   VELMO_TESTENV_PORT_BASE  ports are BASE + the usual numbers (default 10000):
#     IMAPS +993, IMAP +143, introspection +80, SMTPS +465, submission +587,
#     SOCKS open +1080 (SOCKS4 and 5), SOCKS user/password +1081,
#     HTTP CONNECT open +1082, HTTP CONNECT Basic auth +1083
# Accounts: alice/alice-pass, bob/bob-pass, bench/bench-pass; XOAUTH2 token
# ya29.test-token-alice for alice; proxy user velmoproxy/proxy-pass. Any other
# user name logs in to Dovecot and the SMTP sink with the password "pw-" + name,
# so tests make fresh mailboxes by picking new names.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
FILES=$HERE/testenv
T=${VELMO_TESTENV_DIR:-${TMPDIR:-/tmp}/velmo-testenv}
BASE=${VELMO_TESTENV_PORT_BASE:-10000}
PY=/usr/bin/python3   # Debian's python: python3-aiosmtpd is installed for it
PIDS=$T/pids

P_INTROSPECT=$((BASE + 80)) P_IMAP=$((BASE + 143)) P_IMAPS=$((BASE + 993))
P_SMTPS=$((BASE + 465)) P_SUBMISSION=$((BASE + 587))
P_SOCKS=$((BASE + 1080)) P_SOCKS_AUTH=$((BASE + 1081)) P_HTTP=$((BASE + 1082)) P_HTTP_AUTH=$((BASE + 1083))
ALL_PORTS="$P_INTROSPECT $P_IMAP $P_IMAPS $P_SMTPS $P_SUBMISSION $P_SOCKS $P_SOCKS_AUTH $P_HTTP $P_HTTP_AUTH"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

wait_tcp() {   # bounded: 10 s
  for _ in $(seq 1 200); do
    port_open "$1" && return 0
    sleep 0.05
  done
  echo "testenv: port $1 did not open" >&2; return 1
}

alive() {      # a daemon's zombie counts as dead (PID 1 may not reap orphans)
  [ -e "/proc/$1" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]
}

# An open port is not enough: wait until the greeting says the server is ready.
wait_imap_greeting() {
  local line
  for _ in $(seq 1 100); do
    if exec 3<>"/dev/tcp/127.0.0.1/$P_IMAP" 2>/dev/null; then
      line=""; read -r -t 5 line <&3 || true; exec 3<&- 3>&-
      case "$line" in "* OK "*ready*) return 0 ;; esac
    fi
    sleep 0.05
  done
  echo "testenv: no IMAP greeting" >&2; return 1
}

stop_pid() {   # TERM, then KILL after 5 s
  local f=$1 p
  [ -s "$f" ] || return 0
  p=$(cat "$f")
  if alive "$p"; then
    as_root kill "$p" 2>/dev/null || true
    for _ in $(seq 1 100); do alive "$p" || break; sleep 0.05; done
    if alive "$p"; then as_root kill -9 "$p" 2>/dev/null || true; fi
  fi
  rm -f "$f"
}

# Dovecot's and the proxies' unprivileged processes must reach the state dir.
check_searchable() {
  local p
  p=$(cd "$T" && pwd)
  while [ "$p" != / ]; do
    case "$(stat -c %A "$p")" in
      ?????????x|?????????t) ;;
      *) echo "testenv: $p is not searchable by other users; set VELMO_TESTENV_DIR elsewhere" >&2; return 1 ;;
    esac
    p=$(dirname "$p")
  done
}

do_install() {
  local pkgs="dovecot-imapd python3-aiosmtpd dante-server tinyproxy openssl"
  local missing="" p
  for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
  done
  if [ -n "$missing" ]; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -q
    # shellcheck disable=SC2086
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q \
      --no-install-recommends $missing
  fi
  # Dovecot refuses uid 0 for mail; dante checks proxy passwords against the system.
  id -u vmail >/dev/null 2>&1 ||
    as_root useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin vmail
  if ! id -u velmoproxy >/dev/null 2>&1; then
    as_root useradd --system --no-create-home --shell /usr/sbin/nologin velmoproxy
    echo 'velmoproxy:proxy-pass' | as_root chpasswd
  fi
}

do_start() {
  for port in $ALL_PORTS; do
    if port_open "$port"; then echo "testenv: port $port is already in use" >&2; return 1; fi
  done
  mkdir -p "$T" "$PIDS"
  chmod 755 "$T"
  check_searchable
  # Daemons get no terminal or pipe of ours (a pipeline would wait for them);
  # their own messages go to one log that a failed start points at.
  LOG=$T/daemons.log
  : > "$LOG"
  trap 'echo "testenv: start failed; see $LOG and the logs under $T" >&2' ERR
  "$FILES/mkcerts.sh" "$T/certs"
  # The CA alone for clients that add it, and the system bundle plus the CA for
  # those that take one file (SSL_CERT_FILE).
  { cat /etc/ssl/certs/ca-certificates.crt 2>/dev/null || true; cat "$T/certs/ca.crt"; } > "$T/certs/bundle.crt"
  printf 'ya29.test-token-alice alice\n' > "$T/tokens"
  echo "$BASE" > "$T/port_base"

  nohup $PY "$FILES/introspect.py" "$P_INTROSPECT" "$T/tokens" </dev/null > "$T/introspect.log" 2>&1 &
  echo $! > "$PIDS/introspect.pid"

  local D=$T/dovecot
  # Every start is a clean slate: no mail, no recorded messages, and no stale
  # anvil socket (that one costs 5 s at start).
  as_root rm -rf "$D/run" "$D/mail" "$T/smtp/out"
  mkdir -p "$D/etc" "$D/log" "$D/mail" "$D/state"
  sed -e "s|@ROOT@|$D|g" -e "s|@CERTS@|$T/certs|g" -e "s|@IMAP_PORT@|$P_IMAP|g" -e "s|@IMAPS_PORT@|$P_IMAPS|g" \
    "$FILES/dovecot.conf.in" > "$D/etc/dovecot.conf"
  sed -e "s|@OAUTH_PORT@|$P_INTROSPECT|g" "$FILES/oauth2.conf.ext.in" > "$D/etc/oauth2.conf.ext"
  [ -s "$D/etc/users" ] ||
    printf '%s\n' 'alice:{PLAIN}alice-pass::::::' 'bob:{PLAIN}bob-pass::::::' 'bench:{PLAIN}bench-pass::::::' \
      > "$D/etc/users"
  as_root chown vmail:vmail "$D/mail"
  local launchers=()
  as_root dovecot -c "$D/etc/dovecot.conf" </dev/null >>"$LOG" 2>&1 &
  launchers+=($!)

  mkdir -p "$T/smtp/out"
  nohup $PY "$FILES/smtp_sink.py" --host 127.0.0.1,127.0.0.2 --smtps-port "$P_SMTPS" \
    --submission-port "$P_SUBMISSION" --cert "$T/certs/server-chain.crt" --key "$T/certs/server.key" \
    --outdir "$T/smtp/out" --tokens "$T/tokens" --user alice --password alice-pass --password-prefix pw- \
    </dev/null > "$T/smtp/smtp.log" 2>&1 &
  echo $! > "$PIDS/smtp.pid"

  local P=$T/proxy
  mkdir -p "$P"
  sed -e "s|@ROOT@|$P|g" -e "s|@NAME@|open|g" -e "s|@PORT@|$P_SOCKS|g" -e "s|@METHOD@|none|g" \
    "$FILES/danted.conf.in" > "$P/danted-open.conf"
  sed -e "s|@ROOT@|$P|g" -e "s|@NAME@|auth|g" -e "s|@PORT@|$P_SOCKS_AUTH|g" -e "s|@METHOD@|username|g" \
    "$FILES/danted.conf.in" > "$P/danted-auth.conf"
  # The daemons start side by side: each takes a while to fork its workers.
  as_root danted -D -f "$P/danted-open.conf" -p "$PIDS/danted-open.pid" </dev/null >>"$LOG" 2>&1 &
  launchers+=($!)
  as_root danted -D -f "$P/danted-auth.conf" -p "$PIDS/danted-auth.pid" </dev/null >>"$LOG" 2>&1 &
  launchers+=($!)
  sed -e "s|@ROOT@|$P|g" -e "s|@NAME@|open|g" -e "s|@PORT@|$P_HTTP|g" "$FILES/tinyproxy.conf.in" > "$P/tinyproxy-open.conf"
  sed -e "s|@ROOT@|$P|g" -e "s|@NAME@|auth|g" -e "s|@PORT@|$P_HTTP_AUTH|g" "$FILES/tinyproxy.conf.in" > "$P/tinyproxy-auth.conf"
  echo 'BasicAuth velmoproxy proxy-pass' >> "$P/tinyproxy-auth.conf"
  local n
  for n in open auth; do
    # tinyproxy opens its log after dropping to nobody
    touch "$P/tinyproxy-$n.log"; as_root chown nobody:nogroup "$P/tinyproxy-$n.log"
    as_root tinyproxy -c "$P/tinyproxy-$n.conf" </dev/null >>"$LOG" 2>&1 &
    launchers+=($!)
  done
  wait "${launchers[@]}"  # each has forked its daemon; the ports are awaited below

  for port in $ALL_PORTS; do wait_tcp "$port"; done
  wait_imap_greeting
  cp "$D/run/master.pid" "$PIDS/dovecot.pid"
  cp "$P/tinyproxy-open.pid" "$PIDS/tinyproxy-open.pid"
  cp "$P/tinyproxy-auth.pid" "$PIDS/tinyproxy-auth.pid"
  echo "testenv: up in $T (ports $BASE+)"
}

do_stop() {
  local f
  for f in dovecot smtp introspect danted-open danted-auth tinyproxy-open tinyproxy-auth; do
    stop_pid "$PIDS/$f.pid"
  done
  echo "testenv: stopped"
}

do_free_base() {
  local base off busy
  for base in 10000 20000 30000 40000 50000; do
    busy=0
    for off in 80 143 465 587 993 1080 1081 1082 1083; do
      if port_open $((base + off)); then busy=1; break; fi
    done
    if [ $busy -eq 0 ]; then echo "$base"; return 0; fi
  done
  echo "testenv: no free block of ports" >&2; return 1
}

do_status() {
  local port up=0 total=0
  for port in $ALL_PORTS; do
    total=$((total + 1))
    if port_open "$port"; then up=$((up + 1)); else echo "testenv: port $port closed"; fi
  done
  echo "testenv: $up of $total ports open (state $T, base $BASE)"
  [ "$up" -eq "$total" ]
}

case "${1:-}" in
  install) do_install ;;
  start) do_start ;;
  stop) do_stop ;;
  status) do_status ;;
  free-base) do_free_base ;;
  *) echo "usage: $0 install|start|stop|status|free-base" >&2; exit 2 ;;
esac
