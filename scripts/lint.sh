#!/usr/bin/env bash
# The code's own checks: every C++ file in the house format (.clang-format)
# and no clang-tidy finding (.clang-tidy) in the tool's sources. Needs a
# configured build folder for compile_commands.json (default: build).
#   scripts/lint.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

echo "lint: floors"
bash scripts/floors.sh

echo "lint: clang-format"
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run -Werror

echo "lint: clang-tidy"
[ -f "$build/compile_commands.json" ] || { echo "lint: no $build/compile_commands.json" >&2; exit 2; }
sources=$(git ls-files '*.cc' | grep -E '^(console|runtime|mapfile|engine|netcdf|selection|settings|header|classic|cut|info|cli|driver)/')
# The build's flags are GCC's: clang does not know every warning they name.
# shellcheck disable=SC2086
run-clang-tidy -p "$build" -quiet -j "$(nproc)" -extra-arg=-Wno-unknown-warning-option $sources >"$build/clang-tidy.log" 2>&1 || {
  grep -E '(warning|error):' "$build/clang-tidy.log" | sort -u >&2
  echo "lint: clang-tidy found the above; fix them or mark NOLINT(check) with the reason" >&2
  exit 1
}
echo "lint: clean"
