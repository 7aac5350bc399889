// A map file that ends part-way through a time block, cut with options: every
// whole block is written, the run ends with status 0, and one warning line on
// standard error says how much of which block is left out. The classic call
// stays silent.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/map_fixture.h"
#include "tests/test_support.h"

namespace plysect {
namespace {

using testing::make_fixture;
using testing::MapFixture;
using testing::read_file;
using testing::run_command;
using testing::run_plysect;
using testing::TempDir;
using testing::write_file;

std::string warning(std::size_t bytes, std::size_t block) {
  std::string line = "plysect: warning: the input ends ";
  line.append(std::to_string(bytes)).append(" bytes into time block ");
  return line.append(std::to_string(block)).append("; that block is left out\n");
}

TEST(CutShortBlock, WarnedWithOptionsSilentWithout) {
  const MapFixture fixture = make_fixture(2, 6, 4);
  const std::string whole = fixture.bytes();
  const std::size_t block = fixture.block(3).size();
  struct Row {
    std::size_t cut;                 // bytes of block 4 that the file holds
    std::vector<std::string> extra;  // options beside --layers and --lay
  };
  const std::vector<Row> rows = {
      {1, {}}, {4, {}}, {block - 1, {}}, {5, {"--quiet"}}, {0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cut);
    TempDir dir;
    write_file(dir.file("run.map"), whole.substr(0, whole.size() - block + row.cut));
    std::vector<std::string> args{"--layers=3", "--lay=3,1"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    args.push_back("run.map");
    const auto run = run_plysect(args, "", dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, row.cut == 0 ? "" : warning(row.cut, 4));
    EXPECT_EQ(read_file(dir.file("run-lay-3.map")), fixture.layer_map(3, 3, 3));
    EXPECT_EQ(read_file(dir.file("run-lay-1.map")), fixture.layer_map(3, 1, 3));

    // The classic call on the same file: not a word.
    const auto classic = run_plysect({"run.map"}, "3\n1\n2\n", dir.path());
    EXPECT_EQ(classic.status, 0);
    EXPECT_EQ(classic.err, "");
  }
}

// Through a pipe the file size is unknown: the count comes from the bytes that
// arrived, however the writer split them.
TEST(CutShortBlock, CountedOnAPipe) {
  const MapFixture fixture = make_fixture(3, 4000, 3);
  const std::string whole = fixture.bytes();
  const std::size_t cut = 20001;  // more than one fetch into the fourth block
  TempDir dir;
  write_file(dir.file("run.map"), whole + fixture.block(0).substr(0, cut));
  const auto run =
      run_command({"sh", "-c", "cat run.map | \"$0\" --layers=2 --lay=2 --output-dir=. /dev/stdin",
                   testing::plysect_binary()},
                  "", dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, warning(cut, 4));
  EXPECT_EQ(read_file(dir.file("stdin-lay-2.map")), fixture.layer_map(2, 2, 3));
}

// A file that shrinks while it is cut (a model rewriting it, a copy cut
// short) makes the run incomplete: with options, in either format, it fails
// with 24 after a line with the sizes then and now and where the file now
// ends, and the layer maps hold whole blocks. Reads are slowed so that the
// file is cut after the first block is out and long before the sixth.
TEST(CutShortBlock, AnInputThatShrinksWhileItIsCutFails) {
  // 40000 segments in 2 layers: 80000 bytes a layer's block, which a NetCDF
  // writing process reads from the input itself.
  const MapFixture fixture = make_fixture(1, 40000, 10);
  const std::string whole = fixture.bytes();
  const std::size_t header = fixture.header().size();
  const std::size_t block = fixture.block(0).size();
  const std::size_t cut_to = header + 5 * block + 20;
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool netcdf = false;
  };
  const std::vector<Case> cases = {
      {"map files", {}},
      {"map files, resumed", {"--resume"}},
      {"netcdf", {"--format=netcdf"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.file("run.map"), whole);
    std::vector<std::string> argv = {"env",
                                     "LD_PRELOAD=" PLYSECT_SLOW_READ_SHIM,
                                     "PLYSECT_SLOW_READ=100",
                                     "ASAN_OPTIONS=verify_asan_link_order=0",
                                     testing::plysect_binary(),
                                     "--layers=2",
                                     "--lay=1,2"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back("run.map");
    testing::RunningCommand::Options options;
    options.cwd = dir.path();
    testing::RunningCommand run(argv, options);
    ASSERT_TRUE(run.wait_for_output("  D :")) << "no first block";
    ASSERT_EQ(::truncate(dir.file("run.map").c_str(), static_cast<off_t>(cut_to)), 0);
    const testing::RunResult ended = run.finish(60);
    EXPECT_EQ(ended.status, 24) << ended.err;
    const std::string note = "plysect: " + dir.file("run.map") +
                             " shrank while it was cut: " + std::to_string(whole.size()) +
                             " bytes at the start, " + std::to_string(cut_to) +
                             " now; the cut was at time block ";
    const std::string diagnostic = "plysect: severe (24): end-of-file during read, unit 10, file " +
                                   dir.file("run.map") + "\n";
    // A NetCDF run's main flow may be a block ahead of the process that reads.
    const bool at_six = ended.err.starts_with(note + "6\n" + diagnostic);
    const bool at_seven = ended.err.starts_with(note + "7\n" + diagnostic);
    EXPECT_TRUE(at_six || (c.netcdf && at_seven)) << ended.err;
    EXPECT_EQ(ended.err.find("warning"), std::string::npos) << ended.err;
    if (!c.netcdf) {
      EXPECT_EQ(read_file(dir.file("run-lay-1.map")), fixture.layer_map(2, 1, 5));
      EXPECT_EQ(read_file(dir.file("run-lay-2.map")), fixture.layer_map(2, 2, 5));
    }
  }
}

}  // namespace
}  // namespace plysect
