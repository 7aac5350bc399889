#!/usr/bin/env bash
# Benchmark: plysect --format=netcdf against --format=map on the large shape
# (20 substances, 235000 segments in 20 layers, 60 blocks: 1.1 GB), all 20
# layers, runs alternating so that machine noise hits both alike; median wall
# times, the ratio to the map format and the main process's peak RSS; then
# the memory of each NetCDF run with its writing processes (sampled by
# bench/tree_memory.py: shared pages counted once, and counted in each
# process). Then the start-up of a
# map-format run on a small input, with the NetCDF module beside the tool
# and without it (a copy of the tool in a folder of its own), which must be
# the same: only a NetCDF run loads the module.
#
#   bench/netcdf_cut.sh [RUNS [STARTS]]   (default 7 runs, 300 starts a round)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/timing.sh
source bench/timing.sh
runs=${1:-7}
starts=${2:-300}
command -v /usr/bin/time >/dev/null || { echo "bench: needs /usr/bin/time (apt-get install time)"; exit 1; }

cmake -B build-bench -DCMAKE_BUILD_TYPE=Release -DPLYSECT_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target plysect plysect_netcdf make_map >/dev/null
bin=$PWD/build-bench
root=$PWD
[ -f "$bin/plysect_netcdf.so" ] || { echo "bench: plysect was built without NetCDF"; exit 1; }

work=${BENCH_DIR:-$(mktemp -d /var/tmp/plysect-bench-XXXXXX)}
trap 'rm -rf "$work"' EXIT
cd "$work"

[ -f large.map ] || "$bin/make_map" large.map --layers 20 --segments-per-layer 11750 --substances 20 --blocks 60
"$bin/make_map" small.map --layers 2 --segments-per-layer 10 --substances 2 --blocks 2
mkdir -p alone
cp "$bin/plysect" alone/plysect


cat large.map >/dev/null  # into the page cache
rm -f ./*.times
for ((r = 0; r < runs; r++)); do
  time_one map "$bin/plysect" --layers=20 --lay=all --quiet large.map
  time_one netcdf "$bin/plysect" --layers=20 --lay=all --quiet --format=netcdf large.map
  time_one netcdf1 "$bin/plysect" --layers=20 --lay=all --quiet --format=netcdf --deflate=1 large.map
  time_one netcdf_one "$bin/plysect" --layers=20 --lay=7 --quiet --format=netcdf large.map
  # --overwrite: the one file, large.nc, is not a layer map that time_one removes.
  time_one netcdf_all "$bin/plysect" --layers=20 --lay=all --quiet --format=netcdf --one-file --overwrite large.map
done


echo "plysect NetCDF benchmark, $runs runs each, alternating ($(nproc) cores)"
echo "large.map: $(stat -c %s large.map) bytes"
report map "map format, 20 layers" map map
report netcdf "NetCDF, 20 layers, uncompressed" map map
report netcdf1 "NetCDF, 20 layers, --deflate=1" map map
report netcdf_one "NetCDF, one layer (7)" map map
report netcdf_all "NetCDF, 20 layers in one file" map map
echo "(peak RSS: the largest of the run and the writing processes it reaped; all of them below)"

echo
echo "memory of the run and its writing processes, MiB (goal for 20 files: $((32 + 2 * 20)))"
printf '%-40s %10s %10s %10s %10s\n' "" "PSS sum" "RSS sum" "largest" "processes"
memory() {
  local label=$1; shift
  local line
  line=$("$root/bench/tree_memory.py" "$@")
  rm -f ./*-lay-*.map ./*-lay-*.nc
  # shellcheck disable=SC2086
  printf '%-40s %10s %10s %10s %10s\n' "$label" $line
}
memory "map format, 20 layers" "$bin/plysect" --layers=20 --lay=all --quiet large.map
memory "NetCDF, 20 layers, uncompressed" "$bin/plysect" --layers=20 --lay=all --quiet --format=netcdf large.map
memory "NetCDF, 20 layers, --deflate=1" "$bin/plysect" --layers=20 --lay=all --quiet --format=netcdf --deflate=1 large.map
memory "NetCDF, one layer (7)" "$bin/plysect" --layers=20 --lay=7 --quiet --format=netcdf large.map
memory "NetCDF, 20 layers in one file" "$bin/plysect" --layers=20 --lay=all --quiet --format=netcdf --one-file --overwrite large.map

# start_round NAME COMMAND...: STARTS runs of the command, the round's
# seconds per run appended to NAME.starts
start_round() {
  local name=$1; shift
  local begin end
  begin=$(date +%s.%N)
  for ((i = 0; i < starts; i++)); do "$@" >/dev/null 2>&1; rm -f ./*-lay-*.map ./*-lay-*.nc; done
  end=$(date +%s.%N)
  echo "$begin $end $starts" | awk '{print ($2 - $1) / $3}' >>"$name.starts"
}
rm -f ./*.starts
for ((r = 0; r < runs; r++)); do
  start_round with "$bin/plysect" --layers=2 --lay=all --quiet small.map
  start_round alone alone/plysect --layers=2 --lay=all --quiet small.map
  start_round netcdf "$bin/plysect" --layers=2 --lay=all --quiet --format=netcdf small.map
done
echo
echo "start-up and a small cut (2 layers), median of $runs rounds of $starts runs"
for name in with alone netcdf; do
  case $name in
    with) label="map format, NetCDF module beside the tool" ;;
    alone) label="map format, no NetCDF module" ;;
    netcdf) label="NetCDF (loads the module and the library)" ;;
  esac
  printf '%-44s %7.2f ms\n' "$label" "$(median <"$name.starts" | awk '{print $1 * 1000}')"
done
