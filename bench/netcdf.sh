#!/usr/bin/env bash
# Benchmark: a NetCDF layer file against a map file of the same bytes (20
# substances, 11750 segments, 60 blocks: about 56 MB), uncompressed and
# compressed, and the start-up of a process with and without the NetCDF
# module. Median wall times from hyperfine; files in a page-cached folder.
#
#   bench/netcdf.sh [RUNS]          (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
command -v hyperfine >/dev/null || { echo "bench: needs hyperfine (apt-get install hyperfine)"; exit 1; }

cmake -B build-bench -DCMAKE_BUILD_TYPE=Release -DPLYSECT_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target plysect netcdf_bench >/dev/null
bin=$PWD/build-bench

work=${BENCH_DIR:-$(mktemp -d /var/tmp/plysect-bench-XXXXXX)}
trap 'rm -rf "$work"' EXIT
cd "$work"

shape="11750 20 60"
hyperfine -N -w 2 -r "$runs" --export-markdown writers.md \
  -n "map file" "$bin/netcdf_bench map $work/layer.map $shape" \
  -n "NetCDF, uncompressed" "$bin/netcdf_bench netcdf $work/layer.nc $shape 0" \
  -n "NetCDF, deflate 1" "$bin/netcdf_bench netcdf $work/layer1.nc $shape 1" \
  -n "NetCDF, deflate 5" "$bin/netcdf_bench netcdf $work/layer5.nc $shape 5" >/dev/null
cat writers.md
ls -l layer.map layer.nc layer1.nc layer5.nc | awk '{print $5, $9}'
echo
hyperfine -N -w 5 -r "$((runs * 10))" --export-markdown startup.md \
  -n "plysect --version" "$bin/plysect --version" \
  -n "start, no module" "$bin/netcdf_bench none" \
  -n "start, load the NetCDF module" "$bin/netcdf_bench load" >/dev/null
cat startup.md
