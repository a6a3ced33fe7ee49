#!/usr/bin/env bash
# Builds Velmo when needed (Release: the C++ service and the front end) and
# starts it on 127.0.0.1:8720 with the data in the per-user data directory.
# Options are passed to velmo, e.g. scripts/run.sh --no-browser
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build
scripts/build-frontend.sh
if [ ! -f build/release/build.ninja ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C build/release velmo >/dev/null
exec build/release/velmo "$@"
