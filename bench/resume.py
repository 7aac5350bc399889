#!/usr/bin/python3
"""A resumed cut against a fresh cut of the same remaining blocks.

    bench/resume.py BIN_DIR WORK_DIR [ROUNDS]

The input: make_map's 10 layers of 10000 segments, 5 substances, 240 time
blocks of 2 MB, 480 MB in all, on WORK_DIR (/dev/shm: the page cache
alone, so that the tool's own work shows). A first cut with --blocks=1-120
stands for a cut stopped half-way; before each round its layer maps are
copied into a fresh folder (not timed), and `--resume` goes on from them.
Beside it, a fresh cut of the same remaining blocks (--blocks=121-240) and
the whole cut. Every round runs each command once, in turn; each command's
time is the median of its rounds (time.perf_counter), and the bytes it read
and wrote come from its /proc/PID/io (rchar, wchar), read once it has ended
but before it is reaped. Prints a Markdown table; the resumed maps are
checked against the whole cut's, byte for byte.
"""
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import time

LAYERS, SEGMENTS_PER_LAYER, SUBSTANCES, BLOCKS = 10, 10000, 5, 240


def run(argv, cwd):
    """Runs argv; returns (seconds, rchar, wchar) of its process."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
    seconds = time.perf_counter() - start
    with open(f"/proc/{p.pid}/io") as f:
        io = dict(line.split(": ") for line in f.read().split("\n") if line)
    if p.wait() != 0:
        raise SystemExit(f"bench: {' '.join(argv)} ended with {p.returncode}")
    return seconds, int(io["rchar"]), int(io["wchar"])


def fresh_folder(path, copy_from=None):
    shutil.rmtree(path, ignore_errors=True)
    if copy_from:
        shutil.copytree(copy_from, path)
    else:
        os.makedirs(path)


def main():
    bin_dir, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    plysect = os.path.join(bin_dir, "plysect")
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, "run.map")
    if not os.path.exists(path):
        subprocess.run([os.path.join(bin_dir, "make_map"), path, "--layers", str(LAYERS),
                        "--segments-per-layer", str(SEGMENTS_PER_LAYER), "--substances",
                        str(SUBSTANCES), "--blocks", str(BLOCKS)],
                       check=True, stdout=subprocess.DEVNULL)
    size = os.path.getsize(path)
    half = BLOCKS // 2

    tables = []
    for lay, what in (("all", "all 10 layers"), ("4", "one layer of 10")):
        base = [plysect, f"--layers={LAYERS}", f"--lay={lay}", "--quiet", "--output-dir=out"]
        stopped = os.path.join(work, "stopped")
        fresh_folder(stopped)
        subprocess.run(base[:-1] + [f"--output-dir={stopped}", f"--blocks=1-{half}", path],
                       check=True)
        commands = [
            (f"--resume after {half} of {BLOCKS} blocks", base + ["--resume", path], stopped),
            (f"fresh --blocks={half + 1}-{BLOCKS}", base + [f"--blocks={half + 1}-{BLOCKS}", path],
             None),
            (f"fresh, all {BLOCKS} blocks", base + [path], None),
        ]
        times = {label: [] for label, _, _ in commands}
        moved = {}
        out = os.path.join(work, "out")
        for r in range(rounds):
            for label, argv, start_from in commands:
                fresh_folder(out, start_from)
                seconds, rchar, wchar = run(argv, work)
                times[label].append(seconds)
                moved[label] = (rchar, wchar)
                if start_from:
                    resumed = os.path.join(work, "resumed")
                    fresh_folder(resumed, out)
            print(f"{what}: round {r + 1} of {rounds} done", file=sys.stderr)
        # The last whole cut is in out/: the resumed maps must be the same.
        for name in os.listdir(out):
            if not filecmp.cmp(os.path.join(out, name), os.path.join(work, "resumed", name),
                               shallow=False):
                raise SystemExit(f"bench: the resumed {name} differs from the whole cut's")
        tables.append((what, commands, times, moved))

    print(f"run.map: {size} bytes, {BLOCKS} blocks, on {work}; {rounds} rounds, medians\n")
    print("| Layers | Command | median s | x fresh remaining | bytes read | bytes written |")
    print("|---|---|---:|---:|---:|---:|")
    for what, commands, times, moved in tables:
        reference = statistics.median(times[commands[1][0]])
        for label, _, _ in commands:
            t = statistics.median(times[label])
            rchar, wchar = moved[label]
            print(f"| {what} | {label} | {t:.3f} | {t / reference:.2f} | {rchar} | {wchar} |")


if __name__ == "__main__":
    main()
