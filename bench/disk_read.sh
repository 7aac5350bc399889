#!/usr/bin/env bash
# The bytes a cut of one layer reads from a disk file system, cold: drops the
# page cache (root only), runs plysect with options on one layer of 20 and
# reads its read_bytes from /proc/PID/io once it has ended but before it is
# reaped.
#
#   bench/disk_read.sh BIN_DIR DIR_ON_DISK
set -euo pipefail
bin=$(cd "$1" && pwd) dir=$2
mkdir -p "$dir"
[ -e "$dir/large.map" ] || "$bin/make_map" "$dir/large.map" --layers 20 --segments-per-layer 11750 \
  --substances 20 --blocks 60
sync
echo 3 >/proc/sys/vm/drop_caches
/usr/bin/python3 - "$bin/plysect" "$dir" <<'PY'
import os, subprocess, sys
plysect, d = sys.argv[1], sys.argv[2]
p = subprocess.Popen([plysect, "--layers=20", "--lay=7", "--quiet", "large.map"], cwd=d)
os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
io = dict(l.split(": ") for l in open(f"/proc/{p.pid}/io").read().split("\n") if l)
p.wait()
size = os.path.getsize(os.path.join(d, "large.map"))
rb = int(io["read_bytes"])
print(f"file {size} bytes; read_bytes {rb} ({rb / size:.3f} of the file); status {p.returncode}")
PY
rm -f "$dir"/large-lay-*.map
