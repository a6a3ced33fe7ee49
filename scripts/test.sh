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

BUILD=build/asan
if [ ! -f "$BUILD/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DVELMO_SANITIZE=ON -DVELMO_TESTS=ON -DVELMO_FUZZ=ON >/dev/null
fi
ninja -C "$BUILD"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
