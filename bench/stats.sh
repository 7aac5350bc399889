#!/usr/bin/env bash
# Benchmark: plysect --stats against `cat input > out` and against the same
# table computed in numpy (fromfile block by block: NaN and inf counts, min,
# mean and max of the finite values per substance), on a page-cached input of
# the large shape of bench/run.sh (about 1.1 GB, 20 substances, 235000
# segments in 20 layers, 60 blocks). Runs alternate; prints median wall
# times, the ratio to cat and peak RSS.
#
#   bench/stats.sh [RUNS]          (default 5)
#
# BENCH_DIR puts the input's folder elsewhere (/dev/shm: no disk in the way);
# BENCH_BIN takes plysect and make_map from that folder instead of a Release
# build of its own.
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
for ((r = 0; r < runs; r++)); do
  time_one cat_large sh -c 'cat large.map >out'
  time_one stats "$bin/plysect" --stats large.map
  time_one stats_layers "$bin/plysect" --stats --layers=20 --lay=all large.map
  time_one stats_json "$bin/plysect" --stats --json --substances=1-5 large.map
  if "$python" -c 'import numpy' 2>/dev/null; then
    time_one numpy "$python" numpy_stats.py large.map
  fi
done

echo "plysect --stats benchmark, $runs runs each, alternating ($(nproc) cores)"
echo "large.map: $(stat -c %s large.map) bytes"
report cat_large "cat large.map > out" cat_large
report stats "plysect --stats" cat_large
report stats_layers "plysect --stats, per layer (20)" cat_large
report stats_json "plysect --stats --json, 5 substances" cat_large
[ -f numpy.times ] && report numpy "numpy, block by block" cat_large
exit 0
