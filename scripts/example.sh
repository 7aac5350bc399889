#!/usr/bin/env bash
# Builds plysect and runs it on an example: a synthetic 3D map file of 10
# layers of 300 segments, 5 substances and two days of hourly blocks, shown
# with --info and --stats, cut into the layer maps of layers 1, 5 and 10 with the
# answers given as options, and layer 5 cut again into a NetCDF layer map,
# whose header ncdump shows.
#   scripts/example.sh [--skip-missing]
# Installs what the build and the example need first (scripts/packages.txt,
# sections build and example): as root with apt-get; otherwise it names the
# missing packages, with the line that installs them, and stops. With
# --skip-missing it goes on without them and leaves out what needs them.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

skip_missing=0
for argument in "$@"; do
  case $argument in
    --skip-missing) skip_missing=1 ;;
    *) echo "usage: scripts/example.sh [--skip-missing]" >&2; exit 2 ;;
  esac
done
ensure_packages example.sh "$skip_missing" build example

# A build of its own, without the tests: the example needs only the tool.
cmake -B build-example -DPLYSECT_BUILD_TESTS=OFF >/dev/null
cmake --build build-example -j"$(nproc)" --target plysect make_map >/dev/null
mkdir -p example
cd example
../build-example/make_map estuary.map --layers 10 --segments-per-layer 300 --substances 5 --blocks 49
echo "\$ plysect --info --layers=10 estuary.map"
../build-example/plysect --info --layers=10 estuary.map
echo
echo "\$ plysect --stats estuary.map"
../build-example/plysect --stats estuary.map
echo
# --overwrite: a second run of the example replaces the first one's maps.
echo "\$ plysect --layers=10 --lay=1,5,10 --overwrite estuary.map"
../build-example/plysect --layers=10 --lay=1,5,10 --overwrite estuary.map
echo
# The NetCDF module is built only where the NetCDF C library was found.
if [ -f ../build-example/plysect_netcdf.so ]; then
  echo "\$ plysect --layers=10 --lay=5 --format=netcdf --time-origin=2024-01-01 --quiet --overwrite estuary.map"
  ../build-example/plysect --layers=10 --lay=5 --format=netcdf --time-origin=2024-01-01 --quiet \
    --overwrite estuary.map
  if command -v ncdump >/dev/null; then
    echo "\$ ncdump -h estuary-lay-5.nc"
    ncdump -h estuary-lay-5.nc
  else
    echo "(no ncdump: the NetCDF layer map is not shown)"
  fi
else
  echo "(plysect was built without NetCDF: no NetCDF layer map)"
fi
echo
echo "\$ ls -l example/"
ls -l
packages_left_out example.sh
