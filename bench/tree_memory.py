#!/usr/bin/env python3
"""The memory of a command and the processes it starts, sampled every 2 ms.

    bench/tree_memory.py COMMAND...

Prints one line: the peak of the sum of their proportional set sizes (a page
shared by n processes counts 1/n in each: the memory the machine gives them),
the peak of the sum of their resident sets (a shared page counts in each),
the largest peak resident set of one of them, and how many there were, in
MiB. The command's own output goes to /dev/null; its status is the script's.
"""
import os
import subprocess
import sys
import time


def tree(pid):
    pids = [pid]
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as children:
                for child in children.read().split():
                    pids += tree(int(child))
    except OSError:
        pass
    return pids


def kib(pid, name, field):
    try:
        with open(f"/proc/{pid}/{name}") as lines:
            for line in lines:
                if line.startswith(field):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    run = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak_pss = peak_rss = 0
    peaks = {}
    while run.poll() is None:
        pids = tree(run.pid)
        peak_pss = max(peak_pss, sum(kib(p, "smaps_rollup", "Pss:") for p in pids))
        peak_rss = max(peak_rss, sum(kib(p, "status", "VmRSS:") for p in pids))
        for p in pids:
            peaks[p] = max(peaks.get(p, 0), kib(p, "status", "VmHWM:"))
        time.sleep(0.002)
    largest = max(peaks.values(), default=0)
    print(f"{peak_pss / 1024:.1f} {peak_rss / 1024:.1f} {largest / 1024:.1f} {len(peaks)}")
    return run.returncode


if __name__ == "__main__":
    sys.exit(main())
