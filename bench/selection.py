#!/usr/bin/python3
"""Choosing what to cut against cutting everything, on a 4.5 GB input.

    bench/selection.py BIN_DIR WORK_DIR [ROUNDS]

The input is sparse: make_map's header (20 substances, 235000 segments in
20 layers) and 240 time blocks of 18.8 MB that are holes, 4.512 GB in all,
on a file system that keeps holes (tmpfs: /dev/shm). Every round runs both
commands once, in turn; each command's time is the median of its rounds
(time.perf_counter), and the bytes it read and wrote come from its
/proc/PID/io (rchar, wchar: what its system calls moved, copy_file_range
included; from a pipe the tool's own, not cat's), read once it has ended but
before it is reaped. Prints a Markdown table.
"""
import os
import statistics
import subprocess
import sys
import time

LAYERS, SEGMENTS_PER_LAYER, SUBSTANCES, BLOCKS = 20, 11750, 20, 240


def run(argv, cwd, piped_from=None):
    """Runs argv (its standard input through a pipe from `cat piped_from`);
    returns (seconds, rchar, wchar) of argv's process."""
    start = time.perf_counter()
    cat = None
    stdin = subprocess.DEVNULL
    if piped_from:
        cat = subprocess.Popen(["cat", piped_from], cwd=cwd, stdout=subprocess.PIPE)
        stdin = cat.stdout
    p = subprocess.Popen(argv, cwd=cwd, stdin=stdin, stdout=subprocess.DEVNULL)
    if cat:
        cat.stdout.close()
    os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
    seconds = time.perf_counter() - start
    with open(f"/proc/{p.pid}/io") as f:
        io = dict(line.split(": ") for line in f.read().split("\n") if line)
    if p.wait() != 0 or (cat and cat.wait() != 0):
        raise SystemExit(f"bench: {' '.join(argv)} ended with {p.returncode}")
    return seconds, int(io["rchar"]), int(io["wchar"])


def clean(work):
    for name in os.listdir(work):
        if "-lay-" in name:
            os.remove(os.path.join(work, name))


def main():
    bin_dir, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    plysect = os.path.join(bin_dir, "plysect")
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, "year.map")
    if not os.path.exists(path):
        subprocess.run([os.path.join(bin_dir, "make_map"), path, "--layers", str(LAYERS),
                        "--segments-per-layer", str(SEGMENTS_PER_LAYER), "--substances",
                        str(SUBSTANCES), "--blocks", "0"], check=True, stdout=subprocess.DEVNULL)
        block = 4 + 4 * SUBSTANCES * LAYERS * SEGMENTS_PER_LAYER
        os.truncate(path, os.path.getsize(path) + BLOCKS * block)
    size = os.path.getsize(path)
    selection = ["--layers=20", "--lay=1,20", "--substances=1,3,5", "--blocks=1-/24", "--quiet"]
    commands = [
        ("everything: 20 layers, 20 substances, 240 blocks",
         [plysect, "--layers=20", "--lay=all", "--quiet", "year.map"], None),
        ("3 substances of 2 layers, every 24th block", [plysect, *selection, "year.map"], None),
        ("everything, from a pipe (cat year.map into it)",
         [plysect, "--layers=20", "--lay=all", "--quiet", "--output-dir=.", "/dev/stdin"],
         "year.map"),
        ("the selection, from a pipe (cat year.map into it)",
         [plysect, *selection, "--output-dir=.", "/dev/stdin"], "year.map"),
    ]
    times = {label: [] for label, _, _ in commands}
    moved = {}
    for r in range(rounds):
        for label, argv, piped_from in commands:
            seconds, rchar, wchar = run(argv, work, piped_from)
            clean(work)
            times[label].append(seconds)
            moved[label] = (rchar, wchar)
        print(f"round {r + 1} of {rounds} done", file=sys.stderr)

    print(f"year.map: {size} bytes (sparse), {BLOCKS} blocks; {rounds} rounds, medians\n")
    print("| Command | median s | x everything | bytes read | of the file | bytes written |")
    print("|---|---:|---:|---:|---:|---:|")
    base = statistics.median(times[commands[0][0]])
    for label, _, _ in commands:
        t = statistics.median(times[label])
        rchar, wchar = moved[label]
        print(f"| {label} | {t:.3f} | {t / base:.4f} | {rchar} | {rchar / size:.4f} | {wchar} |")


if __name__ == "__main__":
    main()
