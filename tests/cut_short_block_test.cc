// A map file that ends part-way through a time block, cut with options: every
// whole block is written, the run ends with status 0, and one warning line on
// standard error says how much of which block is left out. The classic call
// stays silent.
#include <gtest/gtest.h>

#include <sys/stat.h>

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

}  // namespace
}  // namespace plysect
