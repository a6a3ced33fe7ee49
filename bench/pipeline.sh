#!/bin/sh
# The new-mail pipeline's own cost per message and its model requests per 100
# new messages, against a scripted model that answers at once (see
# pipeline_bench.cpp). Builds build/release with -DVELMO_BENCH=ON.
#
#   bench/pipeline.sh [N=1000] [RUNS=3]
set -eu
cd "$(dirname "$0")/.."
. bench/lib.sh
build_bench pipeline_bench
N=${1:-1000}
RUNS=${2:-3}
echo "== one message in ten needs a reply (a draft each)"
"$BUILD/bench/pipeline_bench" "$N" "$RUNS" 10
echo "== no message needs a reply (classification and archive marks only)"
"$BUILD/bench/pipeline_bench" "$N" "$RUNS" 0
