#!/usr/bin/env bash
# Installs the Debian packages of some sections of scripts/packages.txt, or
# says which are missing. Sourced by scripts/example.sh and scripts/test.sh;
# run by itself for CI's own packages:
#   scripts/packages.sh [--skip-missing] SECTION...
#
# As root, the missing packages are installed with apt-get (noninteractive;
# the package lists are updated first, only when something is missing).
# Otherwise the missing packages are named with the line that installs them,
# and the caller stops with status 1; with --skip-missing it goes on without
# them, and packages_left_out tells at the end what that left out.

packages_file="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/packages.txt"
packages_missing=()

# The packages of the sections named, each once, in the file's order.
packages_of() {
  awk -v wanted=" $* " '
    /^[[:space:]]*(#|$)/ { next }
    /^\[/ { section = substr($1, 2, length($1) - 2); next }
    index(wanted, " " section " ") && !seen[$1]++ { print $1 }
  ' "$packages_file"
}

# What needs PACKAGE, as the file says (the first line that names it).
package_note() {
  awk -v package="$1" '$1 == package { sub(/^[^[:space:]]+[[:space:]]+/, ""); print; exit }' \
    "$packages_file"
}

package_installed() {
  [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null)" = "ii " ]
}

# ensure_packages WHO SKIP_MISSING SECTION...: every package of the sections
# installed. WHO names the caller in its messages; SKIP_MISSING is 1 to go on
# without what cannot be installed, 0 to stop.
ensure_packages() {
  local who=$1 skip=$2
  shift 2
  if ! command -v dpkg-query >/dev/null; then
    echo "$who: no dpkg here; the Debian packages it needs are listed in scripts/packages.txt" >&2
    return 0
  fi
  local package missing=()
  while read -r package; do
    package_installed "$package" || missing+=("$package")
  done < <(packages_of "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "$who: installing ${missing[*]}"
    # apt's output only when it fails.
    local log
    log=$(mktemp)
    if ! DEBIAN_FRONTEND=noninteractive apt-get update -q >"$log" 2>&1 ||
      ! DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        "${missing[@]}" >"$log" 2>&1; then
      cat "$log" >&2
      rm -f "$log"
      echo "$who: apt-get could not install ${missing[*]}" >&2
      exit 1
    fi
    rm -f "$log"
    return 0
  fi
  echo "$who: these packages are missing; install them with:" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  if [ "$skip" != 1 ]; then
    echo "$who: or run it with --skip-missing to go on without them" >&2
    exit 1
  fi
  echo "$who: going on without them (--skip-missing)" >&2
  packages_missing=("${missing[@]}")
}

# Tells what the packages that ensure_packages went on without left out.
packages_left_out() {
  local who=$1 package
  [ ${#packages_missing[@]} -eq 0 ] && return 0
  echo "$who: left out for want of packages (sudo apt-get install ${packages_missing[*]}):"
  for package in "${packages_missing[@]}"; do
    echo "  $package: $(package_note "$package")"
  done
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  skip=0
  if [ "${1:-}" = --skip-missing ]; then
    skip=1
    shift
  fi
  [ $# -gt 0 ] || { echo "usage: $0 [--skip-missing] SECTION..." >&2; exit 2; }
  ensure_packages packages "$skip" "$@"
  packages_left_out packages
fi
