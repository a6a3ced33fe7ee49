#!/usr/bin/env bash
# Builds Velmo when needed (Release: the C++ service and the front end) and
# starts it on 127.0.0.1:8720 with the data in the per-user data directory.
# Options are passed to velmo, e.g. scripts/run.sh --no-browser
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build
scripts/build-frontend.sh
fresh=0
if [ ! -f build/release/build.ninja ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fresh=1
fi
# The build's own progress ([n/N]), so a first build is not a silent wait; the
# front end's embedding step runs every time and is no reason to say anything.
# A dry run in a new tree stops at its first step (the source-glob check
# re-runs CMake), so there every command the program needs is counted.
if [ "$fresh" = 1 ]; then
  steps=$(ninja -C build/release -t commands velmo 2>/dev/null | wc -l || true)
else
  steps=$(ninja -C build/release -n velmo 2>/dev/null | grep '^\[' | grep -vc 'Embedding the front end\|globbed' || true)
fi
log=build/release/build.log
if [ "${steps:-0}" -gt 0 ]; then
  echo "正在编译 Velmo（约 $steps 步；首次编译在双核机器上需数分钟，之后只编译改动的部分）…" >&2
  if ! ninja -C build/release velmo 2>&1 | tee "$log" | sed -u -n 's/^\(\[[0-9]*\/[0-9]*\]\).*/\1/p' |
       awk '{ printf "\r编译进度 %s", $0; fflush() } END { print "" }' >&2; then
    echo "编译失败，完整输出见 $log：" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
elif ! ninja -C build/release velmo >"$log" 2>&1; then
  echo "编译失败，完整输出见 $log：" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
exec build/release/velmo "$@"
