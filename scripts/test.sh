#!/usr/bin/env bash
# Builds plysect with its tests and runs every test: installs what the build
# and the tests need first (scripts/packages.txt, sections build and test),
# so that no test skips for want of a package.
#   scripts/test.sh [--skip-missing] [CMAKE_ARGUMENT...]
# The build folder is build/. Arguments other than --skip-missing go to
# cmake's configure step as they are, e.g. CI's warnings as errors:
#   scripts/test.sh -DPLYSECT_WERROR=ON
# (cmake keeps them in build/CMakeCache.txt for later runs.)
#
# As root the missing packages are installed with apt-get; otherwise the
# script names them, with the line that installs them, and stops. With
# --skip-missing it builds and tests without them, and says at the end what
# that left out; the tests that need them skip and say why.
# The slow tests skip unless PLYSECT_SLOW_TESTS=1 (see HACKING.md).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

skip_missing=0
cmake_arguments=()
for argument in "$@"; do
  if [ "$argument" = --skip-missing ]; then
    skip_missing=1
  else
    cmake_arguments+=("$argument")
  fi
done

ensure_packages test.sh "$skip_missing" build test
jobs=$(nproc)
cmake -B build "${cmake_arguments[@]}"
cmake --build build -j"$jobs"
status=0
ctest --test-dir build --output-on-failure -j"$jobs" || status=$?
packages_left_out test.sh
exit "$status"
