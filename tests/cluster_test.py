#!/usr/bin/env python3
"""The Slurm recipes of doc/clusters.md, run as written against a real Slurm.

Each recipe is the fenced block that follows its marker line
`<!-- tested: NAME -->` in doc/clusters.md; the test sets the names at its
top (input=, layers=), gives the array's indices on sbatch's command line and
submits it from a scratch folder under the build tree, which the tasks, run
by slurmd on this machine, reach at the same path. Their layer maps are
compared with those of a single run of plysect outside Slurm, and each job's
end with Slurm's own record of it (`scontrol show job`).

  cluster_test.py [TEST...]     e.g. ClusterRecipes.ManyFiles

The paths come from the environment (tests/CMakeLists.txt sets them):
PLYSECT_BINARY, PLYSECT_MAKE_MAP, PLYSECT_SLOW_READ_SHIM, PLYSECT_CLUSTER_DOC
and PLYSECT_CLUSTER_SCRATCH. Where no Slurm answers (SLURM_CONF unset, or
sinfo fails or shows no node to run on) the tests skip with a line saying
why, status 77; with PLYSECT_REQUIRE_SLURM=1 (CI) they fail instead.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import time
import unittest

BINARY = os.environ.get("PLYSECT_BINARY", "")
MAKE_MAP = os.environ.get("PLYSECT_MAKE_MAP", "")
SLOW_READ_SHIM = os.environ.get("PLYSECT_SLOW_READ_SHIM", "")
DOC = pathlib.Path(os.environ.get("PLYSECT_CLUSTER_DOC", ""))
SCRATCH = pathlib.Path(os.environ.get("PLYSECT_CLUSTER_SCRATCH", "cluster-scratch"))

SKIPPED = 77
FINAL_STATES = {"COMPLETED", "CANCELLED", "FAILED", "TIMEOUT", "NODE_FAIL", "PREEMPTED",
                "OUT_OF_MEMORY", "BOOT_FAIL", "DEADLINE"}

# make_map's shape for every input here: a map file's header is 4 titles of
# 40 characters, notot and noseg, notot names of 20; a block is a 4-byte time
# and notot * noseg values of 4 bytes.
SUBSTANCES = 3
SEGMENTS_PER_LAYER = 2000


def layer_map_header_size():
    return 4 * 40 + 8 + SUBSTANCES * 20


def layer_map_block_size():
    return 4 + SUBSTANCES * SEGMENTS_PER_LAYER * 4


def why_no_slurm():
    """The reason no Slurm can take the tests' jobs, or None."""
    if not os.environ.get("SLURM_CONF"):
        return ("SLURM_CONF is not set (start a Slurm of one node with "
                "'.ci/slurm/cluster.sh start' and eval the line it prints)")
    try:
        answer = subprocess.run(["sinfo", "--noheader", "--format=%t"], capture_output=True,
                                text=True, timeout=30)
    except FileNotFoundError:
        return "no sinfo on PATH (Debian package slurm-wlm)"
    except subprocess.TimeoutExpired:
        return "sinfo did not answer within 30 s"
    if answer.returncode != 0:
        return f"sinfo failed: {answer.stderr.strip()}"
    # A node still ending an earlier test's job ("comp": completing, for up
    # to KillWait after a cancel) takes the next job once it is done.
    states = answer.stdout.split()
    if not any(state.rstrip("*~#!%$@^-").startswith(("idle", "mix", "alloc", "comp"))
               for state in states):
        return f"no Slurm node can run a job (node states: {' '.join(states) or 'none'})"
    return None


def recipe(name):
    """The fenced block after `<!-- tested: NAME -->` in doc/clusters.md."""
    text = DOC.read_text()
    found = re.search(r"^<!-- tested: " + re.escape(name) + r" -->\n```[a-z]*\n(.*?)^```$",
                      text, re.S | re.M)
    if found is None:
        raise AssertionError(f"{DOC} has no fenced block after '<!-- tested: {name} -->'")
    return found.group(1)


def with_values(script, **values):
    """The script with each `NAME=...` (or `NAME = ...`) line at the start of a
    line set to the value given: the names a user changes."""
    for name, value in values.items():
        pattern = re.compile(r"^(" + re.escape(name) + r" ?= ?).*$", re.M)
        if len(pattern.findall(script)) != 1:
            raise AssertionError(f"the recipe sets {name} on no line, or on several:\n{script}")
        script = pattern.sub(lambda found: found.group(1) + value, script)
    return script


def job_records(job_id):
    """Slurm's record of each task of a job: scontrol's fields by name."""
    answer = subprocess.run(["scontrol", "show", "job", "-o", str(job_id)], capture_output=True,
                            text=True, timeout=30)
    if answer.returncode != 0:
        return []
    records = []
    for line in answer.stdout.splitlines():
        fields = dict(token.split("=", 1) for token in line.split() if "=" in token)
        if fields:
            records.append(fields)
    return records


def record_lines(records):
    return "\n".join(
        f"  JobId={r.get('JobId')} ArrayTaskId={r.get('ArrayTaskId', '-')} "
        f"JobState={r.get('JobState')} ExitCode={r.get('ExitCode')} "
        f"StartTime={r.get('StartTime')} EndTime={r.get('EndTime')}" for r in records)


def shared_lock_holders(path):
    """The processes that hold a shared flock on the file (/proc/locks)."""
    status = os.stat(path)
    file_id = f"{os.major(status.st_dev):02x}:{os.minor(status.st_dev):02x}:{status.st_ino}"
    holders = set()
    with open("/proc/locks") as locks:
        for line in locks:
            fields = line.split()
            # "1: FLOCK  ADVISORY  READ 4360 fe:00:1234 0 EOF"; a waiter has "->".
            if fields[1:4] == ["FLOCK", "ADVISORY", "READ"] and fields[5] == file_id:
                holders.add(fields[4])
    return holders


class ClusterRecipes(unittest.TestCase):

    def setUp(self):
        self.folder = SCRATCH.resolve() / self.id().rsplit(".", 1)[-1].removeprefix("test_")
        shutil.rmtree(self.folder, ignore_errors=True)
        self.folder.mkdir(parents=True)
        self.jobs = []

    def tearDown(self):
        # A job of a failed test must not run on into the next one.
        for job_id in self.jobs:
            subprocess.run(["scancel", str(job_id)], capture_output=True, timeout=30)

    # --- inputs and references -------------------------------------------

    def make_input(self, name, layers, blocks, start=0):
        path = self.folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run([MAKE_MAP, str(path), "--layers", str(layers), "--segments-per-layer",
                        str(SEGMENTS_PER_LAYER), "--substances", str(SUBSTANCES), "--blocks",
                        str(blocks), "--start", str(start)], check=True, capture_output=True)
        return path

    def single_run(self, input_name, layers, *options):
        """The layer maps of one run of every layer, outside Slurm, in ref/."""
        reference = self.folder / "ref"
        reference.mkdir(exist_ok=True)
        subprocess.run([BINARY, f"--layers={layers}", "--lay=all", "--output-dir=ref", "--quiet",
                        *options, input_name], cwd=self.folder, check=True)
        return reference

    # --- jobs --------------------------------------------------------------

    def submit(self, script, *options, slow_read_ms=0):
        """Submits the script from the test's folder; the job's id."""
        self.submissions = getattr(self, "submissions", 0) + 1
        path = self.folder / f"job-{self.submissions}.sh"
        path.write_text(script)
        environment = dict(os.environ)
        environment["PATH"] = os.path.dirname(BINARY) + os.pathsep + environment["PATH"]
        export = "ALL"
        if slow_read_ms:
            export += f",LD_PRELOAD={SLOW_READ_SHIM},PLYSECT_SLOW_READ={slow_read_ms}"
        answer = subprocess.run(["sbatch", "--parsable", f"--export={export}", *options,
                                 path.name], cwd=self.folder, env=environment,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(answer.returncode, 0, f"sbatch failed: {answer.stderr}")
        job_id = answer.stdout.strip().split(";")[0]
        self.jobs.append(job_id)
        return job_id

    def ended(self, job_id, tasks):
        """Slurm's records of the job's tasks if all have ended, else None."""
        records = [r for r in job_records(job_id)
                   if "[" not in r.get("ArrayTaskId", "") and "-" not in r.get("ArrayTaskId", "")]
        if len(records) == tasks and all(r.get("JobState") in FINAL_STATES for r in records):
            return records
        return None

    def wait_for(self, job_id, tasks, timeout):
        """Slurm's records of the job's tasks once all have ended."""
        deadline = time.monotonic() + timeout
        while True:
            records = self.ended(job_id, tasks)
            if records is not None:
                print(f"job {job_id}:\n{record_lines(records)}")
                return records
            if time.monotonic() > deadline:
                records = job_records(job_id)
                self.fail(f"job {job_id} has not ended after {timeout} s:\n"
                          f"{record_lines(records)}\n{self.job_output()}")
            time.sleep(0.5)

    def job_output(self):
        return "\n".join(f"--- {out.name}:\n{out.read_text()}"
                         for out in sorted(self.folder.glob("slurm-*.out")))

    def assert_completed(self, records):
        for record in records:
            self.assertEqual((record["JobState"], record["ExitCode"]), ("COMPLETED", "0:0"),
                             f"{record_lines([record])}\n{self.job_output()}")

    def assert_ended_by_sigterm(self, records, state):
        """Each task ended as Slurm says (never COMPLETED), and with the
        tool's status after SIGTERM, 143, as the job's exit code."""
        for record in records:
            self.assertEqual(record["JobState"], state, record_lines([record]))
            self.assertEqual(record["ExitCode"], "143:0",
                             f"{record_lines([record])}\n{self.job_output()}")

    # --- layer maps --------------------------------------------------------

    def assert_same_files(self, reference, folder, names):
        for name in names:
            self.assertEqual((folder / name).read_bytes(), (reference / name).read_bytes(),
                             f"{folder / name} differs from a single run's")

    def assert_whole_blocks_of(self, path, reference, blocks):
        """The layer map holds a whole header and whole blocks only, those of
        the uninterrupted run, at least one block and not every block."""
        held = path.read_bytes()
        whole = reference.read_bytes()
        header = layer_map_header_size()
        block = layer_map_block_size()
        self.assertGreaterEqual(len(held), header, f"{path}: no whole header")
        self.assertEqual((len(held) - header) % block, 0,
                         f"{path}: {len(held)} bytes is no whole number of blocks")
        self.assertEqual(held, whole[:len(held)], f"{path} is no beginning of the whole run's")
        kept = (len(held) - header) // block
        self.assertTrue(0 < kept < blocks, f"{path} holds {kept} of {blocks} blocks")
        return kept

    # --- the recipes -------------------------------------------------------

    def test_LayersOfOneFile(self):
        """One task per layer of one input, all reading it at once, each under
        its shared lock: the layer maps of a single run of all layers."""
        layers = 6
        path = self.make_input("run.map", layers, blocks=12)
        reference = self.single_run("run.map", layers)
        script = with_values(recipe("layers-of-one-file"), input="run.map", layers=str(layers))
        # Slowed down to some 13 s a task: slurmd here starts an array's
        # tasks one after another, seconds apart on a busy machine.
        job = self.submit(script, f"--array=1-{layers}", slow_read_ms=500)
        most_at_once = 0
        deadline = time.monotonic() + 120
        next_look = 0.0
        while True:
            most_at_once = max(most_at_once, len(shared_lock_holders(path)))
            if time.monotonic() >= next_look:
                if self.ended(job, layers) is not None:
                    break
                next_look = time.monotonic() + 0.5
            if time.monotonic() > deadline:
                self.fail(f"job {job} has not ended after 120 s\n{self.job_output()}")
            time.sleep(0.05)
        records = self.wait_for(job, layers, timeout=10)
        self.assert_completed(records)
        print(f"{most_at_once} tasks held the input's shared lock at once")
        self.assertEqual(most_at_once, layers,
                         f"at most {most_at_once} tasks held the input's shared lock at once:\n"
                         f"{record_lines(records)}")
        names = [f"run-lay-{k}.map" for k in range(1, layers + 1)]
        self.assert_same_files(reference, self.folder / "layers", names)

    def test_LayersOfOneFileAsNetcdf(self):
        """One task per layer as NetCDF: each file holds the values and
        attributes of the single run's, and the doc's xarray lines open them
        together along a layer dimension."""
        try:
            import numpy
            import xarray
            import dask  # noqa: F401  (open_mfdataset needs it)
        except ImportError as missing:
            self.skipTest(f"no {missing.name} for this python3 (python3-xarray, python3-dask)")
        layers = 4
        self.make_input("run.map", layers, blocks=5, start=86400)
        reference = self.single_run("run.map", layers, "--format=netcdf")
        script = with_values(recipe("layers-of-one-file-netcdf"), input="run.map",
                             layers=str(layers))
        job = self.submit(script, f"--array=1-{layers}")
        self.assert_completed(self.wait_for(job, layers, timeout=120))

        def assert_same_attributes(made, single, what):
            made = {k: v for k, v in made.items() if k != "history"}
            single = {k: v for k, v in single.items() if k != "history"}
            self.assertEqual(made.keys(), single.keys(), what)
            for key in single:
                self.assertTrue(numpy.array_equal(numpy.asarray(made[key]),
                                                  numpy.asarray(single[key])),
                                f"{what}: attribute {key}: {made[key]!r} != {single[key]!r}")

        def assert_same_values(made, single, what):
            made, single = numpy.asarray(made), numpy.asarray(single)
            self.assertEqual((made.dtype, made.shape), (single.dtype, single.shape), what)
            if made.dtype.kind == "f":
                made = made.view(f"u{made.dtype.itemsize}")
                single = single.view(f"u{single.dtype.itemsize}")
            self.assertTrue(numpy.array_equal(made, single), f"{what}: values differ")

        for k in range(1, layers + 1):
            name = f"run-lay-{k}.nc"
            with xarray.open_dataset(self.folder / "layers" / name, decode_cf=False) as made, \
                    xarray.open_dataset(reference / name, decode_cf=False) as single:
                self.assertIn("history", made.attrs)
                assert_same_attributes(made.attrs, single.attrs, name)
                self.assertEqual(sorted(made.variables), sorted(single.variables), name)
                for variable in single.variables:
                    what = f"{name}: {variable}"
                    self.assertEqual(made[variable].dims, single[variable].dims, what)
                    assert_same_values(made[variable].values, single[variable].values, what)
                    assert_same_attributes(made[variable].attrs, single[variable].attrs, what)

        # The doc's lines, as a user runs them in the folder of the job.
        opening = with_values(recipe("open-layers-together"), layers=str(layers))
        namespace = {}
        here = os.getcwd()
        os.chdir(self.folder)
        try:
            exec(opening, namespace)
            together = namespace["ds"]
            self.assertEqual(list(together["layer"].values), list(range(1, layers + 1)))
            for k in range(1, layers + 1):
                with xarray.open_dataset(reference / f"run-lay-{k}.nc") as single:
                    for variable in single.data_vars:
                        assert_same_values(together[variable].sel(layer=k).values,
                                           single[variable].values, f"layer {k}: {variable}")
                    assert_same_values(together["time"].values, single["time"].values, "time")
            assert_same_attributes(together.attrs, single.attrs, "the layers together")
            together.close()
        finally:
            os.chdir(here)

    def test_ManyFiles(self):
        """One task per input, every layer of each: the layer maps of a
        single run of each input."""
        inputs = ["north.map", "south.map", "west.map", "east.map"]
        layers = 3
        for number, name in enumerate(inputs):
            self.make_input(f"runs/{name}", layers, blocks=3 + number, start=3600 * number)
        script = with_values(recipe("many-files"), layers=str(layers))
        job = self.submit(script, f"--array=0-{len(inputs) - 1}")
        self.assert_completed(self.wait_for(job, len(inputs), timeout=120))
        reference = self.folder / "ref"
        reference.mkdir()
        names = []
        for name in inputs:
            subprocess.run([BINARY, f"--layers={layers}", "--lay=all", "--output-dir=../ref",
                            "--quiet", name], cwd=self.folder / "runs", check=True)
            stem = name.removesuffix(".map")
            names += [f"{stem}-lay-{k}.map" for k in range(1, layers + 1)]
        self.assertEqual(sorted(p.name for p in (self.folder / "layers").iterdir()), sorted(names))
        self.assert_same_files(reference, self.folder / "layers", names)

    def test_CancelledWhileWriting(self):
        """scancel while a task writes: the tool ends with 143, its layer map
        holds a whole header and whole blocks, and Slurm says CANCELLED."""
        layers, blocks = 4, 60
        self.make_input("run.map", layers, blocks)
        reference = self.single_run("run.map", layers)
        script = with_values(recipe("layers-of-one-file"), input="run.map", layers=str(layers))
        # About 250 ms a read: some 30 s for the task's 60 blocks. The layer
        # map is made when the cut starts; its blocks reach the file in
        # pieces of up to 1 MiB, and the rest at the ending. A few seconds
        # after it is made, the task is well into its blocks.
        job = self.submit(script, "--array=2", slow_read_ms=250)
        layer_map = self.folder / "layers" / "run-lay-2.map"
        deadline = time.monotonic() + 60
        while not layer_map.exists():
            if time.monotonic() > deadline:
                self.fail(f"the task made no layer map within 60 s\n{self.job_output()}")
            time.sleep(0.1)
        time.sleep(4)
        subprocess.run(["scancel", job], check=True, timeout=30)
        records = self.wait_for(job, 1, timeout=60)
        self.assert_ended_by_sigterm(records, "CANCELLED")
        kept = self.assert_whole_blocks_of(layer_map, reference / "run-lay-2.map", blocks)
        print(f"{layer_map.name}: {kept} of {blocks} blocks when the task was cancelled")

    def test_TimeLimitThenResume(self):
        """A task over its --time gets SIGTERM from Slurm: 143, whole blocks,
        TIMEOUT. The same recipe submitted again goes on with --resume: it
        keeps the blocks written and adds the missing ones, and the layer
        maps are those of a run that was never stopped."""
        layers, blocks = 4, 100
        self.make_input("run.map", layers, blocks)
        reference = self.single_run("run.map", layers)
        script = with_values(recipe("resume-after-time-limit"), input="run.map",
                             layers=str(layers))
        self.assertIn("--resume", script)
        # About 800 ms a read: the 100 blocks would take over 2 minutes, past
        # the minute that --time=1 gives (Slurm looks every 30 s: the task
        # ends between 60 and 90 s).
        job = self.submit(script, "--array=1-2", "--time=1", slow_read_ms=800)
        records = self.wait_for(job, 2, timeout=180)
        self.assert_ended_by_sigterm(records, "TIMEOUT")
        for k in (1, 2):
            name = f"run-lay-{k}.map"
            kept = self.assert_whole_blocks_of(self.folder / "layers" / name, reference / name,
                                               blocks)
            print(f"{name}: {kept} of {blocks} blocks when the time ran out")

        # A mark in a value of layer 1's first block, which a resumed run
        # keeps as it is (it checks the blocks' times, never reads their
        # values again), and a run that started over would undo.
        marked = self.folder / "layers" / "run-lay-1.map"
        at = layer_map_header_size() + 4 + 100
        held = bytearray(marked.read_bytes())
        held[at] ^= 0xFF
        marked.write_bytes(held)

        again = self.submit(script, "--array=1-2")
        self.assert_completed(self.wait_for(again, 2, timeout=120))
        self.assert_same_files(reference, self.folder / "layers", ["run-lay-2.map"])
        expected = bytearray((reference / "run-lay-1.map").read_bytes())
        expected[at] ^= 0xFF
        self.assertEqual(marked.read_bytes(), bytes(expected),
                         "run-lay-1.map: not its kept blocks followed by the missing ones")


def main():
    missing = [name for name, value in (("PLYSECT_BINARY", BINARY), ("PLYSECT_MAKE_MAP", MAKE_MAP),
                                        ("PLYSECT_SLOW_READ_SHIM", SLOW_READ_SHIM),
                                        ("PLYSECT_CLUSTER_DOC", str(DOC)))
               if not value or value == "."]
    if missing:
        print(f"cluster_test.py: set {', '.join(missing)} (ctest does)", file=sys.stderr)
        return 2
    reason = why_no_slurm()
    if reason is not None:
        if os.environ.get("PLYSECT_REQUIRE_SLURM") == "1":
            print(f"cluster tests: no Slurm, and PLYSECT_REQUIRE_SLURM=1: {reason}",
                  file=sys.stderr)
            return 1
        print(f"cluster tests skipped: {reason}")
        return SKIPPED
    names = sys.argv[1:]
    loader = unittest.TestLoader()
    suite = (loader.loadTestsFromNames(names, sys.modules[__name__]) if names
             else loader.loadTestsFromTestCase(ClusterRecipes))
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
