#!/usr/bin/env bash
# The house's floors: a folder may include its own files and those of folders
# on lower floors, never a folder on its floor or above. Prints every include
# that breaks the rule and fails; a folder of C++ files missing from the table
# fails too, so that a new room is given its floor.
#   scripts/floors.sh
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A floor=(
  [runtime]=1
  [console]=2 [mapfile]=2
  [engine]=3
  [netcdf]=4 [selection]=4
  [cli]=5 [settings]=5 [info]=5
  [header]=6
  [classic]=7 [cut]=7
  [driver]=8
)

status=0
for folder in $(git ls-files '*.cc' '*.h' | grep / | cut -d/ -f1 | sort -u); do
  case $folder in tests | bench | fuzz | tools) continue ;; esac
  if [ -z "${floor[$folder]:-}" ]; then
    echo "floors: $folder/ has no floor in scripts/floors.sh" >&2
    status=1
  fi
done
while IFS=: read -r file line include; do
  from=${file%%/*}
  to=$(sed -n 's/.*#include "\([a-z_]*\)\/.*/\1/p' <<<"$include")
  [ -n "$to" ] && [ "$to" != "$from" ] || continue
  [ -n "${floor[$from]:-}" ] || continue
  if [ -z "${floor[$to]:-}" ] || [ "${floor[$to]}" -ge "${floor[$from]}" ]; then
    echo "floors: $file:$line includes $to/ (floor ${floor[$to]:-?}) from floor ${floor[$from]}" >&2
    status=1
  fi
done < <(git grep -n '^#include "' -- '*.cc' '*.h')
[ $status -eq 0 ] && echo "floors: every include goes down"
exit $status
