#!/usr/bin/env bash
# Benchmark: plysect --stats against `cat input > out` and against the same
# table computed in numpy (fromfile block by block: NaN and inf counts, min,
# mean and max of the finite values per substance), on a page-cached input of
# the large shape of bench/run.sh (about 1.1 GB, 20 substances, 235000
# segments in 20 layers, 60 blocks). Runs alternate, each paired with a cat;
# prints median wall times, the ratio to cat, the median of the paired
# ratios and peak RSS.
#
#   bench/stats.sh [RUNS]          (default 5)
#
# BENCH_DIR puts the input's folder elsewhere (/dev/shm: no disk in the way);
# BENCH_BIN takes plysect and make_map from that folder instead of a Release
# build of its own; BENCH_BEFORE names another plysect (an earlier build) to
# time beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/timing.sh
source bench/timing.sh
runs=${1:-5}
command -v /usr/bin/time >/dev/null || { echo "bench: needs /usr/bin/time (apt-get install time)"; exit 1; }
python=/usr/bin/python3

if [ -n "${BENCH_BIN:-}" ]; then
  bin=$(cd "$BENCH_BIN" && pwd)
else
  cmake -B build-bench -DCMAKE_BUILD_TYPE=Release -DPLYSECT_BUILD_TESTS=OFF >/dev/null
  cmake --build build-bench -j"$(nproc)" --target plysect make_map >/dev/null
  bin=$PWD/build-bench
fi

# A folder of its own, inside BENCH_DIR when given, removed at the end.
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/plysect-stats-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
"$bin/make_map" large.map --layers 20 --segments-per-layer 11750 --substances 20 --blocks 60 >/dev/null

cat >numpy_stats.py <<'PY'
import sys
import numpy as np
path = sys.argv[1]
with open(path, 'rb') as f:
    head = f.read(168)
    notot, noseg = (int(x) for x in np.frombuffer(head, '<i4', 2, 160))
    f.read(20 * notot)
    count = np.zeros(notot, np.int64); nan = np.zeros(notot, np.int64)
    inf = np.zeros(notot, np.int64); total = np.zeros(notot)
    low = np.full(notot, np.inf, np.float32); high = np.full(notot, -np.inf, np.float32)
    while True:
        itime = np.fromfile(f, '<i4', 1)
        if len(itime) < 1: break
        v = np.fromfile(f, '<f4', notot * noseg)
        if len(v) < notot * noseg: break
        v = v.reshape(noseg, notot)
        finite = np.isfinite(v)
        count += noseg; nan += np.isnan(v).sum(axis=0); inf += np.isinf(v).sum(axis=0)
        total += np.where(finite, v, 0).sum(axis=0, dtype=np.float64)
        low = np.minimum(low, np.where(finite, v, np.inf).min(axis=0))
        high = np.maximum(high, np.where(finite, v, -np.inf).max(axis=0))
    print(count, nan, inf, low, total / (count - nan - inf), high)
PY

cat large.map >/dev/null  # into the page cache
rm -f ./*.times
# Each command runs right after a cat of its own (a tight pair), so that the
# ratio of the pair holds on a machine whose load changes; the report gives
# the median of those ratios too.
pair() {
  local name=$1; shift
  time_one "cat_$name" sh -c 'cat large.map >out'
  time_one "$name" "$@"
}
for ((r = 0; r < runs; r++)); do
  pair stats "$bin/plysect" --stats large.map
  [ -n "${BENCH_BEFORE:-}" ] && pair before "$BENCH_BEFORE" --stats large.map
  pair stats_layers "$bin/plysect" --stats --layers=20 --lay=all large.map
  pair stats_json "$bin/plysect" --stats --json --substances=1-5 large.map
  if "$python" -c 'import numpy' 2>/dev/null; then
    pair numpy "$python" numpy_stats.py large.map
  fi
done

# paired NAME: the median of the ratios of NAME's runs to their cats.
paired() {
  paste -d' ' <(cut -d' ' -f1 "$1.times") <(cut -d' ' -f1 "cat_$1.times") |
    awk '{print ($2 > 0) ? $1 / $2 : 0}' | median
}
line() {
  report "$1" "$2" "cat_$1"
  printf '%-40s median of paired ratios %5.2f x cat\n' "" "$(paired "$1")"
}

echo "plysect --stats benchmark, $runs runs each, each paired with a cat ($(nproc) cores)"
echo "large.map: $(stat -c %s large.map) bytes"
cat cat_*.times >cat_all.times
report cat_all "cat large.map > out" cat_all
line stats "plysect --stats"
[ -f before.times ] && line before "plysect --stats, BENCH_BEFORE"
line stats_layers "plysect --stats, per layer (20)"
line stats_json "plysect --stats --json, 5 substances"
[ -f numpy.times ] && line numpy "numpy, block by block"
exit 0
