# Shared by the benchmark scripts (sourced from the project root):
#   find_corpus       sets CORPUS to ../shared/corpus, or exits 0 with a message
#   build_bench T...  builds the targets optimised, without sanitizers, in $BUILD
#   timed CMD...      runs CMD with its output in $W/out; prints "wall user sys maxrss_kb"
BUILD=${BUILD:-build/release}

find_corpus() {
  CORPUS=""
  local d
  for d in .. ../.. ../../..; do
    if [ -f "$d/shared/corpus/mail/linux-mips-15k.mbox.gz" ]; then CORPUS=$(cd "$d/shared/corpus" && pwd); return 0; fi
  done
  echo "benchmark skipped: ../shared/corpus/mail/linux-mips-15k.mbox.gz is not there"
  exit 0
}

build_bench() {
  scripts/deps.sh bench
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMO_BENCH=ON >/dev/null
  ninja -C "$BUILD" "$@" >/dev/null
}

# split_corpus DIR N: the first N messages of linux-mips-15k as DIR/cur/<n>.corpus:2,S
split_corpus() {
  /usr/bin/python3 "$CORPUS/tools/mboxtool.py" split "$CORPUS/mail/linux-mips-15k.mbox.gz" "$1" >/dev/null
  ls "$1/cur" | sort | tail -n +$(($2 + 1)) | sed "s|^|$1/cur/|" | xargs -r rm -f
}

timed() { /usr/bin/time -f "%e %U %S %M" -o "$W/time" "$@" > "$W/out" 2>&1; cat "$W/time"; }
