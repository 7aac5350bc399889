#!/usr/bin/env bash
# The bytes a cut of one layer reads from a disk file system, cold: drops the
# page cache (root only) before each run, runs plysect with options on the
# first, a middle and the last layer of N, for each N given (default 20),
# and reads each run's read_bytes from /proc/PID/io once it has ended but
# before it is reaped. The file (1.128 GB: 20 substances, 235000 segments,
# 60 blocks) is the same for every N: its segments split into N layers. A
# first line gives what loading the program itself reads (plysect --version).
#
#   bench/disk_read.sh BIN_DIR DIR_ON_DISK [N...]
set -euo pipefail
bin=$(cd "$1" && pwd) dir=$2
shift 2
[ $# -gt 0 ] || set -- 20
mkdir -p "$dir"
[ -e "$dir/large.map" ] || "$bin/make_map" "$dir/large.map" --layers 20 --segments-per-layer 11750 \
  --substances 20 --blocks 60

# cold_read ARGUMENT...: plysect's read_bytes with a cold page cache.
cold_read() {
  rm -f "$dir"/large-lay-*.map
  sync
  echo 3 >/proc/sys/vm/drop_caches
  /usr/bin/python3 - "$bin/plysect" "$dir" "$@" <<'PY'
import os, subprocess, sys
plysect, d, arguments = sys.argv[1], sys.argv[2], sys.argv[3:]
p = subprocess.Popen([plysect, *arguments], cwd=d, stdout=subprocess.DEVNULL)
os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
io = dict(l.split(": ") for l in open(f"/proc/{p.pid}/io").read().split("\n") if l)
p.wait()
size = os.path.getsize(os.path.join(d, "large.map"))
rb = int(io["read_bytes"])
print(f"{' '.join(arguments)}: read_bytes {rb} ({rb / size:.4f} of the file's {size}); "
      f"status {p.returncode}")
PY
}

cold_read --version
for layers in "$@"; do
  for layer in 1 $((layers / 2)) "$layers"; do
    cold_read --layers="$layers" --lay="$layer" --quiet large.map
  done
done
rm -f "$dir"/large-lay-*.map
