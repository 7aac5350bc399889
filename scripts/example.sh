#!/usr/bin/env bash
# Builds plysect and runs it on an example: a synthetic 3D map file of 10
# layers of 300 segments, 5 substances and two days of hourly blocks, shown
# with --info and cut into the layer maps of layers 1, 5 and 10 with the
# answers given as options.
set -euo pipefail
cd "$(dirname "$0")/.."
# A build of its own, without the tests: the example needs only the tool.
cmake -B build-example -DPLYSECT_BUILD_TESTS=OFF >/dev/null
cmake --build build-example -j"$(nproc)" --target plysect make_map >/dev/null
mkdir -p example
cd example
../build-example/make_map estuary.map --layers 10 --segments-per-layer 300 --substances 5 --blocks 49
echo "\$ plysect --info --layers=10 estuary.map"
../build-example/plysect --info --layers=10 estuary.map
echo
# --overwrite: a second run of the example replaces the first one's maps.
echo "\$ plysect --layers=10 --lay=1,5,10 --overwrite estuary.map"
../build-example/plysect --layers=10 --lay=1,5,10 --overwrite estuary.map
echo
echo "\$ ls -l example/"
ls -l
