# The timing helpers of the shell benchmarks, sourced by them: each command
# runs under /usr/bin/time, once a round, and the report gives its median
# wall time, its ratio to a base command and its peak RSS.

# time_one NAME COMMAND...: runs the command once, appends "seconds kib" to
# NAME.times, then removes what it wrote (layer maps, out). Each run starts
# with the earlier runs' writes out of the way (sync, not timed), so that the
# system writing them back does not take processors from it.
time_one() {
  local name=$1; shift
  sync
  /usr/bin/time -f "%e %M" -o "$name.one" "$@" >/dev/null 2>&1
  cat "$name.one" >>"$name.times"
  rm -f ./*-lay-*.map ./*-lay-*.nc out
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# report NAME LABEL BASE [BASE_WORD]: one line, the ratio to BASE's median
# named "x BASE_WORD" (default cat).
report() {
  local name=$1 label=$2 base=$3 word=${4:-cat}
  local t m b
  t=$(cut -d' ' -f1 "$name.times" | median)
  m=$(cut -d' ' -f2 "$name.times" | sort -n | tail -1)
  b=$(cut -d' ' -f1 "$base.times" | median)
  printf '%-40s median %7.3f s   %5.2f x %-3s   peak RSS %7.1f MiB\n' \
    "$label" "$t" "$(echo "$t $b" | awk '{print ($2 > 0) ? $1 / $2 : 0}')" "$word" \
    "$(echo "$m" | awk '{print $1 / 1024}')"
}
