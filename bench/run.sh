#!/usr/bin/env bash
# Benchmark: plysect against `cat input > out`, the cost of reading and writing
# the same bytes once, on page-cached inputs, runs alternating so that machine
# noise hits every command alike. Prints median wall times, the ratio to cat
# and peak RSS.
#
#   bench/run.sh [RUNS]          (default 7)
#
# Shapes:
#   large: about 1.1 GB, 20 substances, 235000 segments in 20 layers, 60 blocks;
#          all 20 layers and one layer
#   tiny:  1 substance, 1 segment per layer, 20 layers, 200000 blocks;
#          all 20 layers (cost per block per layer map)
#   big:   beyond the classic limits, cut with options: about 1.25 GB, 130
#          substances, 1200000 segments in 60 layers, 2 blocks; all 60 layers
#          (--layers=60 --lay=all --quiet)
#   info:  the summary of large.map (--info) against reading it with cat
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/timing.sh
source bench/timing.sh
runs=${1:-7}
command -v /usr/bin/time >/dev/null || { echo "bench: needs /usr/bin/time (apt-get install time)"; exit 1; }

cmake -B build-bench -DCMAKE_BUILD_TYPE=Release -DPLYSECT_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target plysect make_map >/dev/null
bin=$PWD/build-bench

work=${BENCH_DIR:-$(mktemp -d /var/tmp/plysect-bench-XXXXXX)}
trap 'rm -rf "$work"' EXIT
cd "$work"

"$bin/make_map" large.map --layers 20 --segments-per-layer 11750 --substances 20 --blocks 60
"$bin/make_map" tiny.map --layers 20 --segments-per-layer 1 --substances 1 --blocks 200000
"$bin/make_map" big.map --layers 60 --segments-per-layer 20000 --substances 130 --blocks 2

all_layers=$(printf '20\n20\n'; seq 1 20)
one_layer=$(printf '20\n1\n7\n')


cat large.map tiny.map big.map >/dev/null  # into the page cache
rm -f ./*.times
for ((r = 0; r < runs; r++)); do
  time_one cat_large sh -c 'cat large.map >out'
  time_one all_large sh -c "'$bin/plysect' large.map >/dev/null <<EOF
$all_layers
EOF"
  time_one one_large sh -c "'$bin/plysect' large.map >/dev/null <<EOF
$one_layer
EOF"
  time_one cat_tiny sh -c 'cat tiny.map >out'
  time_one all_tiny sh -c "'$bin/plysect' tiny.map >/dev/null <<EOF
$all_layers
EOF"
  time_one cat_big sh -c 'cat big.map >out'
  time_one all_big "$bin/plysect" --layers=60 --lay=all --quiet big.map
  time_one read_large sh -c 'cat large.map >/dev/null'
  time_one info_large "$bin/plysect" --info large.map
done


echo "plysect benchmark, $runs runs each, alternating ($(nproc) cores)"
echo "large.map: $(stat -c %s large.map) bytes; tiny.map: $(stat -c %s tiny.map) bytes;" \
     "big.map: $(stat -c %s big.map) bytes"
report cat_large "cat large.map > out" cat_large
report all_large "plysect large, all 20 layers" cat_large
report one_large "plysect large, one layer" cat_large
report cat_tiny "cat tiny.map > out" cat_tiny
report all_tiny "plysect tiny, all 20 layers" cat_tiny
report cat_big "cat big.map > out" cat_big
report all_big "plysect big, all 60 layers (options)" cat_big
report read_large "cat large.map > /dev/null" read_large
report info_large "plysect --info large.map" read_large
t=$(cut -d' ' -f1 all_tiny.times | median)
echo "tiny: $(echo "$t" | awk '{printf "%.2f", $1 / (200000 * 20) * 1e6}') us per block per layer map (whole run / 4000000)"
