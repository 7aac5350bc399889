// The real binary writing every layer into one NetCDF file (--one-file):
// read back in Python (netCDF4) and compared bit for bit with the layer maps
// that a map-format run of the same options writes, its layer axis as CDO
// and xarray see it, its refusals, and runs interrupted at random points.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

// The Python that reads the files, or empty.
const std::string& netcdf_python() { return testing::python_with("netCDF4, xarray"); }

// Prints "steps N", then for every variable in file order "var NAME BYTES",
// and appends its values to the dump file (argv[1]) as they lie in memory,
// little-endian, without masking; "unreadable" for a file the library does
// not open.
constexpr const char* k_read_script = R"(
import sys, netCDF4, numpy
try:
    ds = netCDF4.Dataset(sys.argv[2])
except Exception:
    print("unreadable")
    sys.exit(0)
with ds, open(sys.argv[1], "wb") as dump:
    ds.set_auto_maskandscale(False)
    print("steps %d" % len(ds.dimensions["time"]))
    for name, var in ds.variables.items():
        data = numpy.ascontiguousarray(var[...])
        raw = data.astype(data.dtype.newbyteorder("<")).tobytes()
        dump.write(raw)
        print("var %s %d" % (name, len(raw)))
)";

struct ReadBack {
  bool readable = false;
  std::int64_t steps = -1;
  std::vector<std::pair<std::string, std::string>> variables;  // name, raw bytes
};

ReadBack read_back(const TempDir& dir, const std::string& path) {
  ReadBack file;
  write_file(dir.file("read.py"), k_read_script);
  std::filesystem::remove(dir.file("dump.bin"));
  const RunResult run =
      run_command({netcdf_python(), dir.file("read.py"), dir.file("dump.bin"), path}, "");
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string dump = file_exists(dir.file("dump.bin")) ? read_file(dir.file("dump.bin")) : "";
  std::istringstream lines(run.out);
  std::size_t at = 0;
  for (std::string what; lines >> what;) {
    if (what == "steps") {
      file.readable = true;
      lines >> file.steps;
    } else if (what == "var") {
      std::string name;
      std::size_t size = 0;
      lines >> name >> size;
      file.variables.emplace_back(name, dump.substr(at, size));
      at += size;
    }
  }
  return file;
}

std::string le32s(const std::vector<std::int32_t>& values) {
  std::string bytes;
  for (const std::int32_t v : values) bytes += testing::le32(static_cast<std::uint32_t>(v));
  return bytes;
}

std::string float32s(const std::vector<float>& values) {
  std::string bytes(values.size() * 4, '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Checks the one file against the layer maps of `layers` (in any order)
// that a map-format run wrote under `map_prefix`, of `nsub` substances named
// `names` and `nsegl` segments, after `steps` of their blocks: the times, the
// layer axis and its bounds, the segment numbers and every substance's
// values (time, layer, segment), the layers ascending.
void expect_one_file(const ReadBack& file, const std::string& map_prefix,
                     std::vector<std::int32_t> layers, std::int32_t nsegl,
                     const std::vector<std::string>& names, std::size_t steps) {
  ASSERT_TRUE(file.readable);
  ASSERT_EQ(file.steps, static_cast<std::int64_t>(steps));
  std::sort(layers.begin(), layers.end());
  const auto nsub = static_cast<std::int32_t>(names.size());
  const std::size_t header = testing::map_header_size(nsub);
  const std::size_t block = testing::map_block_size(nsub, nsegl);
  std::vector<std::string> maps;
  for (const std::int32_t layer : layers) {
    maps.push_back(read_file(map_prefix + "-lay-" + std::to_string(layer) + ".map"));
    ASSERT_GE(maps.back().size(), header + steps * block) << layer;
  }

  std::vector<std::pair<std::string, std::string>> expected;
  std::string times;
  for (std::size_t b = 0; b < steps; ++b) times += maps[0].substr(header + b * block, 4);
  expected.emplace_back("time", times);
  std::vector<std::int32_t> segments;
  for (std::int32_t g = 1; g <= nsegl; ++g) segments.push_back(g);
  expected.emplace_back("segment", le32s(segments));
  expected.emplace_back("layer", le32s(layers));
  std::vector<float> bounds;
  std::vector<std::int32_t> global;
  for (const std::int32_t layer : layers) {
    bounds.push_back(static_cast<float>(layer) - 0.5f);
    bounds.push_back(static_cast<float>(layer) + 0.5f);
    for (std::int32_t g = 1; g <= nsegl; ++g) global.push_back((layer - 1) * nsegl + g);
  }
  expected.emplace_back("layer_bnds", float32s(bounds));
  expected.emplace_back("global_segment", le32s(global));
  for (std::int32_t s = 0; s < nsub; ++s) {
    std::string values;
    for (std::size_t b = 0; b < steps; ++b) {
      for (const std::string& map : maps) {
        for (std::int32_t g = 0; g < nsegl; ++g) {
          values +=
              map.substr(header + b * block + 4 + static_cast<std::size_t>(g * nsub + s) * 4, 4);
        }
      }
    }
    expected.emplace_back(names[static_cast<std::size_t>(s)], std::move(values));
  }
  ASSERT_EQ(file.variables.size(), expected.size());
  for (std::size_t v = 0; v < expected.size(); ++v) {
    SCOPED_TRACE(expected[v].first);
    EXPECT_EQ(file.variables[v].first, expected[v].first);
    EXPECT_TRUE(file.variables[v].second == expected[v].second)
        << file.variables[v].second.size() << " bytes against " << expected[v].second.size();
  }
}

bool make_run_map(const TempDir& dir, int layers, int nsegl, int substances, std::size_t blocks) {
  const RunResult made =
      run_command({PLYSECT_MAKE_MAP, "run.map", "--layers", std::to_string(layers),
                   "--segments-per-layer", std::to_string(nsegl), "--substances",
                   std::to_string(substances), "--blocks", std::to_string(blocks)},
                  "", dir.path());
  EXPECT_EQ(made.status, 0) << made.err;
  return made.status == 0;
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

class NetcdfOneFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!built_with_netcdf()) GTEST_SKIP() << "built without NetCDF";
    if (netcdf_python().empty()) GTEST_SKIP() << "no python3 with netCDF4 and xarray";
  }
};

// From a file and from a pipe, every substance or a selection of substances
// and blocks, the layers asked out of order: the one file holds what the
// layer maps of a map-format run with the same options hold, NaN patterns
// included, the layers ascending.
TEST_F(NetcdfOneFile, HoldsTheLayerMapsValuesBitForBit) {
  struct Case {
    const char* what;
    std::string options;
    bool from_pipe;
    std::vector<std::string> names;
    std::size_t steps;
    std::int32_t nsegl = 4;
  };
  const std::vector<std::string> all{"Substance_1", "Substance_2", "Substance_3"};
  const Case cases[] = {
      {"a file, everything", "--layers=3 --lay=3,1", false, all, 5},
      {"a file, all layers", "--layers=3 --lay=2,3,1", false, all, 5},
      {"a pipe, a selection",
       "--layers=3 --lay=3,1 --substances=3,1 --blocks=2-/2",
       true,
       {"Substance_3", "Substance_1"},
       2},
      // 72 KB a layer's block: read again from the input as each step goes in.
      {"a file, long layers", "--layers=3 --lay=2,3,1", false, all, 5, 6000},
      {"a file, long layers, some blocks", "--layers=3 --lay=3,1 --blocks=2-/2", false, all, 2,
       6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every seventh value a NaN pattern, signalling or quiet with a payload.
    const MapFixture fixture = make_fixture(3, 3 * c.nsegl, 5);
    TempDir dir;
    write_file(dir.file("run.map"), fixture.bytes());
    const RunResult map = run_command(
        {"sh", "-c", "exec \"$0\" " + c.options + " --quiet run.map", testing::plysect_binary()},
        "", dir.path());
    ASSERT_EQ(map.status, 0) << map.err;
    std::filesystem::create_directory(dir.file("out"));
    const std::string input = c.from_pipe ? "cat run.map | exec \"$0\" " : "exec \"$0\" ";
    const std::string file = c.from_pipe ? "/dev/stdin" : "run.map";
    const RunResult one = run_command(
        {"sh", "-c",
         input + c.options + " --format=netcdf --one-file --quiet --output-dir=out " + file,
         testing::plysect_binary()},
        "", dir.path());
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.err, "");
    const std::string name = c.from_pipe ? "out/stdin.nc" : "out/run.nc";
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(dir.file("out"))) {
      ++files;
    }
    EXPECT_EQ(files, 1u);
    std::vector<std::int32_t> layers;
    for (std::int32_t layer = 1; layer <= 3; ++layer) {
      if (file_exists(dir.file("run-lay-" + std::to_string(layer) + ".map"))) {
        layers.push_back(layer);
      }
    }
    expect_one_file(read_back(dir, dir.file(name)), dir.file("run"), layers, c.nsegl, c.names,
                    c.steps);
  }
}

// The structure as ncdump shows it, and the layers as CDO and xarray see
// them: levels, a vertical mean that is the mean of the layer files, a
// level picked by its number, a dimension xarray opens alone.
TEST_F(NetcdfOneFile, CdoAndXarrayReadTheLayersAsAnAxis) {
  TempDir dir;
  // 4 layers of 50 segments, 3 substances, 6 blocks.
  ASSERT_TRUE(make_run_map(dir, 4, 50, 3, 6));
  const RunResult one = run_plysect({"--layers=4", "--lay=4,1,2", "--format=netcdf", "--one-file",
                                     "--time-origin=2024-01-01", "--quiet", "run.map"},
                                    "", dir.path());
  ASSERT_EQ(one.status, 0) << one.err;
  const RunResult per_layer = run_plysect({"--layers=4", "--lay=4,1,2", "--format=netcdf",
                                           "--time-origin=2024-01-01", "--quiet", "run.map"},
                                          "", dir.path());
  ASSERT_EQ(per_layer.status, 0) << per_layer.err;
  const std::string path = dir.file("run.nc");

  if (testing::on_path("ncdump")) {
    const RunResult header = run_command({"ncdump", "-h", path}, "");
    ASSERT_EQ(header.status, 0) << header.err;
    for (const char* line : {
             "time = UNLIMITED ; // (6 currently)",
             "layer = 3 ;",
             "segment = 50 ;",
             "int layer(layer) ;",
             "layer:axis = \"Z\" ;",
             "layer:positive = \"down\" ;",
             "layer:bounds = \"layer_bnds\" ;",
             "float layer_bnds(layer, bnds) ;",
             "int global_segment(layer, segment) ;",
             "float OXY(time, layer, segment) ;",
             "OXY:coordinates = \"global_segment\" ;",
             "time:units = \"seconds since 2024-01-01 00:00:00\" ;",
             ":Conventions = \"CF-1.8\" ;",
         }) {
      EXPECT_NE(header.out.find(line), std::string::npos) << line << "\n" << header.out;
    }
    const RunResult chunks = run_command({"ncdump", "-hs", path}, "");
    EXPECT_NE(chunks.out.find("OXY:_ChunkSizes = 1, 1, 50 ;"), std::string::npos) << chunks.out;
  }

  // xarray alone: the layers by number, each the layer file's values.
  const std::string check = R"(
import sys, numpy, xarray
one = xarray.open_dataset("run.nc")
assert list(one["layer"].values) == [1, 2, 4], one["layer"].values
for layer in (1, 2, 4):
    alone = xarray.open_dataset("run-lay-%d.nc" % layer)
    for name in ("Salinity", "Temperature", "OXY"):
        a = one[name].sel(layer=layer).values
        b = alone[name].values
        assert a.tobytes() == b.tobytes(), (layer, name)
    assert (one["time"].values == alone["time"].values).all()
print("ok")
)";
  const RunResult xr = run_command({netcdf_python(), "-c", check}, "", dir.path());
  EXPECT_EQ(xr.status, 0) << xr.err;
  EXPECT_EQ(xr.out, "ok\n");

  if (!testing::on_path("cdo")) GTEST_SKIP() << "no cdo";
  const RunResult sinfo = run_command({"cdo", "-s", "sinfo", path}, "");
  EXPECT_EQ(sinfo.status, 0) << sinfo.err;
  // Each variable on 3 levels: the layers 1, 2 and 4.
  EXPECT_NE(sinfo.out.find("levels=3"), std::string::npos) << sinfo.out;
  EXPECT_NE(sinfo.out.find("layer : 1 to 4"), std::string::npos) << sinfo.out;
  EXPECT_NE(sinfo.out.find("6 steps"), std::string::npos) << sinfo.out;

  const RunResult mean =
      run_command({"cdo", "-s", "vertmean", "run.nc", "mean.nc"}, "", dir.path());
  ASSERT_EQ(mean.status, 0) << mean.err;
  const RunResult level =
      run_command({"cdo", "-s", "sellevel,2", "run.nc", "level2.nc"}, "", dir.path());
  ASSERT_EQ(level.status, 0) << level.err;
  const std::string compare = R"(
import numpy, netCDF4
mean = netCDF4.Dataset("mean.nc")
level = netCDF4.Dataset("level2.nc")
for name in ("Salinity", "Temperature", "OXY"):
    layers = [netCDF4.Dataset("run-lay-%d.nc" % l)[name][:].astype(numpy.float64) for l in (1, 2, 4)]
    expected = sum(layers) / 3
    got = numpy.squeeze(mean[name][:]).astype(numpy.float64)
    assert got.shape == expected.shape, (got.shape, expected.shape)
    # Within float32 rounding of the mean.
    tolerance = numpy.abs(expected) * 2.0 ** -22 + 1e-30
    assert (numpy.abs(got - expected) <= tolerance).all(), name
    assert numpy.squeeze(level[name][:]).tobytes() == netCDF4.Dataset("run-lay-2.nc")[name][:].tobytes(), name
print("ok")
)";
  const RunResult compared = run_command({netcdf_python(), "-c", compare}, "", dir.path());
  EXPECT_EQ(compared.status, 0) << compared.err;
  EXPECT_EQ(compared.out, "ok\n");
}

// Refusals: each with its line and status, and no file made or changed.
TEST_F(NetcdfOneFile, RefusalsSayWhyAndTouchNoFile) {
  const MapFixture fixture = make_fixture(3, 12, 2);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input_name;
    std::string existing;  // a file there before the run, or empty
    std::string err_start;
    int status = 1;
  };
  const Case cases[] = {
      {"without NetCDF",
       {"--layers=3", "--lay=1", "--one-file", "run.map"},
       "run.map",
       "",
       "plysect: option '--one-file' needs '--format=netcdf'"},
      {"with --resume",
       {"--layers=3", "--lay=1", "--format=netcdf", "--one-file", "--resume", "run.map"},
       "run.map",
       "",
       "plysect: option '--resume' needs '--format=map'"},
      {"the input itself",
       {"--layers=3", "--lay=1,2", "--format=netcdf", "--one-file", "--overwrite", "run.nc"},
       "run.nc",
       "",
       "plysect: run.nc is the input file itself\n",
       30},
      {"a file that exists",
       {"--layers=3", "--lay=1,2", "--format=netcdf", "--one-file", "run.map"},
       "run.map",
       "run.nc",
       "plysect: run.nc exists; --overwrite replaces it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.file(c.input_name), fixture.bytes());
    if (!c.existing.empty()) write_file(dir.file(c.existing), "not NetCDF");
    const RunResult run = run_plysect(c.args, "", dir.path());
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err.substr(0, c.err_start.size()), c.err_start) << run.err;
    EXPECT_EQ(run.out.find("Substance"), std::string::npos) << run.out;
    // Nothing made, nothing changed.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      ++files;
    }
    EXPECT_EQ(files, c.existing.empty() ? 1u : 2u);
    EXPECT_EQ(read_file(dir.file(c.input_name)), fixture.bytes());
    if (!c.existing.empty()) {
      EXPECT_EQ(read_file(dir.file(c.existing)), "not NetCDF");
    }
  }
  // With --overwrite a file that exists is replaced.
  TempDir dir;
  write_file(dir.file("run.map"), fixture.bytes());
  write_file(dir.file("run.nc"), "not NetCDF");
  const RunResult replaced = run_plysect(
      {"--layers=3", "--lay=2", "--format=netcdf", "--one-file", "--overwrite", "run.map"}, "",
      dir.path());
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(read_back(dir, dir.file("run.nc")).steps, 2);
}

// A pipe that ends part-way through a block: the block is left out whole,
// though its first layers came in.
TEST_F(NetcdfOneFile, APipeCutShortLeavesItsLastBlockOut) {
  TempDir dir;
  const MapFixture fixture = make_fixture(3, 12, 5);
  const std::string bytes = fixture.bytes();
  write_file(dir.file("run.map"), bytes);
  write_file(dir.file("cut.map"), bytes.substr(0, bytes.size() - 20));
  const RunResult map =
      run_plysect({"--layers=3", "--lay=all", "--quiet", "run.map"}, "", dir.path());
  ASSERT_EQ(map.status, 0) << map.err;
  const RunResult run =
      run_command({"sh", "-c",
                   "cat cut.map | exec \"$0\" --layers=3 --lay=all --format=netcdf --one-file "
                   "--quiet --output-dir=. /dev/stdin",
                   testing::plysect_binary()},
                  "", dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "plysect: warning: the input ends " + std::to_string(4 + 3 * 12 * 4 - 20) +
                         " bytes into time block 5; that block is left out\n");
  expect_one_file(read_back(dir, dir.file("stdin.nc")), dir.file("run"), {1, 2, 3}, 4,
                  {"Substance_1", "Substance_2", "Substance_3"}, 4);
}

// Runs ended by a console event at random points: the file opens with whole
// steps only, each bit for bit, as many as the progress lines said or one
// fewer (a block's line comes before its step goes in). Short layers are
// held until their step goes in, long ones read again from the input then.
TEST_F(NetcdfOneFile, InterruptedRunsLeaveWholeSteps) {
  struct Shape {
    const char* what;
    int layers;
    int nsegl;
    const char* lay;
    std::vector<std::int32_t> asked;
  };
  const Shape shapes[] = {
      // 10 layers of 1000 segments, 5 substances: 200 KB a block, 30 MB.
      {"short layers", 10, 1000, "--lay=7,1,10", {7, 1, 10}},
      // 4 layers of 4000 segments: 80 KB a layer's block, 48 MB.
      {"long layers", 4, 4000, "--lay=4,2,3", {4, 2, 3}},
  };
  constexpr std::size_t k_blocks = 150;
  const std::vector<std::string> names{"Salinity", "Temperature", "OXY", "NH4", "NO3"};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    TempDir dir;
    ASSERT_TRUE(make_run_map(dir, shape.layers, shape.nsegl, 5, k_blocks));
    const std::string layers = "--layers=" + std::to_string(shape.layers);
    const RunResult map = run_plysect({layers, shape.lay, "--quiet", "run.map"}, "", dir.path());
    ASSERT_EQ(map.status, 0) << map.err;
    const std::string path = dir.file("run.nc");

    const auto run_once = [&](int signal, std::chrono::microseconds delay) {
      std::filesystem::remove(path);
      testing::RunningCommand::Options options;
      options.cwd = dir.path();
      testing::RunningCommand run({testing::plysect_binary(), layers, shape.lay, "--format=netcdf",
                                   "--one-file", "run.map"},
                                  options);
      const auto start = std::chrono::steady_clock::now();
      if (signal != 0) {
        EXPECT_TRUE(run.wait_until_signal_blocked(signal)) << "no event handling";
        std::this_thread::sleep_for(delay);
        run.send_signal(signal);
      }
      RunResult result = run.finish(60);
      return std::make_pair(
          result, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    };

    const auto [whole, whole_seconds] = run_once(0, {});
    ASSERT_EQ(whole.status, 0) << whole.err;
    expect_one_file(read_back(dir, path), dir.file("run"), shape.asked, shape.nsegl, names,
                    k_blocks);

    std::mt19937 random(27);
    // A run that ends before its event shows that runs are faster than the
    // first one: the later points come earlier.
    long latest_us = std::max(static_cast<long>(whole_seconds * 1e6), 2000L);
    int interrupted = 0;
    for (const auto& event : testing::k_events) {
      for (int r = 0; r < 4; ++r) {
        const long delay_us = std::uniform_int_distribution<long>(latest_us / 4, latest_us)(random);
        SCOPED_TRACE(std::string(event.word) + " after " + std::to_string(delay_us) + " us");
        const auto [result, seconds] = run_once(event.signal, std::chrono::microseconds(delay_us));
        const ReadBack file = read_back(dir, path);
        const auto progress = static_cast<std::int64_t>(count_of(result.out, "  D :"));
        std::printf("  %-13s after %7ld us: status %3d, %3lld progress lines, %lld steps\n",
                    event.word, delay_us, result.status, static_cast<long long>(progress),
                    static_cast<long long>(file.steps));
        if (result.status == 0) {
          EXPECT_EQ(file.steps, static_cast<std::int64_t>(k_blocks));
          latest_us = std::max(std::min(latest_us, delay_us * 2 / 3), 2000L);
          continue;
        }
        ++interrupted;
        EXPECT_EQ(result.status, event.status);
        EXPECT_EQ(result.err, testing::event_line(event.word));
        if (!file_exists(path)) {
          EXPECT_EQ(progress, 0);
          continue;
        }
        ASSERT_TRUE(file.readable);
        EXPECT_GE(file.steps, std::max<std::int64_t>(progress - 1, 0));
        EXPECT_LE(file.steps, progress);
        expect_one_file(file, dir.file("run"), shape.asked, shape.nsegl, names,
                        static_cast<std::size_t>(file.steps));
      }
    }
    EXPECT_GE(interrupted, 6) << "events that never end a run would pass as runs that ended first";
  }
}

// An input that shrinks while it is cut (a model rewriting it) fails with
// 24, after the line with its sizes, and the file holds the steps whose
// blocks were still there, whole: the layers that are read again from the
// input as a step goes in are looked for before any of the step goes in.
// Reads are slowed so that the file is cut after the first block is out
// and long before the sixth.
TEST_F(NetcdfOneFile, AnInputThatShrinksWhileItIsCutLeavesWholeSteps) {
  // 2 layers of 20000 segments: 80000 bytes a layer's block.
  const MapFixture fixture = make_fixture(1, 40000, 10);
  const std::string whole = fixture.bytes();
  const std::size_t cut_to = fixture.header().size() + 5 * fixture.block(0).size() + 20;
  TempDir dir;
  write_file(dir.file("run.map"), whole);
  const RunResult map =
      run_plysect({"--layers=2", "--lay=all", "--quiet", "run.map"}, "", dir.path());
  ASSERT_EQ(map.status, 0) << map.err;
  testing::RunningCommand::Options options;
  options.cwd = dir.path();
  testing::RunningCommand run(
      {"env", "LD_PRELOAD=" PLYSECT_SLOW_READ_SHIM, "PLYSECT_SLOW_READ=100",
       "ASAN_OPTIONS=verify_asan_link_order=0", testing::plysect_binary(), "--layers=2",
       "--lay=2,1", "--format=netcdf", "--one-file", "run.map"},
      options);
  ASSERT_TRUE(run.wait_for_output("  D :")) << "no first block";
  ASSERT_EQ(::truncate(dir.file("run.map").c_str(), static_cast<off_t>(cut_to)), 0);
  const RunResult ended = run.finish(60);
  EXPECT_EQ(ended.status, 24) << ended.err;
  // The diagnostic, then its traceback.
  const std::string said = "plysect: " + dir.file("run.map") +
                           " shrank while it was cut: " + std::to_string(whole.size()) +
                           " bytes at the start, " + std::to_string(cut_to) +
                           " now; the cut was at time block 6\n"
                           "plysect: severe (24): end-of-file during read, unit 10, file " +
                           dir.file("run.map") + "\n";
  EXPECT_TRUE(ended.err.starts_with(said)) << ended.err;
  expect_one_file(read_back(dir, dir.file("run.nc")), dir.file("run"), {1, 2}, 20000,
                  {"Substance_1"}, 5);
}

// A write that fails once the file has its name, at the first steps or
// later ones, which the library's thread of the run puts: error 38 with the
// library's reason, and nothing of the library's own error reports before
// it; the file that stays holds whole steps.
TEST_F(NetcdfOneFile, AWriteErrorSaysOnlyItsDiagnostic) {
  if (!testing::on_path("strace")) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  // 4 layers of 2000 segments, 5 substances: 40 KB a layer's block.
  ASSERT_TRUE(make_run_map(dir, 4, 2000, 5, 12));
  const RunResult map =
      run_plysect({"--layers=4", "--lay=all", "--quiet", "run.map"}, "", dir.path());
  ASSERT_EQ(map.status, 0) << map.err;
  const std::string path = dir.file("run.nc");
  for (const int when : {3, 40, 150}) {
    SCOPED_TRACE("write " + std::to_string(when));
    std::filesystem::remove(path);
    const RunResult run = run_command(
        {"strace", "-f", "-o", "/dev/null", "-P", path, "-e",
         "inject=pwrite64:error=EIO:when=" + std::to_string(when), "--", testing::plysect_binary(),
         "--layers=4", "--lay=all", "--format=netcdf", "--one-file", "--quiet", "run.map"},
        "", dir.path());
    if (run.err.find("ptrace") != std::string::npos) GTEST_SKIP() << run.err;
    EXPECT_EQ(run.status, 38);
    testing::expect_diagnostic(run.err,
                               "plysect: NetCDF: HDF error (Input/output error)\n"
                               "plysect: severe (38): error during write, unit 11, file " +
                                   path + "\n");
    if (!file_exists(path)) continue;
    const ReadBack file = read_back(dir, path);
    ASSERT_TRUE(file.readable);
    expect_one_file(file, dir.file("run"), {1, 2, 3, 4}, 2000,
                    {"Salinity", "Temperature", "OXY", "NH4", "NO3"},
                    static_cast<std::size_t>(file.steps));
  }
}

// The run from a regular file holds one layer's values at a time, not a
// step of every layer (18 MiB here): within 32 MiB + 2 MiB for its one file.
TEST_F(NetcdfOneFile, PeakMemoryStaysWithinTheBoundOfOneFile) {
  if (testing::k_address_sanitizer) GTEST_SKIP() << "AddressSanitizer's memory is no measure";
  TempDir dir;
  // 20 layers of 11750 segments and 20 substances: 0.9 MB a layer's block.
  ASSERT_TRUE(make_run_map(dir, 20, 11750, 20, 2));
  testing::RunningCommand::Options options;
  options.cwd = dir.path();
  testing::RunningCommand run({testing::plysect_binary(), "--layers=20", "--lay=all",
                               "--format=netcdf", "--one-file", "--quiet", "run.map"},
                              options);
  const testing::TreeMemory memory = testing::sample_tree_memory(run);
  ASSERT_EQ(run.finish().status, 0);
  EXPECT_LE(memory.peak_pss_kib, (32 + 2) * 1024) << memory.peak_pss_kib << " KiB";
  EXPECT_LE(memory.largest_peak_rss_kib, (32 + 2) * 1024) << memory.largest_peak_rss_kib << " KiB";
}

}  // namespace
}  // namespace plysect
