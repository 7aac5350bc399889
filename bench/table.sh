#!/usr/bin/env bash
# The bench table: plysect "before" (a build of an earlier revision) and
# "after" (this tree) beside cat, CDO, xarray and numpy, in one go, on one
# page-cached input, with rounds alternating: every round runs every row once,
# in turn, the before and after rows of a command next to each other, so that
# the noise of a shared machine hits all of them alike. Prints a Markdown
# table: each row's median wall time, its ratio to `cat IN > out`, to the
# map format of the same build (all layers, or one layer in the one-layer
# rows) and, for an after row, to its before row, the peak resident set of
# its process (/usr/bin/time: the largest of the process and the children it
# reaped, over all rounds) and, from one more run of each row under
# bench/tree_memory.py, the peak of the proportional set sizes of the run and
# all its processes (shared pages counted once) and how many processes there
# were.
#
#   bench/table.sh [OPTIONS]
#
#   -n N, --rounds=N   rounds (default 5); each time is the median of N
#   --before=REV       the "before" revision (default: the merge-base of HEAD
#                      and main, where this branch left main); built Release
#                      from `git archive REV` in /var/tmp/plysect-before-HASH
#                      and kept there for the next go; --before=none leaves
#                      the before rows out
#   --after=DIR        a Release build folder to take as "after" (default:
#                      build-bench, configured and built here)
#   --small            a small shape (20 substances, 1175 segments a layer,
#                      20 layers, 12 blocks: 22.6 MB) to try the script out
#   --shape=S,L,N,B    S substances, L layers of N segments, B blocks
#                      (default 20,20,11750,60: 1.128 GB)
#   --work=DIR         where the inputs and outputs go (default a new folder
#                      in /dev/shm, removed at the end); a given folder is kept
#                      and its inputs reused while the shape is the same
#   --cdo-zip          add CDO's compressed split (-f nc4 -z zip_1
#                      splitlevel), the peer of --deflate=1: about 20 s a run
#                      on the default shape
#
# The rows: cat; the map format, all layers and one (layer 7, or the last
# where there are fewer); NetCDF the same, with the floor of a NetCDF run
# (loading the module and writing one file of one segment and one block)
# beside the one-layer row; --deflate=1; CDO splitlevel and sellevel on the
# same data as one NetCDF file with a layer axis (bench/make_netcdf.py), as
# NetCDF-4 and as classic NetCDF; the xarray script bench/xarray_cut.py on
# the NetCDF-4 file. Where a build has them (its --help names them): NetCDF
# --one-file; --reduce=mean,min,max over all layers beside the numpy script
# bench/numpy_reduce.py and `cdo vertmean`; --stats. CDO and the Python rows
# are left out, saying so, where cdo or /usr/bin/python3 with netCDF4 and
# xarray is missing.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
# shellcheck source=bench/timing.sh
source "$here/timing.sh"
py=/usr/bin/python3

usage() { sed -n '/^#   bench/,/^# The rows/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit "${1:-0}"; }
fail() { echo "bench: $*" >&2; exit 1; }

rounds=5 before="" after="" shape=20,20,11750,60 work="" cdo_zip=0
while [ $# -gt 0 ]; do
  case $1 in
    -n) [ $# -ge 2 ] || usage 1; rounds=$2; shift ;;
    --rounds=*) rounds=${1#*=} ;;
    --before=*) before=${1#*=} ;;
    --after=*) after=${1#*=} ;;
    --small) shape=20,20,1175,12 ;;
    --shape=*) shape=${1#*=} ;;
    --work=*) work=${1#*=} ;;
    --cdo-zip) cdo_zip=1 ;;
    -h | --help) usage ;;
    *) echo "bench: unknown argument $1" >&2; usage 1 ;;
  esac
  shift
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || fail "--rounds takes a positive count, not $rounds"
[[ $shape =~ ^[1-9][0-9]*,[1-9][0-9]*,[1-9][0-9]*,[1-9][0-9]*$ ]] ||
  fail "--shape takes SUBSTANCES,LAYERS,SEGMENTS_PER_LAYER,BLOCKS, not $shape"
IFS=, read -r nsub nlay nsegl nblocks <<<"$shape"
[ -x /usr/bin/time ] || fail "needs /usr/bin/time (apt-get install time)"

# --- the builds ---------------------------------------------------------------
# build SOURCE BUILD: a Release build of the tool and its NetCDF module.
build() {
  local generator=(-G Ninja)
  [ ! -f "$2/CMakeCache.txt" ] || generator=()
  cmake -S "$1" -B "$2" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DPLYSECT_BUILD_TESTS=OFF \
    >/dev/null
  cmake --build "$2" -j2 --target plysect >/dev/null
}
if [ -z "$after" ]; then
  echo "bench: building this tree (Release) in build-bench" >&2
  build "$root" "$root/build-bench"
  after=$root/build-bench
fi
after=$(cd "$after" && pwd)
[ -x "$after/plysect" ] || fail "no plysect in $after"
if [ ! -x "$after/make_map" ]; then cmake --build "$after" -j2 --target make_map >/dev/null; fi
after_name=$(git -C "$root" describe --always --dirty 2>/dev/null || echo "this tree")

before_bin="" before_name=""
if [ "$before" != none ]; then
  if [ -z "$before" ]; then
    rev=$(git -C "$root" merge-base HEAD main) || fail "no merge-base of HEAD and main"
  else
    rev=$(git -C "$root" rev-parse --verify "$before^{commit}") || fail "no revision $before"
  fi
  before_name=$(git -C "$root" rev-parse --short "$rev")
  dir=/var/tmp/plysect-before-$rev
  if [ ! -x "$dir/build/plysect" ]; then
    echo "bench: building $before_name (Release) in $dir" >&2
    rm -rf "$dir"
    mkdir -p "$dir/src"
    git -C "$root" archive "$rev" | tar -x -C "$dir/src"
    build "$dir/src" "$dir/build"
  fi
  before_bin=$dir/build/plysect
fi
# has BINARY OPTION: whether the binary's --help names the option.
has() {
  local help
  help=$("$1" --help 2>&1 || true)
  [[ $help == *"$2"* ]]
}
[ -f "$after/plysect_netcdf.so" ] || fail "$after/plysect was built without NetCDF"

# --- the inputs ---------------------------------------------------------------
if [ -z "$work" ]; then
  work=$(mktemp -d /dev/shm/plysect-table-XXXXXX)
  trap 'cd /; rm -rf "$work"' EXIT
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)
out=$work/out
times=$work/times
if [ "$(cat "$work/shape" 2>/dev/null)" != "$shape" ]; then
  rm -f "$work"/in.map "$work"/levels-*.nc "$work"/floor.map
fi
in=$work/in.map
[ -f "$in" ] || "$after/make_map" "$in" --layers "$nlay" --segments-per-layer "$nsegl" \
  --substances "$nsub" --blocks "$nblocks" >/dev/null
[ -f "$work/floor.map" ] || "$after/make_map" "$work/floor.map" --layers 1 \
  --segments-per-layer 1 --substances 1 --blocks 1 >/dev/null
echo "$shape" >"$work/shape"

have_cdo=0 have_py=0 skipped=()
if command -v cdo >/dev/null; then have_cdo=1; else skipped+=("CDO (no cdo)"); fi
if "$py" -c 'import netCDF4, numpy, xarray' 2>/dev/null; then have_py=1; else
  skipped+=("xarray and numpy ($py lacks netCDF4, numpy or xarray)")
fi
if [ $have_py = 1 ]; then
  for kind in classic netcdf4; do
    [ -f "$work/levels-$kind.nc" ] && continue
    echo "bench: writing the input as $kind NetCDF with a layer axis" >&2
    "$py" "$here/make_netcdf.py" "$in" "$nlay" "$work/levels-$kind.nc.part" "$kind"
    mv "$work/levels-$kind.nc.part" "$work/levels-$kind.nc"
  done
elif [ $have_cdo = 1 ]; then
  have_cdo=0 skipped+=("CDO (its input is written by $py with netCDF4)")
fi

# --- the rows -----------------------------------------------------------------
# row NAME LABEL MAP_BASE COMMAND...: a row of the table, timed in every round;
# MAP_BASE is the row its "x map" is taken against ("" for none).
# heading TEXT: a line of the table that names the rows below it.
names=() labels=() bases=() commands=()
row() {
  names+=("$1") labels+=("$2") bases+=("$3")
  shift 3
  commands+=("$(printf '%q ' "$@")")
}
heading() { names+=("") labels+=("$1") bases+=("") commands+=(""); }

# both NAME LABEL MAP_BASE ARGUMENT...: the row for the before build (where it
# has each option named in $needs) and for the after build (likewise).
needs=()
both() {
  local name=$1 label=$2 base=$3 which bin option ok
  shift 3
  for which in before after; do
    if [ $which = before ]; then bin=$before_bin; else bin=$after/plysect; fi
    [ -n "$bin" ] || continue
    ok=1
    for option in "${needs[@]}"; do has "$bin" "$option" || ok=0; done
    if [ $ok = 0 ]; then
      skipped+=("$which: $label (no ${needs[*]})")
      continue
    fi
    row "$which-$name" "$which: $label" "${base:+$which-$base}" "$bin" "$@"
  done
}

layers=$(seq 1 "$nlay")
one=$((nlay < 7 ? nlay : 7))
cut=(--layers="$nlay" --quiet --output-dir=.)
row cat "cat in.map > out" "" sh -c "cat '$in' >cat.out"
heading "all $nlay layers"
both map "map format, $nlay layers" map "${cut[@]}" --lay=all "$in"
both netcdf "NetCDF, $nlay layers" map "${cut[@]}" --lay=all --format=netcdf "$in"
both deflate "NetCDF, $nlay layers, --deflate=1" map "${cut[@]}" --lay=all --format=netcdf \
  --deflate=1 "$in"
needs=(--one-file)
both onefile "NetCDF, $nlay layers, --one-file" map "${cut[@]}" --lay=all --format=netcdf \
  --one-file "$in"
needs=()
if [ $have_cdo = 1 ]; then
  row cdo_split4 "cdo splitlevel (NetCDF-4)" after-map cdo -s splitlevel \
    "$work/levels-netcdf4.nc" lev
  row cdo_split3 "cdo splitlevel (classic NetCDF)" after-map cdo -s splitlevel \
    "$work/levels-classic.nc" lev
  if [ $cdo_zip = 1 ]; then
    row cdo_zip "cdo -f nc4 -z zip_1 splitlevel (classic NetCDF)" after-map cdo -s -f nc4 -z zip_1 \
      splitlevel "$work/levels-classic.nc" zip
  fi
fi
if [ $have_py = 1 ]; then
  # shellcheck disable=SC2086
  row xarray_all "xarray isel + to_netcdf, $nlay layers (NetCDF-4)" after-map "$py" \
    "$here/xarray_cut.py" "$work/levels-netcdf4.nc" $layers
fi
heading "one layer ($one)"
both map1 "map format, layer $one" map1 "${cut[@]}" --lay="$one" "$in"
both netcdf1 "NetCDF, layer $one" map1 "${cut[@]}" --lay="$one" --format=netcdf "$in"
both floor "NetCDF floor: module + one file of 1 segment, 1 block" map1 --layers=1 --lay=1 \
  --quiet --output-dir=. --format=netcdf "$work/floor.map"
if [ $have_cdo = 1 ]; then
  row cdo_sel4 "cdo sellevel,$one (NetCDF-4)" after-map1 cdo -s "sellevel,$one" \
    "$work/levels-netcdf4.nc" sel.nc
  row cdo_sel3 "cdo sellevel,$one (classic NetCDF)" after-map1 cdo -s "sellevel,$one" \
    "$work/levels-classic.nc" sel.nc
fi
if [ $have_py = 1 ]; then
  row xarray_one "xarray isel + to_netcdf, layer $one (NetCDF-4)" after-map1 "$py" \
    "$here/xarray_cut.py" "$work/levels-netcdf4.nc" "$one"
fi
heading "over all $nlay layers"
needs=(--reduce)
both reduce "--reduce=mean,min,max" map "${cut[@]}" --reduce=mean,min,max "$in"
needs=(--stats)
both stats "--stats" map --stats --layers="$nlay" "$in"
needs=()
if [ $have_py = 1 ]; then
  row numpy_reduce "numpy fromfile per block: mean, min, max" after-map "$py" \
    "$here/numpy_reduce.py" "$in" "$nlay"
fi
if [ $have_cdo = 1 ]; then
  row cdo_vertmean "cdo vertmean (classic NetCDF; mean only)" after-map cdo -s vertmean \
    "$work/levels-classic.nc" vertmean.nc
fi

# --- the rounds ---------------------------------------------------------------
# run_once I: runs row I once in $out, emptied before, and appends
# "seconds peak_kib" to its times file; a failing run ends the bench.
run_once() {
  local i=$1 start end status=0
  find "$out" -mindepth 1 -delete
  sync
  start=$EPOCHREALTIME
  eval "/usr/bin/time -f %M -o '$work/rss' ${commands[i]}" </dev/null >/dev/null \
    2>"$work/stderr" || status=$?
  end=$EPOCHREALTIME
  if [ $status != 0 ]; then
    cat "$work/stderr" >&2
    fail "${labels[i]} ended with $status: ${commands[i]}"
  fi
  echo "$start $end $(tail -1 "$work/rss")" | awk '{printf "%.6f %d\n", $2 - $1, $3}' \
    >>"$times/${names[i]}"
}

rm -rf "$out" "$times"
mkdir -p "$out" "$times"
cd "$out"
echo "bench: $rounds rounds of ${#names[@]} rows" >&2
for ((r = 1; r <= rounds; r++)); do
  for i in "${!names[@]}"; do
    if [ -n "${names[i]}" ]; then run_once "$i"; fi
  done
  echo "bench: round $r of $rounds done" >&2
done
# One more run of each row, for the memory of its process tree.
for i in "${!names[@]}"; do
  [ -n "${names[i]}" ] || continue
  find "$out" -mindepth 1 -delete
  eval "'$py' '$here/tree_memory.py' ${commands[i]}" </dev/null >"$times/${names[i]}.tree" ||
    fail "${labels[i]} ended with $? under tree_memory.py"
done
find "$out" -mindepth 1 -delete

# --- the table ----------------------------------------------------------------
seconds() { cut -d' ' -f1 "$times/$1" | median; }
# ratio SECONDS ROW: SECONDS over ROW's median, two decimals.
ratio() { awk -v t="$1" -v b="$(seconds "$2")" 'BEGIN {printf "%.2f", t / b}'; }
cat_s=$(seconds cat)
echo "in.map: $(stat -c %s "$in") bytes, $nsub substances x $((nlay * nsegl)) segments" \
  "in $nlay layers, $nblocks blocks, on $work ($(df -T "$work" | awk 'NR == 2 {print $2}'));" \
  "$rounds rounds, medians; $(nproc) processors; $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "before: ${before_name:-none}; after: $after_name"
echo
echo "| Command | median s | x cat | x map | x before | peak RSS MiB | tree PSS MiB | processes |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
for i in "${!names[@]}"; do
  name=${names[i]}
  if [ -z "$name" ]; then
    echo "| **${labels[i]}** | | | | | | | |"
    continue
  fi
  t=$(seconds "$name")
  x_map="" x_before=""
  if [ -n "${bases[i]}" ] && [ -f "$times/${bases[i]}" ]; then
    x_map=$(ratio "$t" "${bases[i]}")
  fi
  if [[ $name == after-* ]] && [ -f "$times/before-${name#after-}" ]; then
    x_before=$(ratio "$t" "before-${name#after-}")
  fi
  rss=$(cut -d' ' -f2 "$times/$name" | sort -n | tail -1)
  read -r pss _ _ processes <"$times/$name.tree"
  awk -v l="${labels[i]}" -v t="$t" -v c="$cat_s" -v m="$x_map" -v b="$x_before" -v r="$rss" \
    -v p="$pss" -v n="$processes" 'BEGIN {
      printf "| %s | %.3f | %.2f | %s | %s | %.1f | %s | %s |\n", l, t, t / c, m, b, r / 1024, p, n
    }'
done
echo
echo "x map: against the map format of the same build (all layers; the one-layer rows" \
  "against its one-layer row; the peers against the after build's). x before: an after row" \
  "against the before build's same row. tree PSS: one more run of the row, its processes'" \
  "proportional set sizes summed (shared pages once), peak."
for s in ${skipped[@]+"${skipped[@]}"}; do echo "Left out: $s."; done
