#!/usr/bin/env bash
# Installs what the tests need, builds everything with AddressSanitizer and
# UBSan (clang, so the fuzz targets build from the same objects) and runs every
# test through CTest: unit, integration against the real binary, fuzzing for a
# bounded time. Extra arguments go to ctest (e.g. -R Settings).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test
scripts/build-frontend.sh
if [ ! -d tests/e2e/node_modules ] || [ tests/e2e/package-lock.json -nt tests/e2e/node_modules/.package-lock.json ]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
fi
# The official MCP client SDK for the assistant tool endpoint's test.
if [ ! -d tests/mcp/node_modules ] || [ tests/mcp/package-lock.json -nt tests/mcp/node_modules/.package-lock.json ]; then
  (cd tests/mcp && npm ci --no-audit --no-fund --loglevel=error)
fi

BUILD=build/asan
if [ ! -f "$BUILD/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
    -DVELMO_SANITIZE=ON -DVELMO_TESTS=ON -DVELMO_FUZZ=ON >/dev/null
fi
ninja -C "$BUILD"

# The loopback mail servers (scripts/testenv.sh), started for this run and stopped
# afterwards. Tests find them through the exported variables; VELMO_TESTENV=off
# skips them (tests that need them are then skipped, not failed).
if [ "${VELMO_TESTENV:-on}" != off ]; then
  scripts/testenv.sh install
  # State under the build directory when unprivileged server processes can reach
  # it, else in a private directory under /tmp.
  export VELMO_TESTENV_DIR=$PWD/$BUILD/testenv
  mkdir -p "$VELMO_TESTENV_DIR"
  if ! su -s /bin/sh nobody -c "test -x '$VELMO_TESTENV_DIR'" 2>/dev/null &&
     [ "$(id -u)" -eq 0 ]; then
    VELMO_TESTENV_DIR=/tmp/velmo-testenv-$(printf '%s' "$PWD" | md5sum | cut -c1-8)
  fi
  # A block of ports nobody uses (other runs on this machine may hold one).
  VELMO_TESTENV_PORT_BASE=$(scripts/testenv.sh free-base)
  export VELMO_TESTENV_PORT_BASE
  ROOT=$PWD
  trap '"$ROOT/scripts/testenv.sh" stop >/dev/null || true' EXIT
  scripts/testenv.sh start
  export SSL_CERT_FILE=$VELMO_TESTENV_DIR/certs/bundle.crt
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
