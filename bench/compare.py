#!/usr/bin/python3
"""plysect against its peers, page-cached, rounds alternating.

    bench/compare.py BIN_DIR WORK_DIR [ROUNDS]

BIN_DIR holds plysect and make_map (a Release build); WORK_DIR should be
/dev/shm (tmpfs). Every round runs every command once, in turn, so that
machine noise hits all alike; each command's time is the median of its
rounds (time.perf_counter), its memory the peak resident set of its process
(/usr/bin/time). Prints a Markdown table with the ratio of each time to cat's on
the same input. Commands whose tool is missing (cdo) are left out.
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"


def run(argv, cwd, stdin=None):
    """Runs argv under /usr/bin/time; returns (seconds, peak RSS in KiB).

    The peak comes from /usr/bin/time, whose small process starts the
    command: a child forked from this Python process would count its memory.
    """
    rss = os.path.join(cwd, "rss.txt")
    start = time.perf_counter()
    with open(stdin or os.devnull, "rb") as inp, open(os.devnull, "wb") as null:
        status = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", rss, *argv], cwd=cwd,
                                 stdin=inp, stdout=null, stderr=null)
    seconds = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"bench: {' '.join(argv)} ended with {status}")
    with open(rss) as f:
        return seconds, int(f.read().split()[-1])


def clean(work):
    for name in os.listdir(work):
        if "-lay-" in name or name.startswith("out"):
            os.remove(os.path.join(work, name))


def main():
    bin_dir, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    plysect = os.path.join(bin_dir, "plysect")
    make_map = os.path.join(bin_dir, "make_map")
    os.makedirs(work, exist_ok=True)

    def make(name, *args):
        path = os.path.join(work, name)
        if not os.path.exists(path):
            subprocess.run([make_map, path, *args], check=True, stdout=subprocess.DEVNULL)

    make("large.map", "--layers", "20", "--segments-per-layer", "11750", "--substances", "20",
         "--blocks", "60")
    make("tiny.map", "--layers", "20", "--segments-per-layer", "1", "--substances", "1",
         "--blocks", "200000")
    make("model.map", "--layers", "60", "--segments-per-layer", "20000", "--substances", "130",
         "--blocks", "2")
    have_cdo = shutil.which("cdo") is not None
    if have_cdo and not os.path.exists(os.path.join(work, "large.nc")):
        subprocess.run([PY, os.path.join(HERE, "make_netcdf.py"), "large.map", "20", "large.nc"],
                       cwd=work, check=True)
    answers = {}
    for name, text in {
        "all20": "20\n20\n" + "".join(f"{i}\n" for i in range(1, 21)),
        "one7": "20\n1\n7\n",
    }.items():
        answers[name] = os.path.join(work, f"answers-{name}")
        with open(answers[name], "w") as f:
            f.write(text)

    layers = [str(i) for i in range(1, 21)]
    sh = ["sh", "-c"]
    groups = [
        ("large.map (1.128 GB), all 20 layers", "cat large", [
            ("cat large", sh + ["cat large.map > out"], None),
            ("cp large", ["cp", "large.map", "out"], None),
            ("plysect classic, 20 layers", [plysect, "large.map"], answers["all20"]),
            ("plysect options, 20 layers", [plysect, "--layers=20", "--lay=all", "--quiet",
                                            "large.map"], None),
            ("numpy fromfile, 20 layers", [PY, os.path.join(HERE, "numpy_cut.py"), "fromfile",
                                           "large.map", "20", *layers], None),
            ("numpy memmap, 20 layers", [PY, os.path.join(HERE, "numpy_cut.py"), "memmap",
                                         "large.map", "20", *layers], None),
        ] + ([("cdo splitlevel (NetCDF)", ["cdo", "-s", "splitlevel", "large.nc", "out"], None)]
             if have_cdo else [])),
        ("large.map, one layer (7)", "cat large", [
            ("plysect classic, 1 layer", [plysect, "large.map"], answers["one7"]),
            ("plysect options, 1 layer", [plysect, "--layers=20", "--lay=7", "--quiet",
                                          "large.map"], None),
            ("numpy memmap, 1 layer", [PY, os.path.join(HERE, "numpy_cut.py"), "memmap",
                                       "large.map", "20", "7"], None),
        ] + ([("cdo sellevel,7 (NetCDF)", ["cdo", "-s", "sellevel,7", "large.nc", "out.nc"],
               None)] if have_cdo else [])),
        ("tiny.map (1 substance, 20 segments, 200000 blocks), all 20 layers", "cat tiny", [
            ("cat tiny", sh + ["cat tiny.map > out"], None),
            ("plysect classic tiny, 20 layers", [plysect, "tiny.map"], answers["all20"]),
            ("plysect options tiny, 20 layers", [plysect, "--layers=20", "--lay=all", "--quiet",
                                                 "tiny.map"], None),
        ]),
        ("model.map (130 substances x 1200000 segments, 624 MB blocks), options", "cat model", [
            ("cat model", sh + ["cat model.map > out"], None),
            ("plysect options model, 60 layers", [plysect, "--layers=60", "--lay=all", "--quiet",
                                                  "model.map"], None),
            ("plysect options model, 1 layer", [plysect, "--layers=60", "--lay=30", "--quiet",
                                                "model.map"], None),
        ]),
    ]
    commands = [c for _, _, cs in groups for c in cs]
    for name in ("large.map", "tiny.map", "model.map", "large.nc"):
        if os.path.exists(os.path.join(work, name)):
            subprocess.run(["cat", os.path.join(work, name)], stdout=subprocess.DEVNULL)
    times = {c[0]: [] for c in commands}
    rss = {c[0]: 0 for c in commands}
    for r in range(rounds):
        for label, argv, stdin in commands:
            seconds, kib = run(argv, work, stdin)
            clean(work)
            times[label].append(seconds)
            rss[label] = max(rss[label], kib)
        print(f"round {r + 1} of {rounds} done", file=sys.stderr)

    print(f"| Command | median s | x cat | peak RSS MiB |")
    print(f"|---|---:|---:|---:|")
    for title, base, cs in groups:
        print(f"| **{title}** | | | |")
        b = statistics.median(times[base])
        for label, _, _ in cs:
            t = statistics.median(times[label])
            print(f"| {label} | {t:.3f} | {t / b:.2f} | {rss[label] / 1024:.1f} |")
    classic = statistics.median(times["plysect classic tiny, 20 layers"])
    options = statistics.median(times["plysect options tiny, 20 layers"])
    print(f"\ntiny: options / classic = {options / classic:.3f}")


if __name__ == "__main__":
    main()
