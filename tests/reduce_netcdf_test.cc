// --reduce with --format=netcdf through the real binary: each statistic file
// read back (netCDF4) holds bit for bit what the same run writes as a map
// file (whose values the numpy oracle of reduce_binary_test.cc checks), with
// its cell methods, its layer coordinate and bounds, and a title that says
// what it holds; xarray decodes it and CDO opens it without a warning. The
// files that exist, and a run interrupted part-way, as for a NetCDF cut.
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/map_fixture.h"
#include "tests/test_support.h"

namespace plysect {
namespace {

using testing::built_with_netcdf;
using testing::file_exists;
using testing::make_fixture;
using testing::MapFixture;
using testing::read_file;
using testing::run_command;
using testing::run_plysect;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

// The Python that reads the files and decodes them, or empty.
const std::string& netcdf_python() { return testing::python_with("numpy, netCDF4, xarray"); }

// Compares each NetCDF statistic file with the map file of the same run:
// the times and every substance's values bit for bit (the first `steps`
// blocks of the map file, all of them when null), the substances' names;
// each data variable's cell_methods, coordinates and _FillValue; the scalar
// layer coordinate, its bounds and attributes; the title; no
// global_segment. Then xarray must decode the file (dates with a time
// origin) and, where cdo is installed, `cdo sinfo` must open it without a
// warning. Prints what differs; exits 0 when nothing does.
constexpr const char* k_compare = R"PY(
import json, shutil, subprocess, sys
import numpy as np, netCDF4, xarray as xr

a = json.loads(sys.argv[1])
bad = []
for f in a["files"]:
    nc_path, map_path = f["nc"], f["map"]
    raw = open(map_path, "rb").read()
    nsub = int(np.frombuffer(raw, "<i4", 1, 160)[0])
    nsegl = int(np.frombuffer(raw, "<i4", 1, 164)[0])
    names = [raw[168 + 20 * k:188 + 20 * k].decode().rstrip() for k in range(nsub)]
    head = 168 + 20 * nsub
    block = 4 + 4 * nsub * nsegl
    nblocks = (len(raw) - head) // block
    steps = a["steps"] if a["steps"] is not None else nblocks
    times = np.array([np.frombuffer(raw, "<i4", 1, head + b * block)[0] for b in range(steps)])
    values = np.stack([np.frombuffer(raw, "<u4", nsub * nsegl, head + b * block + 4)
                       for b in range(steps)]).reshape(steps, nsegl, nsub) if steps else \
        np.zeros((0, nsegl, nsub), "<u4")
    with netCDF4.Dataset(nc_path) as ds:
        ds.set_auto_maskandscale(False)
        if len(ds.dimensions["time"]) != steps:
            bad.append(f"{nc_path}: {len(ds.dimensions['time'])} steps, not {steps}")
            continue
        if not np.array_equal(ds["time"][:], times):
            bad.append(f"{nc_path}: times differ")
        data = [v for v in ds.variables.values() if v.dimensions == ("time", "segment")]
        if [v.long_name for v in data] != names:
            bad.append(f"{nc_path}: substances {[v.long_name for v in data]}, not {names}")
            continue
        for k, v in enumerate(data):
            got = np.ascontiguousarray(v[:]).astype("<f4").view("<u4")
            if not np.array_equal(got, values[:, :, k]):
                bad.append(f"{nc_path}: {v.name} differs from {map_path}")
            for name, value in (("cell_methods", "layer: " + f["method"]),
                                ("coordinates", "layer")):
                if v.__dict__.get(name) != value:
                    bad.append(f"{nc_path}: {v.name}:{name} {v.__dict__.get(name)!r}")
            fill = v.__dict__.get("_FillValue")
            if (fill is None) != (a["fill"] is None) or \
                    (fill is not None and np.float32(fill) != np.float32(a["fill"])):
                bad.append(f"{nc_path}: {v.name} _FillValue {fill!r}")
        layer = ds["layer"]
        if layer.dimensions != () or float(layer[...]) != a["layer"]:
            bad.append(f"{nc_path}: layer {layer.dimensions} {layer[...]!r}, not {a['layer']}")
        for name, value in (("axis", "Z"), ("positive", "down"), ("bounds", "layer_bnds")):
            if layer.__dict__.get(name) != value:
                bad.append(f"{nc_path}: layer:{name} {layer.__dict__.get(name)!r}")
        if list(ds["layer_bnds"][:]) != a["bounds"]:
            bad.append(f"{nc_path}: layer_bnds {list(ds['layer_bnds'][:])}, not {a['bounds']}")
        if "global_segment" in ds.variables:
            bad.append(f"{nc_path}: global_segment in a file of columns")
        if ds.title != f["title"]:
            bad.append(f"{nc_path}: title {ds.title!r}, not {f['title']!r}")
    with xr.open_dataset(nc_path) as x:
        x.load()
        for name in x.data_vars:
            if name == "layer_bnds":
                continue
            if "layer" not in x[name].coords:
                bad.append(f"{nc_path}: xarray: {name} without its layer coordinate")
        if a["dates"] and not np.issubdtype(x["time"].dtype, np.datetime64):
            bad.append(f"{nc_path}: xarray: times {x['time'].dtype}, not dates")
    if shutil.which("cdo"):
        cdo = subprocess.run(["cdo", "sinfo", nc_path], capture_output=True, text=True)
        if cdo.returncode != 0 or "arning" in cdo.stderr:
            bad.append(f"{nc_path}: cdo sinfo: {cdo.returncode} {cdo.stderr.strip()}")
print("\n".join(bad))
sys.exit(1 if bad else 0)
)PY";

// A file to compare: the NetCDF file, the map file of the same statistic,
// CF's name of its method and the file's title.
struct Compared {
  std::string nc;
  std::string map;
  std::string method;
  std::string title;
};

// Runs the comparison of `files`, whose layer coordinate is `layer` with
// `bounds` (a JSON list); `fill` the _FillValue (a JSON number, or null),
// `steps` the blocks they hold (a JSON number, or null for all of the map
// file's); `dates` whether the times are dates.
void expect_same_as_map_files(const TempDir& dir, const std::vector<Compared>& files,
                              const std::string& layer, const std::string& bounds,
                              const std::string& fill, const std::string& steps, bool dates) {
  write_file(dir.file("compare.py"), k_compare);
  std::string list;
  for (const Compared& f : files) {
    list += (list.empty() ? "" : ",") +
            ("{\"nc\": \"" + f.nc + "\", \"map\": \"" + f.map + "\", \"method\": \"" + f.method +
             "\", \"title\": \"" + f.title + "\"}");
  }
  const std::string args = "{\"files\": [" + list + "], \"layer\": " + layer +
                           ", \"bounds\": " + bounds + ", \"fill\": " + fill +
                           ", \"steps\": " + steps + ", \"dates\": " + (dates ? "true" : "false") +
                           "}";
  const RunResult compared = run_command({netcdf_python(), dir.file("compare.py"), args}, "");
  EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
}

// The fixture's substances hold NaN, -999 (the missing value) and
// infinities here and there, so that missing places show in the files.
MapFixture fixture_with_gaps(std::int32_t notot, std::int32_t nlay, std::int32_t nsegl,
                             std::size_t blocks) {
  MapFixture fixture = make_fixture(notot, nlay * nsegl, blocks);
  const std::uint32_t specials[] = {0x7fc00000u, 0xc479c000u /* -999 */, 0x7f800000u};
  for (std::size_t b = 0; b < blocks; ++b) {
    std::vector<std::uint32_t>& values = fixture.values[b];
    for (std::size_t i = b; i < values.size(); i += 7) values[i] = specials[(i / 7) % 3];
    // Segment 1 of every layer is missing everywhere (a dry column).
    for (std::int32_t l = 0; l < nlay; ++l) {
      for (std::int32_t k = 0; k < notot; ++k) {
        values[static_cast<std::size_t>(l * nsegl * notot + k)] = specials[1];
      }
    }
  }
  return fixture;
}

class ReduceNetcdf : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!built_with_netcdf()) GTEST_SKIP() << "built without NetCDF";
  }
};

// Each case runs twice, once with --format=map and once with
// --format=netcdf: one statistic (a file the run writes itself) and
// several (written by processes of their own), from a file and a pipe,
// with weights, a missing value, a selection, a time origin and deflate.
TEST_F(ReduceNetcdf, StatisticFilesHoldTheMapFilesValuesAndSayWhatTheyAre) {
  if (netcdf_python().empty()) GTEST_SKIP() << "needs python3 with numpy, netCDF4 and xarray";
  constexpr std::int32_t k_nlay = 6;
  TempDir dir;
  write_file(dir.file("run.map"), fixture_with_gaps(3, k_nlay, 30, 4).bytes());
  const struct {
    const char* what;
    bool pipe;
    std::vector<std::string> both;    // options of both runs
    std::vector<std::string> netcdf;  // options of the NetCDF run only
    std::vector<std::string> statistics;
    std::vector<std::string> methods;  // CF's names
    std::vector<std::string> titles;
    std::string layer, bounds, fill;
  } cases[] = {
      {"three statistics, weights, a missing value, dates and deflate",
       false,
       {"--reduce=mean,min,max", "--lay=2-4", "--weights=1,2,0.5", "--missing-value=-999"},
       {"--time-origin=2020-01-01", "--deflate=4"},
       {"mean", "min", "max"},
       {"mean", "minimum", "maximum"},
       {"mean of layers 2-4 weighted 1,2,0.5", "min of layers 2-4", "max of layers 2-4"},
       "3",
       "[1.5, 4.5]",
       "-999"},
      {"one statistic, layers out of order",
       false,
       {"--reduce=sum", "--lay=5,1,3"},
       {},
       {"sum"},
       {"sum"},
       {"sum of layers 5,1,3"},
       "3",
       "[0.5, 5.5]",
       "null"},
      {"every layer from a pipe, a selection",
       true,
       {"--reduce=max,sum", "--substances=3,1", "--blocks=2-4", "--missing-value=-999"},
       {},
       {"max", "sum"},
       {"maximum", "sum"},
       {"max of layers 1-6", "sum of layers 1-6"},
       "3.5",
       "[0.5, 6.5]",
       "-999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool netcdf : {false, true}) {
      std::string command = c.pipe ? "cat run.map | \"$0\"" : "exec \"$0\"";
      command += " --layers=" + std::to_string(k_nlay) + " --quiet";
      for (const std::string& option : c.both) command += " '" + option + "'";
      if (netcdf) {
        command += " --format=netcdf";
        for (const std::string& option : c.netcdf) command += " '" + option + "'";
      }
      command += c.pipe ? " --output-dir=. /dev/stdin" : " run.map";
      const RunResult run =
          run_command({"sh", "-c", command, testing::plysect_binary()}, "", dir.path());
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "");
    }
    const std::string stem = c.pipe ? "stdin" : "run";
    std::vector<Compared> files;
    for (std::size_t i = 0; i < c.statistics.size(); ++i) {
      const std::string path = dir.file(stem + "-" + c.statistics[i]);
      files.push_back({path + ".nc", path + ".map", c.methods[i], c.titles[i]});
    }
    expect_same_as_map_files(dir, files, c.layer, c.bounds, c.fill, "null",
                             !c.netcdf.empty() && c.netcdf[0].starts_with("--time-origin"));
    EXPECT_FALSE(file_exists(dir.file(stem + "-lay-1.nc")));
    for (const Compared& f : files) {
      std::remove(f.nc.c_str());
      std::remove(f.map.c_str());
    }
  }
}

// A statistic file that exists refuses the run (and stays as it was)
// without --overwrite, which replaces it; the file of another statistic is
// not in the way.
TEST_F(ReduceNetcdf, ExistingFilesAreReplacedOnlyWithOverwrite) {
  TempDir dir;
  write_file(dir.file("run.map"), fixture_with_gaps(2, 3, 8, 2).bytes());
  const auto reduce = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"--layers=3", "--format=netcdf", "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("run.map");
    return run_plysect(args, "", dir.path());
  };
  write_file(dir.file("run-max.nc"), "an earlier run's");
  const RunResult refused = reduce({"--reduce=mean,max"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "plysect: run-max.nc exists; --overwrite replaces it\n");
  EXPECT_FALSE(file_exists(dir.file("run-mean.nc")));
  EXPECT_EQ(read_file(dir.file("run-max.nc")), "an earlier run's");

  const RunResult other = reduce({"--reduce=min"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(read_file(dir.file("run-min.nc")).substr(0, 4), "\x89HDF");

  const RunResult replaced = reduce({"--reduce=mean,max", "--overwrite"});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  for (const char* name : {"run-mean.nc", "run-max.nc"}) {
    EXPECT_EQ(read_file(dir.file(name)).substr(0, 4), "\x89HDF") << name;
  }
}

// A run from a pipe, interrupted (control-C) while it waits for its third
// block, two blocks and a half in: every statistic file holds the two whole
// blocks, as the map files of a whole run hold them, and opens.
TEST_F(ReduceNetcdf, AnInterruptedRunLeavesWholeSteps) {
  if (netcdf_python().empty()) GTEST_SKIP() << "needs python3 with numpy, netCDF4 and xarray";
  TempDir dir;
  const MapFixture fixture = fixture_with_gaps(2, 4, 12, 4);
  write_file(dir.file("stdin"), fixture.bytes());
  const RunResult whole = run_plysect(
      {"--layers=4", "--reduce=mean,min", "--lay=2-3", "--quiet", "stdin"}, "", dir.path());
  ASSERT_EQ(whole.status, 0) << whole.err;

  testing::RunningCommand::Options options;
  options.cwd = dir.path();
  testing::RunningCommand run({testing::plysect_binary(), "--layers=4", "--reduce=mean,min",
                               "--lay=2-3", "--format=netcdf", "--output-dir=.", "/dev/stdin"},
                              options);
  const std::string third = fixture.block(2);
  run.send_input(fixture.header() + fixture.block(0) + fixture.block(1) +
                 third.substr(0, third.size() / 2));
  ASSERT_TRUE(run.wait_for_output("  D :", 2));
  ASSERT_TRUE(run.wait_until_blocked_in({SYS_read}));
  run.send_signal(SIGINT);
  const RunResult ended = run.finish();
  EXPECT_EQ(ended.status, 130);
  EXPECT_EQ(ended.err, testing::event_line("control-C"));
  expect_same_as_map_files(
      dir,
      {{dir.file("stdin-mean.nc"), dir.file("stdin-mean.map"), "mean", "mean of layers 2-3"},
       {dir.file("stdin-min.nc"), dir.file("stdin-min.map"), "minimum", "min of layers 2-3"}},
      "2.5", "[1.5, 3.5]", "null", "2", false);
}

}  // namespace
}  // namespace plysect
