#!/usr/bin/env bash
# Benchmark: statistics over layers (--reduce) against `cat input > out` and
# the same job in numpy (the file read block by block with fromfile, mean,
# min and max over the layers in float64), on page-cached inputs, runs
# alternating. Prints median wall times, the ratio to cat and peak RSS, and
# for plysect the median of each round's ratio to the cat run just before it
# (steadier on a busy machine than the ratio of the medians).
#
#   bench/reduce.sh [RUNS]          (default 5)
#
# BENCH_DIR=DIR keeps the inputs there (a tmpfs such as /dev/shm keeps them
# in memory); BEFORE=PLYSECT adds rows for another build, for a comparison.
#
# Shapes:
#   large: about 1.1 GB, 20 substances, 235000 segments in 20 layers, 60
#          blocks; --reduce=mean,min,max over all 20 layers
#   big:   about 1.25 GB, 130 substances, 1200000 segments in 60 layers, 2
#          blocks of 624 MB; --reduce=mean,min,max over all 60 layers (memory:
#          32 MiB: a file is reduced tile by tile, with no accumulators for
#          a whole layer)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/timing.sh
source bench/timing.sh
runs=${1:-5}
command -v /usr/bin/time >/dev/null || { echo "bench: needs /usr/bin/time (apt-get install time)"; exit 1; }
python=/usr/bin/python3

cmake -B build-bench -DCMAKE_BUILD_TYPE=Release -DPLYSECT_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target plysect make_map >/dev/null
bin=$PWD/build-bench
numpy_job=$PWD/bench/numpy_reduce.py

work=${BENCH_DIR:-$(mktemp -d /var/tmp/plysect-bench-XXXXXX)}
trap 'rm -rf "$work"' EXIT
cd "$work"

[ -f large.map ] || "$bin/make_map" large.map --layers 20 --segments-per-layer 11750 --substances 20 --blocks 60
[ -f big.map ] || "$bin/make_map" big.map --layers 60 --segments-per-layer 20000 --substances 130 --blocks 2

cat large.map big.map >/dev/null  # into the page cache
rm -f ./*.times
before=${BEFORE:-}
for ((r = 0; r < runs; r++)); do
  time_one cat_large sh -c 'cat large.map >out'
  time_one reduce_large "$bin/plysect" --layers=20 --reduce=mean,min,max --quiet large.map
  rm -f large-mean.map large-min.map large-max.map
  if [ -n "$before" ]; then
    time_one cat_large_b sh -c 'cat large.map >out'
    time_one before_large "$before" --layers=20 --reduce=mean,min,max --quiet large.map
    rm -f large-mean.map large-min.map large-max.map
  fi
  time_one numpy_large "$python" "$numpy_job" large.map 20
  time_one cat_big sh -c 'cat big.map >out'
  time_one reduce_big "$bin/plysect" --layers=60 --reduce=mean,min,max --quiet big.map
  rm -f big-mean.map big-min.map big-max.map
  # Through a pipe: reduced layer by layer, with accumulators for one layer.
  time_one pipe_large sh -c "cat large.map | '$bin/plysect' --layers=20 --reduce=mean,min,max --quiet --output-dir=. /dev/stdin"
  rm -f stdin-mean.map stdin-min.map stdin-max.map
done

# paired NAME BASE: the median over the rounds of NAME's time over BASE's.
paired() {
  paste -d' ' "$1.times" "$2.times" | awk '{print ($3 > 0) ? $1 / $3 : 0}' | median |
    awk -v n="$1" '{printf "%-40s median of the rounds'"'"' ratios to cat: %5.2f\n", n, $1}'
}

echo "plysect --reduce benchmark, $runs runs each, alternating ($(nproc) cores)"
echo "large.map: $(stat -c %s large.map) bytes; big.map: $(stat -c %s big.map) bytes"
report cat_large "cat large.map > out" cat_large
report reduce_large "plysect large, mean,min,max of 20" cat_large
[ -n "$before" ] && report before_large "before: plysect large, mean,min,max" cat_large_b
report numpy_large "numpy large, mean,min,max of 20" cat_large
report pipe_large "plysect large from a pipe" cat_large
report cat_big "cat big.map > out" cat_big
report reduce_big "plysect big, mean,min,max of 60" cat_big
paired reduce_large cat_large
[ -n "$before" ] && paired before_large cat_large_b
paired reduce_big cat_big
