// The real binary writing NetCDF layer maps (--format=netcdf): every file
// read back in Python (netCDF4) and compared bit for bit with the layer map
// that the map fixture's oracle computes from the input's bytes, the
// structure as ncdump and CDO show it, the rules of existing and locked
// files, the faults of creating and writing, and runs interrupted at random
// points.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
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
const std::string& netcdf_python() { return testing::python_with("netCDF4"); }

// Reads each file named on the command line after the dump file: prints
// "FILE steps N" and, for every variable in file order, "FILE var NAME
// BYTES", and appends the variable's values to the dump file as they lie in
// memory, little-endian, without masking or scaling. A file that the library
// cannot open is "FILE unreadable"; a variable whose values it cannot read,
// "FILE unreadable_variable NAME".
constexpr const char* k_read_script = R"(
import sys, netCDF4, numpy
with open(sys.argv[1], "wb") as dump:
    for path in sys.argv[2:]:
        try:
            ds = netCDF4.Dataset(path)
        except Exception:
            print("%s unreadable" % path)
            continue
        with ds:
            ds.set_auto_maskandscale(False)
            print("%s steps %d" % (path, len(ds.dimensions["time"])))
            for name, var in ds.variables.items():
                try:
                    data = numpy.ascontiguousarray(var[...])
                except Exception:
                    print("%s unreadable_variable %s" % (path, name))
                    continue
                raw = data.astype(data.dtype.newbyteorder("<")).tobytes()
                dump.write(raw)
                print("%s var %s %d" % (path, name, len(raw)))
)";

// What a NetCDF layer map holds, as read back.
struct ReadBack {
  bool exists = false;
  bool readable = false;
  std::int64_t steps = -1;
  std::vector<std::pair<std::string, std::string>> variables;  // name, raw bytes
  std::vector<std::string> unreadable_variables;               // opened, values not read
};

// Reads `paths` in one Python run. Every value must read unless
// `values_may_fail` (a file of a run killed outright while it wrote).
std::map<std::string, ReadBack> read_back(const TempDir& dir, const std::vector<std::string>& paths,
                                          bool values_may_fail = false) {
  std::map<std::string, ReadBack> files;
  std::vector<std::string> argv{netcdf_python(), dir.file("read.py"), dir.file("dump.bin")};
  for (const std::string& path : paths) {
    files[path].exists = file_exists(path);
    if (files[path].exists) argv.push_back(path);
  }
  write_file(dir.file("read.py"), k_read_script);
  const RunResult run = run_command(argv, "");
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string dump = read_file(dir.file("dump.bin"));
  std::size_t at = 0;
  std::istringstream lines(run.out);
  for (std::string path, what; lines >> path >> what;) {
    ReadBack& file = files[path];
    if (what == "unreadable") continue;
    if (what == "unreadable_variable") {
      std::string name;
      lines >> name;
      file.unreadable_variables.push_back(name);
      EXPECT_TRUE(values_may_fail) << path << ": the values of " << name << " do not read";
    } else if (what == "steps") {
      file.readable = true;
      lines >> file.steps;
    } else {
      std::string name;
      std::size_t size = 0;
      lines >> name >> size;
      file.variables.emplace_back(name, dump.substr(at, size));
      at += size;
    }
  }
  return files;
}

std::string le32s(std::int32_t first, std::int32_t count) {
  std::string bytes;
  for (std::int32_t i = 0; i < count; ++i) {
    bytes += testing::le32(static_cast<std::uint32_t>(first + i));
  }
  return bytes;
}

// Checks `file` against the layer map of `layer` (of `nlay`) after `steps`
// blocks of `input`, as the map file oracle computes it: the times, the
// segment numbers, the layer and each substance's values, named `names`.
void expect_layer_file(const ReadBack& file, std::string_view input, std::int32_t nlay,
                       std::int32_t layer, std::size_t steps,
                       const std::vector<std::string>& names) {
  ASSERT_TRUE(file.readable);
  ASSERT_EQ(file.steps, static_cast<std::int64_t>(steps));
  const std::int32_t notot = testing::le32_at(input, 160);
  const std::int32_t nsegl = testing::le32_at(input, 164) / nlay;
  const std::string map = testing::layer_map_of(input, nlay, layer, steps);
  const std::size_t header = testing::map_header_size(notot);
  const std::size_t block = testing::map_block_size(notot, nsegl);

  std::vector<std::pair<std::string, std::string>> expected;
  std::string times;
  for (std::size_t b = 0; b < steps; ++b) times += map.substr(header + b * block, 4);
  expected.emplace_back("time", times);
  expected.emplace_back("segment", le32s(1, nsegl));
  expected.emplace_back("global_segment", le32s((layer - 1) * nsegl + 1, nsegl));
  expected.emplace_back("layer", testing::le32(static_cast<std::uint32_t>(layer)));
  for (std::int32_t s = 0; s < notot; ++s) {
    std::string values;
    values.reserve(steps * static_cast<std::size_t>(nsegl) * 4);
    for (std::size_t b = 0; b < steps; ++b) {
      for (std::int32_t g = 0; g < nsegl; ++g) {
        values +=
            map.substr(header + b * block + 4 + static_cast<std::size_t>(g * notot + s) * 4, 4);
      }
    }
    expected.emplace_back(names[static_cast<std::size_t>(s)], std::move(values));
  }
  ASSERT_EQ(file.variables.size(), expected.size());
  for (std::size_t v = 0; v < expected.size(); ++v) {
    SCOPED_TRACE(expected[v].first);
    EXPECT_EQ(file.variables[v].first, expected[v].first);
    // Compared whole, but not printed whole when they differ.
    EXPECT_TRUE(file.variables[v].second == expected[v].second)
        << file.variables[v].second.size() << " bytes against " << expected[v].second.size();
  }
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

std::string nc_name(std::string_view prefix, std::int32_t layer) {
  return std::string(prefix) + "-lay-" + std::to_string(layer) + ".nc";
}

// Makes run.map in `dir` with make_map: `layers` layers of `nsegl` segments,
// `substances` substances, `blocks` blocks.
bool make_run_map(const TempDir& dir, int layers, int nsegl, int substances, std::size_t blocks) {
  const RunResult made =
      run_command({PLYSECT_MAKE_MAP, "run.map", "--layers", std::to_string(layers),
                   "--segments-per-layer", std::to_string(nsegl), "--substances",
                   std::to_string(substances), "--blocks", std::to_string(blocks)},
                  "", dir.path());
  EXPECT_EQ(made.status, 0) << made.err;
  return made.status == 0;
}

// A NetCDF run of all `layers` layers, started in `dir`, that reads its
// blocks from a pipe: the test feeds them.
std::unique_ptr<testing::RunningCommand> start_pipe_run(const TempDir& dir, int layers) {
  testing::RunningCommand::Options options;
  options.cwd = dir.path();
  return std::make_unique<testing::RunningCommand>(
      std::vector<std::string>{testing::plysect_binary(), "--layers=" + std::to_string(layers),
                               "--lay=all", "--format=netcdf", "--output-dir=.", "/dev/stdin"},
      options);
}

// The same, once the run has the fixture's header and first block and has
// said so (its first progress line); null if it did not.
std::unique_ptr<testing::RunningCommand> start_pipe_run_at_first_step(const TempDir& dir,
                                                                      int layers,
                                                                      const MapFixture& fixture) {
  auto run = start_pipe_run(dir, layers);
  run->send_input(fixture.header() + fixture.block(0));
  if (!run->wait_for_output("  D :", 1)) {
    ADD_FAILURE() << "no first progress line";
    return nullptr;
  }
  return run;
}

class NetcdfRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!built_with_netcdf()) GTEST_SKIP() << "built without NetCDF";
  }
};

TEST_F(NetcdfRun, EveryFileReadsBackBitForBitWithItsStructure) {
  if (netcdf_python().empty()) GTEST_SKIP() << "no python3 with netCDF4";
  TempDir dir;
  // Every seventh value a NaN pattern, signalling or quiet with a payload.
  const MapFixture fixture = make_fixture(3, 12, 5);
  write_file(dir.file("run.map"), fixture.bytes());
  std::filesystem::create_directory(dir.file("out"));
  const RunResult netcdf =
      run_plysect({"--layers=3", "--lay=3,1", "--format=netcdf",
                   "--time-origin=2024-01-01T06:00:00", "--output-dir=out", "run.map"},
                  "", dir.path());
  ASSERT_EQ(netcdf.status, 0) << netcdf.err;
  EXPECT_EQ(netcdf.err, "");
  // The console says what a map file run says.
  const RunResult map = run_plysect({"--layers=3", "--lay=3,1", "run.map"}, "", dir.path());
  ASSERT_EQ(map.status, 0) << map.err;
  EXPECT_EQ(netcdf.out, map.out);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.file("out"))) {
    ++files;
  }
  EXPECT_EQ(files, 2u);

  const std::vector<std::string> names{"Substance_1", "Substance_2", "Substance_3"};
  const std::string path3 = dir.file(nc_name("out/run", 3));
  const std::string path1 = dir.file(nc_name("out/run", 1));
  auto read = read_back(dir, {path3, path1});
  for (const std::int32_t layer : {3, 1}) {
    SCOPED_TRACE(layer);
    expect_layer_file(read[dir.file(nc_name("out/run", layer))], fixture.bytes(), 3, layer, 5,
                      names);
  }

  if (testing::on_path("ncdump")) {
    const RunResult header = run_command({"ncdump", "-h", path3}, "");
    ASSERT_EQ(header.status, 0) << header.err;
    for (const char* line : {
             "time = UNLIMITED ; // (5 currently)",
             "segment = 4 ;",
             "time:units = \"seconds since 2024-01-01 06:00:00\" ;",
             "time:calendar = \"standard\" ;",
             "int global_segment(segment) ;",
             "int layer ;",
             "float Substance_1(time, segment) ;",
             "Substance_3:long_name = \"Substance 3\" ;",
             ":Conventions = \"CF-1.8\" ;",
             ":title = \"Test run\" ;",
             ":source = \"Test run\\nSecond title line\\nThird title line\" ;",
             " --layers=3 --lay=3,1 --format=netcdf --time-origin=2024-01-01T06:00:00 "
             "--output-dir=out run.map\" ;",
             ":input_file = \"run.map\" ;",
         }) {
      EXPECT_NE(header.out.find(line), std::string::npos) << line << "\n" << header.out;
    }
    EXPECT_EQ(header.out.find("_FillValue"), std::string::npos) << header.out;
  }
  if (testing::on_path("cdo")) {
    const RunResult sinfo = run_command({"cdo", "-s", "sinfo", path1}, "");
    EXPECT_EQ(sinfo.status, 0) << sinfo.err;
    EXPECT_NE(sinfo.out.find("points=4"), std::string::npos) << sinfo.out;
    EXPECT_NE(sinfo.out.find("5 steps"), std::string::npos) << sinfo.out;
    EXPECT_NE(sinfo.out.find("2024-01-01 10:00:00"), std::string::npos) << sinfo.out;
  }
}

// From a regular file with every substance, a layer of any size goes to its
// writing process as a place in the input, which it reads (a piece of
// segments at a time) and arranges itself; a selection of substances is
// arranged by the run. Both bit for bit, for shapes whose segments and
// substances are not fours: a small layer, one of a piece, and one of two
// pieces whose second is short.
TEST_F(NetcdfRun, StepsThatTheWritingProcessesReadThemselvesAreBitForBit) {
  if (netcdf_python().empty()) GTEST_SKIP() << "no python3 with netCDF4";
  const std::vector<std::string> names{"Salinity", "Temperature", "OXY", "NH4", "NO3", "PO4", "Si"};
  // 7 substances: 2.8 KB and 1.12 MB a layer's block.
  for (const int nsegl : {101, 40009}) {
    SCOPED_TRACE(nsegl);
    TempDir dir;
    ASSERT_TRUE(make_run_map(dir, 2, nsegl, 7, 3));
    const std::string input = read_file(dir.file("run.map"));
    const RunResult run = run_plysect(
        {"--layers=2", "--lay=all", "--format=netcdf", "--quiet", "run.map"}, "", dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> paths{dir.file(nc_name("run", 1)), dir.file(nc_name("run", 2))};
    auto read = read_back(dir, paths);
    for (std::int32_t layer = 1; layer <= 2; ++layer) {
      SCOPED_TRACE(layer);
      expect_layer_file(read[paths[static_cast<std::size_t>(layer - 1)]], input, 2, layer, 3,
                        names);
    }
  }
  TempDir dir;
  // 3 layers of 4099 segments, 7 substances: 115 KB a layer's block.
  ASSERT_TRUE(make_run_map(dir, 3, 4099, 7, 4));
  const std::string input = read_file(dir.file("run.map"));
  std::filesystem::create_directory(dir.file("all"));
  std::filesystem::create_directory(dir.file("some"));
  const RunResult all = run_plysect(
      {"--layers=3", "--lay=3,1,2", "--format=netcdf", "--quiet", "--output-dir=all", "run.map"},
      "", dir.path());
  ASSERT_EQ(all.status, 0) << all.err;
  const RunResult some = run_plysect({"--layers=3", "--lay=2", "--substances=7,1",
                                      "--format=netcdf", "--quiet", "--output-dir=some", "run.map"},
                                     "", dir.path());
  ASSERT_EQ(some.status, 0) << some.err;
  std::vector<std::string> paths;
  for (std::int32_t layer = 1; layer <= 3; ++layer) {
    paths.push_back(dir.file(nc_name("all/run", layer)));
  }
  paths.push_back(dir.file(nc_name("some/run", 2)));
  auto read = read_back(dir, paths);
  for (std::int32_t layer = 1; layer <= 3; ++layer) {
    SCOPED_TRACE(layer);
    expect_layer_file(read[paths[static_cast<std::size_t>(layer - 1)]], input, 3, layer, 4, names);
  }
  // The selection: the map file cut with the same selection is the oracle.
  const RunResult map = run_plysect(
      {"--layers=3", "--lay=2", "--substances=7,1", "--quiet", "--output-dir=some", "run.map"}, "",
      dir.path());
  ASSERT_EQ(map.status, 0) << map.err;
  const ReadBack& selected = read[paths.back()];
  ASSERT_TRUE(selected.readable);
  ASSERT_EQ(selected.steps, 4);
  const std::string layer_map = read_file(dir.file("some/run-lay-2.map"));
  const std::size_t header = testing::map_header_size(2);
  const std::size_t block = testing::map_block_size(2, 4099);
  for (std::size_t s = 0; s < 2; ++s) {
    std::string values;
    for (std::size_t b = 0; b < 4; ++b) {
      for (std::size_t g = 0; g < 4099; ++g) {
        values += layer_map.substr(header + b * block + 4 + (g * 2 + s) * 4, 4);
      }
    }
    const std::string& name = s == 0 ? "Si" : "Salinity";
    bool found = false;
    for (const auto& [variable, bytes] : selected.variables) {
      if (variable != name) continue;
      found = true;
      EXPECT_TRUE(bytes == values) << name;
    }
    EXPECT_TRUE(found) << name;
  }
}

// From a pipe the blocks are not known whole before they come: each file
// holds its block until the block has come whole, and a last block cut
// short, here in the values of the last layer, reaches no file.
TEST_F(NetcdfRun, APipeCutShortLeavesItsLastBlockOut) {
  if (netcdf_python().empty()) GTEST_SKIP() << "no python3 with netCDF4";
  TempDir dir;
  const MapFixture fixture = make_fixture(3, 12, 5);
  const std::string bytes = fixture.bytes();
  write_file(dir.file("cut.map"), bytes.substr(0, bytes.size() - 20));
  const RunResult run =
      run_command({"sh", "-c",
                   "cat cut.map | exec \"$0\" --layers=3 --lay=all --format=netcdf --quiet "
                   "--output-dir=. /dev/stdin",
                   testing::plysect_binary()},
                  "", dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "plysect: warning: the input ends " + std::to_string(4 + 3 * 12 * 4 - 20) +
                         " bytes into time block 5; that block is left out\n");
  std::vector<std::string> paths;
  for (const std::int32_t layer : {1, 2, 3}) paths.push_back(dir.file(nc_name("stdin", layer)));
  auto read = read_back(dir, paths);
  for (const std::int32_t layer : {1, 2, 3}) {
    SCOPED_TRACE(layer);
    expect_layer_file(read[dir.file(nc_name("stdin", layer))], bytes, 3, layer, 4,
                      {"Substance_1", "Substance_2", "Substance_3"});
  }
}

// A selection of substances and blocks, from a pipe (whose steps the main
// flow gathers) and from a file (whose steps the writing processes gather
// where they read them): each file holds what the map file of the same
// selection holds, its substances in the order asked.
TEST_F(NetcdfRun, ASelectionHoldsWhatItsMapFileHolds) {
  if (netcdf_python().empty()) GTEST_SKIP() << "no python3 with netCDF4";
  TempDir dir;
  const MapFixture fixture = make_fixture(3, 12, 5);
  write_file(dir.file("run.map"), fixture.bytes());
  const std::string selection = "--layers=3 --lay=3,1 --substances=3,1 --blocks=2-/2 --quiet";
  const RunResult map =
      run_command({"sh", "-c", "exec \"$0\" " + selection + " run.map", testing::plysect_binary()},
                  "", dir.path());
  ASSERT_EQ(map.status, 0) << map.err;
  struct Source {
    const char* label;
    const char* command;  // after the selection
    const char* run;      // the files' run name
  };
  for (const Source& source :
       {Source{"pipe", "cat run.map | exec \"$0\" SEL --format=netcdf --output-dir=. /dev/stdin",
               "stdin"},
        Source{"file", "exec \"$0\" SEL --format=netcdf run.map", "run"}}) {
    SCOPED_TRACE(source.label);
    std::string command = source.command;
    command.replace(command.find("SEL"), 3, selection);
    const RunResult netcdf =
        run_command({"sh", "-c", command, testing::plysect_binary()}, "", dir.path());
    ASSERT_EQ(netcdf.status, 0) << netcdf.err;
    EXPECT_EQ(netcdf.err, "");

    auto read =
        read_back(dir, {dir.file(nc_name(source.run, 3)), dir.file(nc_name(source.run, 1))});
    for (const std::int32_t layer : {3, 1}) {
      SCOPED_TRACE(layer);
      const std::string layer_map =
          read_file(dir.file("run-lay-" + std::to_string(layer) + ".map"));
      const ReadBack& file = read[dir.file(nc_name(source.run, layer))];
      ASSERT_TRUE(file.readable);
      ASSERT_EQ(file.steps, 2);
      // The layer map's blocks: 2 substances of 4 segments.
      const std::size_t header = testing::map_header_size(2);
      const std::size_t block = testing::map_block_size(2, 4);
      ASSERT_EQ(layer_map.size(), header + 2 * block);
      std::string times;
      std::string values[2];
      for (std::size_t b = 0; b < 2; ++b) {
        times += layer_map.substr(header + b * block, 4);
        for (std::size_t g = 0; g < 4; ++g) {
          for (std::size_t k = 0; k < 2; ++k) {
            values[k] += layer_map.substr(header + b * block + 4 + (g * 2 + k) * 4, 4);
          }
        }
      }
      ASSERT_EQ(file.variables.size(), 6u);
      EXPECT_EQ(file.variables[0], std::make_pair(std::string("time"), times));
      EXPECT_EQ(
          file.variables[3],
          std::make_pair(std::string("layer"), testing::le32(static_cast<std::uint32_t>(layer))));
      EXPECT_EQ(file.variables[4], std::make_pair(std::string("Substance_3"), values[0]));
      EXPECT_EQ(file.variables[5], std::make_pair(std::string("Substance_1"), values[1]));
    }
  }
}

TEST_F(NetcdfRun, ExistingFilesAreReplacedOnlyWithOverwrite) {
  TempDir dir;
  const MapFixture fixture = make_fixture(2, 6, 2);
  write_file(dir.file("run.map"), fixture.bytes());
  write_file(dir.file("run-lay-2.nc"), "not a NetCDF file");
  // A map file of the same layer is no NetCDF layer map: it stays as it is.
  write_file(dir.file("run-lay-1.map"), "a map file");
  const std::vector<std::string> args{"--layers=2", "--lay=all", "--format=netcdf", "--quiet",
                                      "run.map"};
  const RunResult refused = run_plysect(args, "", dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "plysect: run-lay-2.nc exists; --overwrite replaces it\n");
  EXPECT_FALSE(file_exists(dir.file("run-lay-1.nc")));
  EXPECT_EQ(read_file(dir.file("run-lay-2.nc")), "not a NetCDF file");

  std::vector<std::string> overwrite = args;
  overwrite.insert(overwrite.begin(), "--overwrite");
  // A NetCDF layer map that another run holds is refused as a map file is.
  const int held = ::open(dir.file("run-lay-2.nc").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const RunResult in_use = run_plysect(overwrite, "", dir.path());
  EXPECT_EQ(in_use.status, 30);
  testing::expect_diagnostic(in_use.err,
                             "plysect: run-lay-2.nc is in use by another run\n"
                             "plysect: Resource temporarily unavailable\n"
                             "plysect: severe (30): open failure, unit 12, file " +
                                 dir.file("run-lay-2.nc") + "\n");
  EXPECT_EQ(read_file(dir.file("run-lay-2.nc")), "not a NetCDF file");
  ::close(held);

  const RunResult replaced = run_plysect(overwrite, "", dir.path());
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(replaced.err, "");
  EXPECT_EQ(read_file(dir.file("run-lay-1.map")), "a map file");
  if (!netcdf_python().empty()) {
    auto read = read_back(dir, {dir.file("run-lay-1.nc"), dir.file("run-lay-2.nc")});
    for (const std::int32_t layer : {1, 2}) {
      SCOPED_TRACE(layer);
      expect_layer_file(read[dir.file(nc_name("run", layer))], fixture.bytes(), 2, layer, 2,
                        {"Substance_1", "Substance_2"});
    }
  }
}

// Two runs started together both find a NetCDF layer map missing; the one
// that creates it second is refused at its exclusive creation (the check
// before it made to miss the file), and removes the files it had made.
TEST_F(NetcdfRun, ALayerMapMadeAfterTheCheckIsNotReplaced) {
  if (!testing::on_path("strace")) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  write_file(dir.file("run.map"), make_fixture(1, 4, 1).bytes());
  write_file(dir.file("run-lay-1.nc"), "the other run's file");
  const RunResult run =
      run_command({"sh", "-c", "exec \"$@\" </dev/null", "sh", "strace", "-f", "-o", "/dev/null",
                   "-P", "run-lay-1.nc", "-e", "inject=lstat,newfstatat:error=ENOENT", "--",
                   testing::plysect_binary(), "--quiet", "--layers=2", "--lay=2,1",
                   "--format=netcdf", "run.map"},
                  "", dir.path());
  if (run.err.find("ptrace") != std::string::npos) GTEST_SKIP() << run.err;
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(run.err.ends_with("\nplysect: run-lay-1.nc exists; --overwrite replaces it\n"))
      << run.err;
  EXPECT_EQ(read_file(dir.file("run-lay-1.nc")), "the other run's file");
  EXPECT_FALSE(file_exists(dir.file("run-lay-2.nc")));
}

// On a file system that cannot lock (flock fails with ENOLCK on NFS without
// its lock service, ENOSYS on Lustre without flock) a NetCDF run goes on
// without the locks, with the one warning a map file run gives; HDF5's own
// file locking stays off even where the environment turns it on, so the
// only flock calls are the tool's own: the input's and one per file.
TEST_F(NetcdfRun, AFileSystemWithoutLocksTakesNoLockOfTheLibrary) {
  if (!testing::on_path("strace")) GTEST_SKIP() << "strace is not installed";
  const MapFixture fixture = make_fixture(2, 6, 3);
  for (const auto& [error, reason] :
       {std::pair<std::string, std::string>{"ENOLCK", "No locks available"},
        {"ENOSYS", "Function not implemented"}}) {
    SCOPED_TRACE(error);
    TempDir dir;
    write_file(dir.file("run.map"), fixture.bytes());
    const RunResult run = run_command(
        {"env", "HDF5_USE_FILE_LOCKING=TRUE", "strace", "-f", "-o", dir.file("log"), "-e",
         "trace=flock", "-e", "inject=flock:error=" + error, "--", testing::plysect_binary(),
         "--layers=3", "--lay=3,1", "--format=netcdf", "--quiet", "run.map"},
        "", dir.path());
    if (run.err.find("ptrace") != std::string::npos) GTEST_SKIP() << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "plysect: warning: " + dir.file("run.map") +
                           " and 2 other files cannot be locked (" + reason +
                           "); runs at the same time on them are not guarded\n");
    const std::string log = read_file(dir.file("log"));
    EXPECT_EQ(count_of(log, " flock("), 3u) << log;
    EXPECT_EQ(count_of(log, "(INJECTED)"), 3u) << log;
    if (netcdf_python().empty()) continue;
    auto read = read_back(dir, {dir.file(nc_name("run", 3)), dir.file(nc_name("run", 1))});
    for (const std::int32_t layer : {3, 1}) {
      SCOPED_TRACE(layer);
      expect_layer_file(read[dir.file(nc_name("run", layer))], fixture.bytes(), 3, layer, 3,
                        {"Substance_1", "Substance_2"});
    }
  }
}

// A file that cannot be made, a full disk, a write error: the library's or
// the system's reason, the diagnostic on the file and its status.
TEST_F(NetcdfRun, FaultsEndTheRunWithTheirDiagnostic) {
  TempDir dir;
  // 20 substances of 2000 segments: 160 KB a block, 8 blocks.
  ASSERT_TRUE(make_run_map(dir, 1, 2000, 20, 8));
  const std::string long_stem(250, 'n');
  ASSERT_EQ(::symlink("run.map", dir.file(long_stem + ".map").c_str()), 0);
  std::filesystem::create_directory(dir.file("out"));
  const std::string binary = testing::plysect_binary();
  const std::string cut = "\"" + binary + "\" --layers=1 --lay=1 --format=netcdf --quiet";

  struct Case {
    std::string what;
    std::vector<std::string> argv;  // run in the test's folder
    int status;
    std::string lines;  // the start of standard error
    bool file_stays;    // the NetCDF layer map stays, with what it holds
    bool skippable;     // the means to provoke it may be missing here
  };
  const std::string out_file = dir.file("out/run-lay-1.nc");
  const std::vector<std::string> substances{
      "Salinity", "Temperature", "OXY",   "NH4", "NO3", "PO4", "Si",   "Chlfa", "DetC", "DetN",
      "DetP",     "BOD5",        "Ecoli", "IM1", "IM2", "IM3", "Diat", "Green", "AlgN", "AlgP"};
  const std::vector<Case> cases = {
      {"a name too long",
       {"sh", "-c", cut + " " + long_stem + ".map"},
       43,
       "plysect: File name too long\n"
       "plysect: severe (43): file name specification error, unit 11, file " +
           dir.file(long_stem + "-lay-1.nc") + "\n",
       false,
       false},
      {"a folder that may not be written",
       {"sh", "-c",
        "chmod 555 out && exec setpriv --bounding-set=-dac_override,-dac_read_search,-fowner "
        "--inh-caps=-all " +
            cut + " --output-dir=out run.map"},
       9,
       "plysect: Permission denied\n"
       "plysect: severe (9): permission to access file denied, unit 11, file " +
           out_file + "\n",
       false,
       true},
      // An existing NetCDF file that may only be read: not touched.
      {"a file that may only be read",
       {"sh", "-c",
        "echo old >out/run-lay-1.nc && chmod 444 out/run-lay-1.nc && exec setpriv "
        "--bounding-set=-dac_override,-dac_read_search,-fowner --inh-caps=-all " +
            cut + " --overwrite --output-dir=out run.map"},
       47,
       "plysect: Permission denied\n"
       "plysect: severe (47): write to READONLY file, unit 11, file " +
           out_file + "\n",
       true,
       true},
      {"a full disk",
       {"unshare", "-m", "sh", "-c",
        "mount -t tmpfs -o size=256k tmpfs out && exec " + cut + " --output-dir=out run.map"},
       38,
       "plysect: NetCDF: HDF error (No space left on device)\n"
       "plysect: severe (38): error during write, unit 11, file " +
           out_file + "\n",
       false /* it stays on the tmpfs, which goes with the run */,
       true},
      {"a write error",
       {"strace", "-f", "-o", "/dev/null", "-P", out_file, "-e",
        "inject=pwrite64:error=EIO:when=100", "--", binary, "--layers=1", "--lay=1",
        "--format=netcdf", "--quiet", "--output-dir=out", "run.map"},
       38,
       "plysect: NetCDF: HDF error (Input/output error)\n"
       "plysect: severe (38): error during write, unit 11, file " +
           out_file + "\n",
       true,
       true},
      // A write that fails while the file is made under its hidden name (its
      // first sync): error 38 all the same, and the file goes again.
      {"a write error while the file is made",
       {"strace", "-f", "-o", "/dev/null", "-P", dir.file("out/.run-lay-1.nc.plysect"), "-e",
        "inject=pwrite64:error=EIO:when=3", "--", binary, "--layers=1", "--lay=1",
        "--format=netcdf", "--quiet", "--output-dir=out", "run.map"},
       38,
       "plysect: NetCDF: HDF error (Input/output error)\n"
       "plysect: severe (38): error during write, unit 11, file " +
           out_file + "\n",
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::chmod(dir.file("out").c_str(), 0755);
    std::filesystem::remove(out_file);
    const RunResult run = run_command(c.argv, "", dir.path());
    if (c.skippable && run.status != c.status &&
        (run.err.find("ptrace") != std::string::npos || run.err.find("unshare") == 0 ||
         run.err.find("setpriv") == 0 || run.err.find("mount") != std::string::npos)) {
      std::printf("  %s: cannot be provoked here: %s\n", c.what.c_str(), run.err.c_str());
      continue;
    }
    EXPECT_EQ(run.status, c.status) << run.err;
    testing::expect_diagnostic(run.err, c.lines);
    EXPECT_EQ(file_exists(out_file), c.file_stays);
    if (c.status == 47) {
      EXPECT_EQ(read_file(out_file), "old\n");
      continue;
    }
    // A file that stays opens, with whole steps only: those of its last
    // sync.
    if (c.file_stays && !netcdf_python().empty()) {
      const ReadBack file = read_back(dir, {out_file})[out_file];
      ASSERT_TRUE(file.readable);
      expect_layer_file(file, read_file(dir.file("run.map")), 1, 1,
                        static_cast<std::size_t>(file.steps), substances);
    }
  }
  ::chmod(dir.file("out").c_str(), 0755);

  // A close that fails once the file has its own name: error 28 on that name,
  // never on the hidden one it was made under. (The library may stumble in
  // its own close first; the ending still names the file.)
  std::filesystem::remove(out_file);
  const RunResult closed =
      run_command({"strace", "-f", "-o", "/dev/null", "-P", out_file, "-e",
                   "inject=close:error=EIO", "--", binary, "--layers=1", "--lay=1",
                   "--format=netcdf", "--quiet", "--output-dir=out", "run.map"},
                  "", dir.path());
  if (closed.err.find("ptrace") != std::string::npos) {
    std::printf("  a close error: cannot be provoked here: %s\n", closed.err.c_str());
    return;
  }
  EXPECT_EQ(closed.status, 28) << closed.err;
  EXPECT_NE(closed.err.find("plysect: severe (28): CLOSE error, unit 11, file " + out_file + "\n"),
            std::string::npos)
      << closed.err;
  EXPECT_EQ(closed.err.find(".plysect"), std::string::npos) << closed.err;
}

// A disk that fills up part-way, at several points of the run (tmpfs of
// several sizes, in a mount namespace of the run's own): error 38, and every
// layer map that stays counts only steps that have their time. The steps
// before the last are bit for bit; the last may have values that did not
// get out (they read as missing, or as nothing at all), never a missing
// time.
TEST_F(NetcdfRun, AFullDiskLeavesEveryStepWithItsTime) {
  if (netcdf_python().empty()) GTEST_SKIP() << "no python3 with netCDF4";
  TempDir dir;
  // 4 layers of 2000 segments, 5 substances: 40 KB a layer's block, 40
  // blocks, 1.6 MB a layer map.
  ASSERT_TRUE(make_run_map(dir, 4, 2000, 5, 40));
  const std::string input = read_file(dir.file("run.map"));
  const std::size_t nsegl = 2000;
  const std::string binary = testing::plysect_binary();
  const std::vector<std::string> names{"Salinity", "Temperature", "OXY", "NH4", "NO3"};
  for (const char* size : {"600k", "1m", "2m", "3m", "5m"}) {
    SCOPED_TRACE(size);
    std::filesystem::remove_all(dir.file("out"));
    std::filesystem::remove_all(dir.file("kept"));
    std::filesystem::create_directory(dir.file("out"));
    std::filesystem::create_directory(dir.file("kept"));
    // The files go with the tmpfs: copied out once the run has ended.
    const RunResult run = run_command(
        {"unshare", "-m", "sh", "-c",
         std::string("mount -t tmpfs -o size=") + size + " tmpfs out || exit 99; \"" + binary +
             "\" --quiet --layers=4 --lay=all --format=netcdf --time-origin=2024-01-01 "
             "--output-dir=out run.map; status=$?; cp out/*.nc kept/ 2>/dev/null; exit $status"},
        "", dir.path());
    if (run.status == 99 || run.err.find("unshare") == 0) {
      GTEST_SKIP() << "no tmpfs of our own here: " << run.err;
    }
    EXPECT_EQ(run.status, 38) << run.err;
    std::vector<std::string> paths;
    for (std::int32_t layer = 1; layer <= 4; ++layer) {
      paths.push_back(dir.file("kept/" + nc_name("run", layer)));
    }
    auto read = read_back(dir, paths);
    for (std::int32_t layer = 1; layer <= 4; ++layer) {
      SCOPED_TRACE(layer);
      const ReadBack& file = read[paths[static_cast<std::size_t>(layer - 1)]];
      if (!file.exists) continue;  // a file that could not be made goes again
      ASSERT_TRUE(file.readable);
      const auto steps = static_cast<std::size_t>(file.steps);
      EXPECT_LE(steps, 40U);
      const std::string map = testing::layer_map_of(input, 4, layer, steps);
      const std::size_t header = testing::map_header_size(5);
      const std::size_t block = testing::map_block_size(5, static_cast<std::int32_t>(nsegl));
      ASSERT_EQ(file.variables.size(), 4 + names.size());
      ASSERT_EQ(file.variables[0].first, "time");
      std::string times;
      for (std::size_t b = 0; b < steps; ++b) times += map.substr(header + b * block, 4);
      EXPECT_TRUE(file.variables[0].second == times) << "times missing or wrong";
      for (std::size_t s = 0; s < names.size(); ++s) {
        SCOPED_TRACE(names[s]);
        const std::string& values = file.variables[4 + s].second;
        ASSERT_EQ(values.size(), steps * nsegl * 4);
        for (std::size_t b = 0; b < steps; ++b) {
          std::string expected;
          for (std::size_t g = 0; g < nsegl; ++g) {
            expected += map.substr(header + b * block + 4 + (g * 5 + s) * 4, 4);
          }
          const std::string got = values.substr(b * nsegl * 4, nsegl * 4);
          if (got == expected) continue;
          // Only the last step may lack values, and then all of them.
          EXPECT_EQ(b + 1, steps) << "step " << b << " differs";
          const std::string fill = testing::le32(0x7cf00000);  // the library's float fill
          std::string all_fill, all_zero(nsegl * 4, '\0');
          for (std::size_t g = 0; g < nsegl; ++g) all_fill += fill;
          EXPECT_TRUE(got == all_fill || got == all_zero) << "step " << b << " holds a part";
        }
      }
    }
  }
}

// A step that a writing process reads from the input itself (a layer of
// 64 KiB and more, every substance) and cannot: a failed read ends the run
// with 39 on the input, one that meets the end of the input (a file cut
// short while it is cut) with 24; the step is left out and every file keeps
// its whole steps.
TEST_F(NetcdfRun, AStepThatCannotBeReadEndsTheRunOnTheInput) {
  if (netcdf_python().empty()) GTEST_SKIP() << "no python3 with netCDF4";
  TempDir dir;
  // 2 layers of 4099 segments, 5 substances: 82 KB a layer's block.
  ASSERT_TRUE(make_run_map(dir, 2, 4099, 5, 6));
  const std::string input = read_file(dir.file("run.map"));
  struct Case {
    const char* fault;
    int status;
    std::string lines;
  };
  const Case cases[] = {
      {"3:eio", 39,
       "plysect: Input/output error\nplysect: severe (39): error during read, unit 10, file " +
           dir.file("run.map") + "\n"},
      {"3:end", 24,
       "plysect: severe (24): end-of-file during read, unit 10, file " + dir.file("run.map") +
           "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::vector<std::string> paths{dir.file("run-lay-1.nc"), dir.file("run-lay-2.nc")};
    for (const std::string& path : paths) std::filesystem::remove(path);
    const RunResult run = run_command(
        {"env", "LD_PRELOAD=" PLYSECT_STEP_READ_SHIM, std::string("PLYSECT_STEP_READ=") + c.fault,
         // The preloaded library is no sanitized code.
         "ASAN_OPTIONS=verify_asan_link_order=0", testing::plysect_binary(), "--layers=2",
         "--lay=all", "--format=netcdf", "--quiet", "run.map"},
        "", dir.path());
    EXPECT_EQ(run.status, c.status) << run.err;
    testing::expect_diagnostic(run.err, c.lines);
    auto read = read_back(dir, paths);
    for (std::int32_t layer = 1; layer <= 2; ++layer) {
      SCOPED_TRACE(layer);
      const ReadBack& file = read[paths[static_cast<std::size_t>(layer - 1)]];
      ASSERT_TRUE(file.readable);
      EXPECT_LT(file.steps, 6);
      expect_layer_file(file, input, 2, layer, static_cast<std::size_t>(file.steps),
                        {"Salinity", "Temperature", "OXY", "NH4", "NO3"});
    }
  }
}

// The files are handed to the system at most once a second, at the end of a
// step: a run killed outright (SIGKILL, no ending of its own) leaves the
// steps of the last sync. Blocks come through a pipe, the second more than a
// second after the files were made.
TEST_F(NetcdfRun, ARunKilledOutrightLeavesTheStepsOfItsLastSync) {
  if (netcdf_python().empty()) GTEST_SKIP() << "no python3 with netCDF4";
  TempDir dir;
  const MapFixture fixture = make_fixture(2, 6, 3);
  const auto started = start_pipe_run_at_first_step(dir, 2, fixture);
  ASSERT_TRUE(started);
  testing::RunningCommand& run = *started;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  run.send_input(fixture.block(1));
  ASSERT_TRUE(run.wait_for_output("  D :", 2));
  // The second step and the sync follow the progress line.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  run.send_signal(SIGKILL);
  run.finish();
  std::vector<std::string> paths{dir.file("stdin-lay-1.nc"), dir.file("stdin-lay-2.nc")};
  auto read = read_back(dir, paths);
  for (const std::int32_t layer : {1, 2}) {
    SCOPED_TRACE(layer);
    expect_layer_file(read[paths[static_cast<std::size_t>(layer - 1)]], fixture.bytes(), 2, layer,
                      2, {"Substance_1", "Substance_2"});
  }
}

// A NetCDF layer map holds two descriptors (the lock and the library's):
// the open-file limit allows half as many as of map files, and a run that
// asks for more is refused before any file is made.
TEST_F(NetcdfRun, TheOpenFileLimitCountsTwoDescriptorsAFile) {
  if (!testing::on_path("prlimit")) GTEST_SKIP() << "prlimit is not installed";
  TempDir dir;
  write_file(dir.file("run.map"), make_fixture(1, 30, 1).bytes());
  // 40 descriptors, 16 kept back: 24 map files or 12 NetCDF files.
  const auto cut = [&](const std::string& lay, const std::string& format) {
    return run_command({"prlimit", "--nofile=40:40", testing::plysect_binary(), "--layers=30",
                        "--lay=" + lay, "--format=" + format, "--quiet", "--overwrite", "run.map"},
                       "", dir.path());
  };
  const RunResult refused = cut("1-13", "netcdf");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, " Nr maps too large for the open-file limit (ulimit -n allows 12) !\r\n");
  EXPECT_FALSE(file_exists(dir.file("run-lay-1.nc")));
  const RunResult twelve = cut("1-12", "netcdf");
  EXPECT_EQ(twelve.status, 0) << twelve.err;
  EXPECT_TRUE(file_exists(dir.file("run-lay-12.nc")));
  EXPECT_EQ(cut("1-24", "map").status, 0);
}

TEST_F(NetcdfRun, AToolWithoutItsModuleSaysSoAndCutsMapFilesAsEver) {
  TempDir dir;
  write_file(dir.file("run.map"), make_fixture(1, 4, 1).bytes());
  const testing::WithoutNetcdf tool = testing::without_netcdf(testing::plysect_binary(), dir);
  const RunResult netcdf =
      run_command({tool.program, "--layers=2", "--lay=1", "--format=netcdf", dir.file("run.map")},
                  "", dir.path());
  EXPECT_EQ(netcdf.status, 1);
  EXPECT_EQ(netcdf.err,
            "plysect: cannot write NetCDF: the NetCDF module plysect_netcdf.so is missing "
            "(looked in " +
                dir.file("bin") + " and " + dir.file("bin") + "/../lib/plysect)\n");
  EXPECT_FALSE(file_exists(dir.file("run-lay-1.nc")));
  const RunResult map = run_command(
      {tool.program, "--layers=2", "--lay=1", "--quiet", dir.file("run.map")}, "", dir.path());
  EXPECT_EQ(map.status, 0) << map.err;
  EXPECT_TRUE(file_exists(dir.file("run-lay-1.map")));
}

// The run's memory with its writing processes: the pages they share (the
// libraries' code, the step buffers) counted once, as the machine holds them.
// At most 32 MiB + 2 MiB a file for small steps. A writing process holds a
// step's rows, so that large steps get one writing process only; the run
// then takes a few MiB more than that (the pages that the run and its
// process share from the fork, copied as either writes them at the end).
TEST_F(NetcdfRun, PeakMemoryStaysWithinTwoMebibytesAFile) {
  if (testing::k_address_sanitizer) GTEST_SKIP() << "AddressSanitizer's memory is no measure";
  struct Case {
    const char* label;
    std::int32_t layers, segments, blocks;
    const char* deflate;
    long spare_mib;  // beyond 32 MiB + 2 MiB a file
  };
  // 0.9 MB a layer's block, uncompressed and compressed; 18.8 MB.
  for (const Case& c : {Case{"small steps", 12, 11750, 3, "--deflate=0", 0},
                        Case{"small steps, deflate", 12, 11750, 3, "--deflate=1", 0},
                        Case{"large steps", 4, 235000, 2, "--deflate=0", 8}}) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    ASSERT_TRUE(make_run_map(dir, c.layers, c.segments, 20, c.blocks));
    testing::RunningCommand::Options options;
    options.cwd = dir.path();
    testing::RunningCommand run(
        {testing::plysect_binary(), "--layers=" + std::to_string(c.layers), "--lay=all",
         "--format=netcdf", "--overwrite", "--quiet", c.deflate, "run.map"},
        options);
    const testing::TreeMemory memory = testing::sample_tree_memory(run);
    ASSERT_EQ(run.finish().status, 0);
    const long limit = (32 + 2 * c.layers + c.spare_mib) * 1024;
    EXPECT_LE(memory.peak_pss_kib, limit) << memory.peak_pss_kib << " KiB";
    // The run and its writing processes.
    if (c.spare_mib > 0) {
      EXPECT_EQ(memory.processes, 2u);
    }
    EXPECT_LE(memory.largest_peak_rss_kib, limit) << memory.largest_peak_rss_kib << " KiB";
  }
}

// Whether a mapping of process `pid` is marked for the system's transparent
// huge pages.
bool has_huge_page_room(pid_t pid) {
  std::istringstream smaps(read_file("/proc/" + std::to_string(pid) + "/smaps"));
  for (std::string line; std::getline(smaps, line);) {
    if (line.rfind("VmFlags:", 0) == 0 && (line + " ").find(" hg ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The library touches a few MiB for each file it makes: a writing process
// makes room for them in huge pages (2 MiB a page fault), where the system
// has them.
TEST_F(NetcdfRun, WritingProcessesMakeRoomInHugePages) {
  if (testing::k_address_sanitizer) GTEST_SKIP() << "AddressSanitizer has its own heap";
  if (!file_exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "no transparent huge pages";
  }
  TempDir dir;
  const MapFixture fixture = make_fixture(2, 8, 2);
  const auto started = start_pipe_run_at_first_step(dir, 2, fixture);
  ASSERT_TRUE(started);
  testing::RunningCommand& run = *started;
  const std::vector<pid_t> writers = testing::descendants_of(run.pid());
  ASSERT_FALSE(writers.empty());
  // (A process may not have begun yet: the run hands its steps over without
  // waiting.)
  for (const pid_t writer : writers) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool room = has_huge_page_room(writer);
    while (!room && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      room = has_huge_page_room(writer);
    }
    EXPECT_TRUE(room) << writer;
  }
  // The run itself, which makes no file through the library, does not.
  EXPECT_FALSE(has_huge_page_room(run.pid()));
  run.send_input(fixture.block(1));
  run.close_input();
  EXPECT_EQ(run.finish().status, 0);
}

// A tool without NetCDF output (built without it, or without its module
// beside it) refuses the format plainly, before it opens anything: the
// reason on one line, status 1, nothing on standard output, no layer map
// made and an existing one left alone, whether the input exists or not.
TEST(NetcdfRunWithoutNetcdf, TheFormatIsRefusedPlainly) {
  TempDir dir;
  const testing::WithoutNetcdf tool = testing::without_netcdf(testing::plysect_binary(), dir);
  write_file(dir.file("run.map"), make_fixture(1, 4, 1).bytes());
  write_file(dir.file("run-lay-2.nc"), "an earlier run's");
  for (const char* input : {"run.map", "missing.map"}) {
    SCOPED_TRACE(input);
    const RunResult run = run_command(
        {tool.program, "--layers=2", "--lay=1,2", "--format=netcdf", "--overwrite", input}, "",
        dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "plysect: cannot write NetCDF: " + tool.reason + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(file_exists(dir.file("run-lay-1.nc")));
    EXPECT_EQ(read_file(dir.file("run-lay-2.nc")), "an earlier run's");
  }
}

// Runs interrupted by console events at random points (a fixed seed,
// PLYSECT_INTERRUPT_SEED for others): every file that exists opens, holds
// the complete steps that came before the event, bit for bit, and the maps
// are at most one step apart, the earlier layers ahead.
// Whether `path` can be locked now, as another run would lock it.
bool lockable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return taken;
}

// Whether process `pid` has ended (or is only waiting to be reaped).
bool process_ended(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.size() > paren + 2 &&
                          (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X'));
}

// The layer maps go to processes of their own, which the run starts once it
// has read the header; here it reads its blocks from a pipe. A writing
// process that dies ends the run with the reason and a diagnostic on a file
// of its own: before its files are made, 30 (open failure) and its files go
// again, the others' stay whole without a step; after, 38 (error during
// write) and every file opens with whole steps.
TEST_F(NetcdfRun, AWritingProcessThatDiesEndsTheRun) {
  if (netcdf_python().empty()) GTEST_SKIP() << "no python3 with netCDF4";
  const MapFixture fixture = make_fixture(2, 8, 3);
  for (const bool files_made : {false, true}) {
    SCOPED_TRACE(files_made ? "after the files are made" : "before the files are made");
    TempDir dir;
    const auto started = start_pipe_run(dir, 4);
    testing::RunningCommand& run = *started;
    if (files_made) {
      run.send_input(fixture.header() + fixture.block(0));
      ASSERT_TRUE(run.wait_for_output("  D :", 1));
      // The block's steps are handed over and the run waits for the next;
      // the files are made well within this.
      ASSERT_TRUE(run.wait_until_blocked_in({SYS_read}));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } else {
      // The header makes the run start its writing processes; the files are
      // asked for with the first block's values.
      run.send_input(fixture.header());
      for (int i = 0; i < 5000 && testing::descendants_of(run.pid()).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(run.wait_until_blocked_in({SYS_read}));
    }
    const std::vector<pid_t> writers = testing::descendants_of(run.pid());
    ASSERT_FALSE(writers.empty());
    ::kill(writers.front(), SIGKILL);
    while (!process_ended(writers.front())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.send_input(files_made ? fixture.block(1) + fixture.block(2)
                              : fixture.block(0) + fixture.block(1) + fixture.block(2));
    run.close_input();
    const RunResult result = run.finish();
    const int status = files_made ? 38 : 30;
    EXPECT_EQ(result.status, status) << result.err;
    const std::string diagnostic =
        files_made ? "severe (38): error during write, unit " : "severe (30): open failure, unit ";
    EXPECT_NE(result.err.find("plysect: the process writing the file ended unexpectedly\n"
                              "plysect: " +
                              diagnostic),
              std::string::npos)
        << result.err;
    std::vector<std::string> paths;
    for (std::int32_t layer = 1; layer <= 4; ++layer) {
      paths.push_back(dir.file(nc_name("stdin", layer)));
    }
    auto read = read_back(dir, paths);
    std::size_t gone = 0;
    for (std::int32_t layer = 1; layer <= 4; ++layer) {
      SCOPED_TRACE(layer);
      const ReadBack& file = read[paths[static_cast<std::size_t>(layer - 1)]];
      if (!file.exists) {
        ++gone;
        continue;
      }
      ASSERT_TRUE(file.readable);
      if (!files_made) {
        EXPECT_EQ(file.steps, 0);
      }
      expect_layer_file(file, fixture.bytes(), 4, layer, static_cast<std::size_t>(file.steps),
                        {"Substance_1", "Substance_2"});
    }
    // The dead process's files, and only before they were made.
    if (files_made) {
      EXPECT_EQ(gone, 0u);
    } else {
      EXPECT_GE(gone, 1u);
      EXPECT_LT(gone, 4u + (writers.size() == 1 ? 1u : 0u));
    }
  }
}

// A run waits for its writing processes before it ends, when it ends
// normally and when an event ends it: none is left behind (not even for the
// system's first process to reap).
TEST_F(NetcdfRun, NoWritingProcessOutlivesTheRun) {
  const MapFixture fixture = make_fixture(2, 8, 3);
  for (const int signal : {0, SIGTERM}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    const auto started = start_pipe_run_at_first_step(dir, 4, fixture);
    ASSERT_TRUE(started);
    testing::RunningCommand& run = *started;
    const std::vector<pid_t> writers = testing::descendants_of(run.pid());
    ASSERT_FALSE(writers.empty());
    if (signal != 0) {
      run.send_signal(signal);
    } else {
      run.send_input(fixture.block(1) + fixture.block(2));
      run.close_input();
    }
    const RunResult result = run.finish();
    EXPECT_EQ(result.status, signal == 0 ? 0 : 143) << result.err;
    for (const pid_t writer : writers) {
      EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(writer))) << writer;
    }
  }
}

// A run of one layer map of small steps has too little to overlap the
// library with: the run writes the file itself, from a pipe and from a file
// whose layer a writing process would read from the input itself, and the
// file is the same.
TEST_F(NetcdfRun, ARunOfOneLayerMapWritesItItself) {
  if (netcdf_python().empty()) GTEST_SKIP() << "no python3 with netCDF4";
  {
    SCOPED_TRACE("pipe");
    TempDir dir;
    const MapFixture fixture = make_fixture(2, 8, 3);
    const auto started = start_pipe_run_at_first_step(dir, 1, fixture);
    ASSERT_TRUE(started);
    testing::RunningCommand& run = *started;
    EXPECT_TRUE(testing::descendants_of(run.pid()).empty());
    run.send_input(fixture.block(1) + fixture.block(2));
    run.close_input();
    const RunResult result = run.finish();
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string path = dir.file("stdin-lay-1.nc");
    auto read = read_back(dir, {path});
    expect_layer_file(read[path], fixture.bytes(), 1, 1, 3, {"Substance_1", "Substance_2"});
  }
  {
    SCOPED_TRACE("file");
    TempDir dir;
    // 2 layers of 4099 segments, 5 substances: 82 KB a layer's block.
    ASSERT_TRUE(make_run_map(dir, 2, 4099, 5, 3));
    const std::string input = read_file(dir.file("run.map"));
    testing::RunningCommand::Options options;
    options.cwd = dir.path();
    testing::RunningCommand run({testing::plysect_binary(), "--layers=2", "--lay=2",
                                 "--format=netcdf", "--quiet", "run.map"},
                                options);
    std::size_t helpers = 0;
    while (!process_ended(run.pid())) {
      helpers = std::max(helpers, testing::descendants_of(run.pid()).size());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const RunResult result = run.finish();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(helpers, 0u);
    const std::string path = dir.file("run-lay-2.nc");
    auto read = read_back(dir, {path});
    expect_layer_file(read[path], input, 2, 2, 3, {"Salinity", "Temperature", "OXY", "NH4", "NO3"});
  }
}

// A writing process holds the lock of its files until it has closed them:
// when the run is killed outright, no other run takes a file that is still
// being closed. Here the writing processes stand still (SIGSTOP) while the
// run is killed; the files stay locked until they go on, close their files
// with whole steps and end.
TEST_F(NetcdfRun, WritingProcessesHoldTheLocksUntilTheirFilesAreClosed) {
  if (netcdf_python().empty()) GTEST_SKIP() << "no python3 with netCDF4";
  TempDir dir;
  const MapFixture fixture = make_fixture(2, 8, 2);
  const auto started = start_pipe_run_at_first_step(dir, 2, fixture);
  ASSERT_TRUE(started);
  testing::RunningCommand& run = *started;
  const std::vector<pid_t> writers = testing::descendants_of(run.pid());
  ASSERT_FALSE(writers.empty());
  for (const pid_t writer : writers) ::kill(writer, SIGSTOP);
  run.send_signal(SIGKILL);
  run.finish();
  const std::vector<std::string> paths{dir.file("stdin-lay-1.nc"), dir.file("stdin-lay-2.nc")};
  for (const std::string& path : paths) EXPECT_FALSE(lockable(path)) << path;
  for (const pid_t writer : writers) ::kill(writer, SIGCONT);
  for (const pid_t writer : writers) {
    for (int i = 0; i < 5000 && !process_ended(writer); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(process_ended(writer));
  }
  auto read = read_back(dir, paths);
  for (std::int32_t layer = 1; layer <= 2; ++layer) {
    SCOPED_TRACE(layer);
    const std::string& path = paths[static_cast<std::size_t>(layer - 1)];
    EXPECT_TRUE(lockable(path));
    const ReadBack& file = read[path];
    ASSERT_TRUE(file.readable);
    EXPECT_LE(file.steps, 1);
    expect_layer_file(file, fixture.bytes(), 2, layer, static_cast<std::size_t>(file.steps),
                      {"Substance_1", "Substance_2"});
  }
}

// A system that gives the run no process of its own (here the process limit
// of an unprivileged user): the run writes every file itself, the same.
TEST_F(NetcdfRun, WithoutProcessesOfItsOwnTheRunWritesTheSameFiles) {
  if (netcdf_python().empty()) GTEST_SKIP() << "no python3 with netCDF4";
  if (::geteuid() != 0 || !testing::on_path("setpriv") || !testing::on_path("prlimit")) {
    GTEST_SKIP() << "needs root, setpriv and prlimit";
  }
  TempDir dir;
  const MapFixture fixture = make_fixture(6, 21, 4);
  write_file(dir.file("run.map"), fixture.bytes());
  ::chmod(dir.path().c_str(), 0777);
  ::chmod(dir.file("run.map").c_str(), 0644);
  std::filesystem::create_directory(dir.file("alone"));
  ::chmod(dir.file("alone").c_str(), 0777);
  const std::string tool = testing::plysect_copy_with_module(dir);
  // The main thread and the event thread, no more tasks for the user.
  testing::RunningCommand::Options options;
  options.cwd = dir.path();
  testing::RunningCommand alone(
      {"prlimit", "--nproc=2", "--", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
       "--inh-caps=-all", tool, "--layers=3", "--lay=all", "--format=netcdf", "--quiet",
       "--output-dir=alone", "run.map"},
      options);
  const testing::TreeMemory tree = testing::sample_tree_memory(alone);
  const RunResult result = alone.finish();
  ASSERT_EQ(result.status, 0) << result.err;
  // prlimit, setpriv and plysect are one process that execs; nothing more.
  EXPECT_EQ(tree.processes, 1u);
  std::vector<std::string> paths;
  for (std::int32_t layer = 1; layer <= 3; ++layer) {
    paths.push_back(dir.file(nc_name("alone/run", layer)));
  }
  auto read = read_back(dir, paths);
  std::vector<std::string> names;
  for (int s = 1; s <= 6; ++s) names.push_back("Substance_" + std::to_string(s));
  for (std::int32_t layer = 1; layer <= 3; ++layer) {
    SCOPED_TRACE(layer);
    expect_layer_file(read[paths[static_cast<std::size_t>(layer - 1)]], fixture.bytes(), 3, layer,
                      4, names);
  }
}

TEST_F(NetcdfRun, InterruptedRunsLeaveTheCompleteSteps) {
  if (netcdf_python().empty()) GTEST_SKIP() << "no python3 with netCDF4";
  TempDir dir;
  constexpr std::int32_t k_layers = 10;
  constexpr std::size_t k_blocks = 200;
  // 10 layers of 1000 segments, 5 substances: 200 KB a block, 40 MB.
  ASSERT_TRUE(make_run_map(dir, 10, 1000, 5, k_blocks));
  const std::string input = read_file(dir.file("run.map"));
  const std::vector<std::int32_t> layers{7, 1, 10};  // files in this order; written by layer
  std::vector<std::string> names;
  for (const char* name : {"Salinity", "Temperature", "OXY", "NH4", "NO3"}) names.push_back(name);
  std::vector<std::string> paths;
  for (const std::int32_t layer : layers) paths.push_back(dir.file(nc_name("run", layer)));

  const auto run_once = [&](int signal, std::chrono::microseconds delay) {
    for (const std::string& path : paths) std::filesystem::remove(path);
    testing::RunningCommand::Options options;
    options.cwd = dir.path();
    // Not quiet: the progress lines tell how far the run got.
    testing::RunningCommand run(
        {testing::plysect_binary(), "--layers=10", "--lay=7,1,10", "--format=netcdf", "run.map"},
        options);
    const auto start = std::chrono::steady_clock::now();
    if (signal != 0) {
      EXPECT_TRUE(run.wait_until_signal_blocked(signal)) << "no event handling";
      std::this_thread::sleep_for(delay);
      run.send_signal(signal);
    }
    RunResult result = run.finish(60);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::make_pair(result, seconds);
  };

  const auto [whole, whole_seconds] = run_once(0, {});
  ASSERT_EQ(whole.status, 0) << whole.err;
  auto read = read_back(dir, paths);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    expect_layer_file(read[paths[i]], input, k_layers, layers[i], k_blocks, names);
  }

  unsigned seed = 19;
  if (const char* given = std::getenv("PLYSECT_INTERRUPT_SEED")) {
    seed = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  }
  SCOPED_TRACE("PLYSECT_INTERRUPT_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  // Start-up (loading the library, making the files) takes a good part of
  // a run: one point in four falls anywhere, the others in its second half.
  // A run that ends before its event shows that runs are faster than the
  // first one (a busy machine then): the later points come earlier.
  long latest_us = std::max(static_cast<long>(whole_seconds * 1e6), 2000L);
  std::uniform_int_distribution<int> pick(0, 3);
  int interrupted = 0;
  for (const auto& event : testing::k_events) {
    for (int r = 0; r < 5; ++r) {
      const long delay_us =
          pick(random) == 0 ? std::uniform_int_distribution<long>(0, latest_us)(random)
                            : std::uniform_int_distribution<long>(latest_us / 2, latest_us)(random);
      SCOPED_TRACE(std::string(event.word) + " after " + std::to_string(delay_us) + " us");
      const auto [result, seconds] = run_once(event.signal, std::chrono::microseconds(delay_us));
      if (result.status == 0) {
        EXPECT_TRUE(result.err.empty() || result.err == testing::event_line(event.word))
            << result.err;
      } else {
        ++interrupted;
        EXPECT_EQ(result.status, event.status);
        EXPECT_EQ(result.err, testing::event_line(event.word));
      }
      read = read_back(dir, paths);
      // The files in the order of their layers, as they are written.
      std::vector<std::int64_t> steps_by_layer;
      std::string states;
      for (const std::size_t i : {1u, 0u, 2u}) {
        const ReadBack& file = read[paths[i]];
        states += " " + std::to_string(layers[i]) + ":";
        if (!file.exists) {
          states += "none";
          steps_by_layer.push_back(-1);
          continue;
        }
        if (!file.readable) {
          // Made, but the run ended before the library wrote to it.
          states += "empty";
          EXPECT_EQ(std::filesystem::file_size(paths[i]), 0u) << "unreadable";
          steps_by_layer.push_back(-1);
          continue;
        }
        states += std::to_string(file.steps);
        steps_by_layer.push_back(file.steps);
        expect_layer_file(file, input, k_layers, layers[i], static_cast<std::size_t>(file.steps),
                          names);
      }
      std::printf("  %-13s after %7ld us: status %3d, %3zu progress lines, steps%s\n", event.word,
                  delay_us, result.status, count_of(result.out, "  D :"), states.c_str());
      if (result.status == 0) {
        for (const std::int64_t steps : steps_by_layer) {
          EXPECT_EQ(steps, static_cast<std::int64_t>(k_blocks)) << states;
        }
        latest_us = std::max(std::min(latest_us, delay_us * 2 / 3), 2000L);
        continue;
      }
      // The files are all made before the first step, and each step goes
      // into them in the order of their layers: a run that has not made
      // them all has written no step, and the files of earlier layers are
      // at most one step ahead.
      // A block's progress line comes once every layer of the block is in
      // its file (from a regular file, each layer's step goes out as soon
      // as the layer's values are in): after P lines every file holds P
      // steps, or P + 1 where the next block has begun, and no file is
      // missing.
      const auto progress = static_cast<std::int64_t>(count_of(result.out, "  D :"));
      if (std::find(steps_by_layer.begin(), steps_by_layer.end(), -1) != steps_by_layer.end()) {
        EXPECT_EQ(progress, 0) << states;
        for (const std::int64_t steps : steps_by_layer) EXPECT_LE(steps, 0) << states;
        continue;
      }
      for (std::size_t i = 0; i < steps_by_layer.size(); ++i) {
        EXPECT_GE(steps_by_layer[i], progress) << states << ", " << progress << " lines";
        EXPECT_LE(steps_by_layer[i], progress + 1) << states << ", " << progress << " lines";
        if (i > 0) {
          EXPECT_LE(steps_by_layer[i], steps_by_layer[i - 1]) << states;
        }
      }
    }
  }
  EXPECT_GE(interrupted, 10) << "events that never end a run would pass as runs that ended first";
}

// Kills `run` and every process it started at once, as the OOM killer or a
// stopped cgroup does: its process group when it leads one (setsid), else
// the run and its descendants.
void kill_whole_run(testing::RunningCommand& run) {
  if (::getpgid(run.pid()) == run.pid()) {
    ::kill(-run.pid(), SIGKILL);
    return;
  }
  const std::vector<pid_t> children = testing::descendants_of(run.pid());
  run.send_signal(SIGKILL);
  for (const pid_t child : children) ::kill(child, SIGKILL);
}

// The hidden names that layer maps are made under, left in `folder`.
std::vector<std::string> making_names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".plysect")) names.push_back(name);
  }
  return names;
}

// Runs killed outright (the whole process group, SIGKILL) at seeded random
// early points, while their layer maps are made: every layer map that
// exists under its name opens, its definitions whole (a file is made under
// a hidden name and takes its own once it is). What a kill leaves under
// the hidden names goes with the next run of the same names, which makes
// every file whole.
TEST_F(NetcdfRun, ARunKilledWhileItMakesItsFilesLeavesOnlyFilesThatOpen) {
  if (netcdf_python().empty()) GTEST_SKIP() << "no python3 with netCDF4";
  TempDir dir;
  // 24 layers of 300 segments, 3 substances, 4 blocks.
  ASSERT_TRUE(make_run_map(dir, 24, 300, 3, 4));
  std::mt19937 random(29);
  // From before the module is loaded to after the last file is made, on a
  // loaded machine too.
  std::uniform_int_distribution<int> delay_ms(5, 400);
  std::size_t files_seen = 0;
  std::size_t making_left = 0;
  std::size_t values_unread = 0;
  for (int round = 0; round < 20; ++round) {
    const int delay = delay_ms(random);
    SCOPED_TRACE("killed after " + std::to_string(delay) + " ms");
    const std::string out = dir.file("out" + std::to_string(round));
    std::filesystem::create_directory(out);
    testing::RunningCommand::Options options;
    options.cwd = dir.path();
    testing::RunningCommand run({"setsid", testing::plysect_binary(), "--layers=24", "--lay=all",
                                 "--format=netcdf", "--quiet", "--output-dir=" + out, "run.map"},
                                options);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    kill_whole_run(run);
    run.finish();
    std::vector<std::string> paths;
    for (std::int32_t layer = 1; layer <= 24; ++layer) {
      const std::string path = out + "/" + nc_name("run", layer);
      if (file_exists(path)) paths.push_back(path);
    }
    files_seen += paths.size();
    making_left += making_names_in(out).size();
    // A file opens; the values of a step that the kill cut short may not
    // read (the library keeps no journal), which is counted and shown.
    for (const auto& [path, file] : read_back(dir, paths, true)) {
      EXPECT_TRUE(file.readable) << path << " does not open";
      values_unread += file.unreadable_variables.size();
    }
    // The next run of the same names, asked to replace what is there.
    const RunResult again = run_plysect({"--layers=24", "--lay=all", "--format=netcdf", "--quiet",
                                         "--overwrite", "--output-dir=" + out, "run.map"},
                                        "", dir.path());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(making_names_in(out), std::vector<std::string>{});
    std::filesystem::remove_all(out);
  }
  // The kills fell before, while and after the files were made.
  std::printf("  %zu layer maps, %zu hidden names left by 20 kills; %zu variables unread\n",
              files_seen, making_left, values_unread);
  EXPECT_GT(files_seen, 0u);
}

// A file made under its hidden name takes its own only once it is whole: a
// run stopped (SIGSTOP) right after the library created the hidden file has
// nothing under the layer map's name, and another run of that name is
// refused as long as it holds the hidden file's lock.
TEST_F(NetcdfRun, ALayerMapTakesItsNameOnlyOnceItIsWhole) {
  if (!testing::on_path("strace")) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  write_file(dir.file("run.map"), make_fixture(1, 4, 2).bytes());
  const std::string making = dir.file(".run-lay-1.nc.plysect");
  // A hidden name that a run killed outright left behind goes first.
  write_file(making, "left by a killed run");
  testing::RunningCommand::Options options;
  options.cwd = dir.path();
  // The library's first write to the hidden file is held up by 4 s.
  testing::RunningCommand run(
      {"strace", "-f", "-o", "/dev/null", "-P", making, "-e",
       "inject=pwrite64:delay_enter=4000000:when=1", "--", testing::plysect_binary(), "--layers=1",
       "--lay=1", "--format=netcdf", "--quiet", "run.map"},
      options);
  // The hidden file made again, empty until the library's first write.
  for (int i = 0; i < 10000 && !(file_exists(making) && read_file(making).empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(file_exists(dir.file("run-lay-1.nc")));
  const RunResult other =
      run_plysect({"--layers=1", "--lay=1", "--format=netcdf", "--quiet", "--overwrite", "run.map"},
                  "", dir.path());
  EXPECT_EQ(other.status, 30) << other.err;
  EXPECT_TRUE(other.err.starts_with("plysect: run-lay-1.nc is in use by another run\n"))
      << other.err;
  const RunResult first = run.finish();
  if (first.err.find("ptrace") != std::string::npos) GTEST_SKIP() << first.err;
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_FALSE(file_exists(making));
  if (netcdf_python().empty()) return;
  const ReadBack file = read_back(dir, {dir.file("run-lay-1.nc")})[dir.file("run-lay-1.nc")];
  expect_layer_file(file, make_fixture(1, 4, 2).bytes(), 1, 1, 2, {"Substance_1", "Substance_2"});
}

// The writing processes hand their files to the system about once a second:
// a piped run fed three blocks, then 1.5 s later a fourth, then killed with
// every process it started (as the OOM killer or a stopped cgroup does, so
// that no writing process closes its files) keeps the steps of that sync.
TEST_F(NetcdfRun, ARunKilledWithItsWritingProcessesKeepsItsSyncedSteps) {
  if (netcdf_python().empty()) GTEST_SKIP() << "no python3 with netCDF4";
  TempDir dir;
  const MapFixture fixture = make_fixture(2, 6, 4);
  const auto started = start_pipe_run_at_first_step(dir, 2, fixture);
  ASSERT_TRUE(started);
  testing::RunningCommand& run = *started;
  run.send_input(fixture.block(1) + fixture.block(2));
  ASSERT_TRUE(run.wait_for_output("  D :", 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  run.send_input(fixture.block(3));
  ASSERT_TRUE(run.wait_for_output("  D :", 4));
  // The fourth step and its sync follow the progress line.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill_whole_run(run);
  run.finish();
  std::vector<std::string> paths{dir.file("stdin-lay-1.nc"), dir.file("stdin-lay-2.nc")};
  auto read = read_back(dir, paths);
  for (const std::int32_t layer : {1, 2}) {
    SCOPED_TRACE(layer);
    const ReadBack& file = read[paths[static_cast<std::size_t>(layer - 1)]];
    ASSERT_TRUE(file.readable);
    EXPECT_GE(file.steps, 3);
    expect_layer_file(file, fixture.bytes(), 2, layer, static_cast<std::size_t>(file.steps),
                      {"Substance_1", "Substance_2"});
  }
}

// A file's lock is let go only after the library has closed the file: a
// writing process closes the library's descriptor of a layer map before the
// descriptor that holds its lock, so that another run (with --overwrite)
// cannot take a file that is still being finished, even once the run that
// holds it is gone. Seen in the system calls of the run (strace -f -y).
TEST_F(NetcdfRun, ALayerMapsLockGoesOnlyAfterTheLibrarysClose) {
  if (!testing::on_path("strace")) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  write_file(dir.file("run.map"), make_fixture(2, 6, 3).bytes());
  // One log per process (-ff): no call is cut in two by another's.
  const RunResult run =
      run_command({"strace", "-ff", "-y", "-o", dir.file("log"), "-e", "trace=openat,close", "--",
                   testing::plysect_binary(), "--layers=2", "--lay=all", "--format=netcdf",
                   "--quiet", "run.map"},
                  "", dir.path());
  if (run.err.find("ptrace") != std::string::npos) GTEST_SKIP() << run.err;
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> logs;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("log.")) logs.push_back(entry.path());
  }
  for (const char* layer_map : {"run-lay-1.nc", "run-lay-2.nc"}) {
    SCOPED_TRACE(layer_map);
    bool created = false;
    bool library_closed = false;
    bool lock_closed = false;
    for (const std::string& path : logs) {
      // The process in which the library created the file (O_TRUNC), its
      // descriptor, and the descriptors it opened itself.
      std::istringstream log(read_file(path));
      std::string library_fd;
      std::map<std::string, bool> opened_here;
      for (std::string line; std::getline(log, line);) {
        if (line.find(layer_map) == std::string::npos) continue;
        if (line.starts_with("openat(") && line.find(" = ") != std::string::npos) {
          const std::string fd = line.substr(line.rfind(" = ") + 3);
          const std::string number = fd.substr(0, fd.find('<'));
          if (library_fd.empty() && line.find("O_TRUNC") != std::string::npos) {
            library_fd = number;
            created = true;
          }
          opened_here[number] = true;
        } else if (!library_fd.empty() && line.starts_with("close(")) {
          const std::string number = line.substr(6, line.find('<') - 6);
          if (opened_here[number]) {
            opened_here[number] = false;
            if (number == library_fd) library_closed = true;
          } else {
            // A descriptor that the process was handed: the lock's.
            EXPECT_TRUE(library_closed) << "the lock went before the library's close: " << line;
            lock_closed = true;
          }
        }
      }
    }
    EXPECT_TRUE(created) << "no creation by the library seen";
    EXPECT_TRUE(library_closed);
    EXPECT_TRUE(lock_closed);
  }
}

// Several layer maps that cannot be made (a file size limit that the
// library's first writes pass): the run names the first of them in the
// order of the layers, and leaves none behind.
TEST_F(NetcdfRun, OfSeveralFilesThatCannotBeMadeTheFirstIsNamed) {
  if (!testing::on_path("prlimit")) GTEST_SKIP() << "prlimit is not installed";
  TempDir dir;
  write_file(dir.file("run.map"), make_fixture(3, 6, 2).bytes());
  const RunResult run = run_command(
      {"sh", "-c",
       "trap '' XFSZ; exec prlimit --fsize=2048 \"$0\" --layers=3 --lay=1-3 --format=netcdf "
       "--quiet run.map",
       testing::plysect_binary()},
      "", dir.path());
  EXPECT_EQ(run.status, 38) << run.err;
  testing::expect_diagnostic(run.err,
                             "plysect: NetCDF: HDF error (File too large)\n"
                             "plysect: severe (38): error during write, unit 11, file " +
                                 dir.file("run-lay-1.nc") + "\n");
  for (std::int32_t layer = 1; layer <= 3; ++layer) {
    EXPECT_FALSE(file_exists(dir.file(nc_name("run", layer)))) << layer;
  }
  EXPECT_EQ(making_names_in(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace plysect
