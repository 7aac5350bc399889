// Choosing what to cut, through the real binary: --substances and --blocks
// (and --lay's list grammar) against the map fixture's oracle, from a file
// and from a pipe; every refusal with its message and status; the warning of
// blocks past the end; --info with a selection; and what a regular file's
// reads leave out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/map_fixture.h"
#include "tests/test_support.h"

namespace plysect {
namespace {

using testing::MapFixture;
using testing::read_file;
using testing::run_command;
using testing::run_plysect;
using testing::RunResult;
using testing::selected_layer_map_of;
using testing::TempDir;
using testing::write_file;

// 6 substances (names with blanks and dashes, two that differ only in case),
// 3 layers of 4 segments, 30 hourly blocks of 292 bytes.
MapFixture selection_fixture() {
  MapFixture fixture = testing::make_fixture(6, 12, 30);
  fixture.names = {"Salinity", "dissolved oxygen", "NH4-N", "OXY", "Chl a", "CHL A"};
  return fixture;
}

// Blocks first, first + step, ... up to last (1-based), as 0-based indices.
std::vector<std::size_t> every(std::size_t first, std::size_t last, std::size_t step = 1) {
  std::vector<std::size_t> blocks;
  for (std::size_t b = first; b <= last; b += step) blocks.push_back(b - 1);
  return blocks;
}

std::set<std::string> files_in(const std::string& path) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The binary with `args`, its input through a pipe from cat; a run in which
// cat does not end with 0 (cut off by a reader that stopped early) fails.
RunResult run_from_pipe(const std::vector<std::string>& args, const std::string& input,
                        const std::string& cwd) {
  std::string command = "set -o pipefail; cat " + shell_quoted(input) + " | " +
                        shell_quoted(testing::plysect_binary());
  for (const auto& arg : args) command += " " + shell_quoted(arg);
  return run_command({"bash", "-c", command + " --output-dir=. /dev/stdin"}, "", cwd);
}

// The console lines of `blocks` (0-based) of `fixture`, one per block.
std::string block_lines(const MapFixture& fixture, const std::vector<std::size_t>& blocks) {
  std::string lines;
  for (const std::size_t b : blocks) {
    char line[64];
    std::snprintf(line, sizeof line, "  D :%12d   H :%12d\r\n", fixture.itimes[b] / 86400,
                  fixture.itimes[b] % 86400 / 3600);
    lines += line;
  }
  return lines;
}

struct SelectionCase {
  const char* what;
  std::vector<std::string> options;
  std::vector<std::int32_t> substances;  // 0-based, in the order kept
  std::vector<std::size_t> blocks;       // 0-based, in file order
  std::string warning{};                 // standard error
};

TEST(OptionsSelection, LayerMapsAgreeWithTheOracleFromAFileAndAPipe) {
  const MapFixture fixture = selection_fixture();
  const std::string bytes = fixture.bytes();
  const std::vector<std::int32_t> all_substances{0, 1, 2, 3, 4, 5};
  const std::vector<SelectionCase> cases = {
      {"names in the order given, any case", {"--substances=oxy, SALINITY"}, {3, 0}, every(1, 30)},
      {"names with blanks and dashes, and a number",
       {"--substances= dissolved OXYGEN ,nh4-n,6"},
       {1, 2, 5},
       every(1, 30)},
      {"numbers and ranges", {"--substances=5-6,1"}, {4, 5, 0}, every(1, 30)},
      {"all of both", {"--substances=all", "--blocks=all"}, all_substances, every(1, 30)},
      {"one block", {"--blocks=5"}, all_substances, {4}},
      {"a range", {"--blocks=1-24"}, all_substances, every(1, 24)},
      {"a list, kept in file order", {"--blocks=20, 1,10"}, all_substances, {0, 9, 19}},
      {"a range with a step", {"--blocks=1-30/7", "--substances=4"}, {3}, every(1, 30, 7)},
      {"an open range with a step", {"--blocks=3-/10"}, all_substances, every(3, 30, 10)},
      {"an open range and a block", {"--blocks=1-/24,30"}, all_substances, {0, 24, 29}},
      {"a range past the end",
       {"--blocks=25-40", "--substances=2"},
       {1},
       every(25, 30),
       "plysect: warning: the input has 30 time blocks; it holds 6 of the 16 blocks asked for\n"},
      {"no block of the input: the header only",
       {"--blocks=40-"},
       all_substances,
       {},
       "plysect: warning: the input has 30 time blocks; it holds 0 of the blocks asked for\n"},
      {"blocks past the end only",
       {"--blocks=31,32", "--substances=3"},
       {2},
       {},
       "plysect: warning: the input has 30 time blocks; it holds 0 of the 2 blocks asked for\n"},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"--layers=3", "--lay=3, 1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    TempDir dir;
    write_file(dir.file("run.map"), bytes);
    std::vector<std::string> file_args = args;
    file_args.push_back("run.map");
    const RunResult from_file = run_plysect(file_args, "", dir.path());
    const RunResult from_pipe = run_from_pipe(args, "run.map", dir.path());
    for (const RunResult* run : {&from_file, &from_pipe}) {
      EXPECT_EQ(run->status, 0) << run->err;
      EXPECT_EQ(run->err, c.warning);
      // The input's substances are listed; then a line per kept block only.
      EXPECT_TRUE(
          run->out.ends_with("6: CHL A               \r\n" + block_lines(fixture, c.blocks)))
          << run->out;
    }
    for (const std::int32_t layer : {3, 1}) {
      const std::string expected = selected_layer_map_of(bytes, 3, layer, c.substances, c.blocks);
      const std::string suffix = "-lay-" + std::to_string(layer) + ".map";
      EXPECT_TRUE(read_file(dir.file("run" + suffix)) == expected) << "file, " << suffix;
      EXPECT_TRUE(read_file(dir.file("stdin" + suffix)) == expected) << "pipe, " << suffix;
    }
  }
}

// A last block cut short is news when the list keeps it, and then with the
// blocks missing too.
TEST(OptionsSelection, ABlockCutShortIsSaidWhenItIsKept) {
  const MapFixture fixture = selection_fixture();
  const std::string bytes = fixture.bytes();
  const std::string input = bytes.substr(0, bytes.size() - 10);  // 282 bytes of block 30
  struct Case {
    const char* blocks;
    std::vector<std::size_t> kept;
    std::string err;
  };
  const std::string cut_short =
      "plysect: warning: the input ends 282 bytes into time block 30; that block is left out\n";
  const std::vector<Case> cases = {
      {"1-3", every(1, 3), ""},
      {"28-", every(28, 29), cut_short},
      {"28-30", every(28, 29),
       cut_short + "plysect: warning: the input has 29 time blocks; it holds 2 of the 3 blocks "
                   "asked for\n"},
      // The last whole block kept and the one cut short not, then the other
      // way round: the warning follows the block cut short alone.
      {"1-29", every(1, 29), ""},
      {"30",
       {},
       cut_short + "plysect: warning: the input has 29 time blocks; it holds 0 of the 1 block "
                   "asked for\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    TempDir dir;
    write_file(dir.file("run.map"), input);
    const std::vector<std::string> args{"--layers=3", "--lay=2", "--quiet",
                                        std::string("--blocks=") + c.blocks};
    std::vector<std::string> file_args = args;
    file_args.push_back("run.map");
    const RunResult from_file = run_plysect(file_args, "", dir.path());
    const RunResult from_pipe = run_from_pipe(args, "run.map", dir.path());
    const std::string expected = selected_layer_map_of(input, 3, 2, {0, 1, 2, 3, 4, 5}, c.kept);
    for (const RunResult* run : {&from_file, &from_pipe}) {
      EXPECT_EQ(run->status, 0);
      EXPECT_EQ(run->err, c.err);
    }
    EXPECT_TRUE(read_file(dir.file("run-lay-2.map")) == expected);
    EXPECT_TRUE(read_file(dir.file("stdin-lay-2.map")) == expected);
  }
}

// ---------------------------------------------------------------------------
// Refusals.

TEST(OptionsSelection, MalformedListsAreUsageErrorsBeforeAnyFileIsOpened) {
  struct Case {
    std::string option;
    std::string what;  // after "plysect: "
  };
  const std::vector<Case> cases = {
      {"--substances=", "invalid substance list '': the list is empty"},
      {"--substances=1,,2", "invalid substance list '1,,2': an empty item"},
      {"--substances=0", "invalid substance list item '0': substances count from 1"},
      {"--substances=3-2", "invalid substance list item '3-2': a descending range"},
      {"--substances=1-3,2",
       "invalid substance list '1-3,2': substance 2 is named twice ('1-3' "
       "and '2')"},
      {"--substances=all,1", "invalid substance list 'all,1': 'all' stands alone"},
      {"--substances=a substance name too long",
       "invalid substance list item 'a substance name too long': a substance name has at most 20 "
       "characters"},
      {"--blocks=0", "invalid block list item '0': blocks count from 1"},
      {"--blocks=10-5", "invalid block list item '10-5': a descending range"},
      {"--blocks=1-8760/0", "invalid block list item '1-8760/0': a step of 0"},
      {"--blocks=5/2", "invalid block list item '5/2': a step needs a range"},
      {"--blocks=x", "invalid block list item 'x': no block number or range"},
      {"--blocks=1-10,5", "invalid block list '1-10,5': block 5 is named twice ('1-10' and '5')"},
      {"--blocks=1-100/3,50-60/4",
       "invalid block list '1-100/3,50-60/4': block 58 is named twice ('1-100/3' and '50-60/4')"},
      {"--blocks=", "invalid block list '': the list is empty"},
      {"--lay=1,,2", "invalid layer list '1,,2': an empty item"},
      {"--lay=2-", "invalid layer list item '2-': no layer number or range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    // A map file that does not exist: the list is refused before any open.
    TempDir dir;
    const RunResult run = run_plysect({"--layers=3", c.option, "missing.map"}, "", dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "plysect: " + c.what + "\nTry 'plysect --help'.\n");
    EXPECT_TRUE(files_in(dir.path()).empty());
  }
}

TEST(OptionsSelection, SubstancesTheHeaderLacksAreRefusedBeforeAnyLayerMap) {
  struct Case {
    std::string substances;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"oxygen", "plysect: no substance is named 'oxygen'\n"},
      {"chl a", "plysect: the name 'chl a' fits substances 5 and 6; give its number instead\n"},
      {"6-7", "plysect: substance '6-7': the map file has only 6 substances\n"},
      {"oxy,4", "plysect: substance 4 (OXY) is asked for twice ('oxy' and '4')\n"},
      {"Salinity,nh4-n,SALINITY",
       "plysect: substance 1 (Salinity) is asked for twice ('Salinity' and 'SALINITY')\n"},
  };
  const std::string bytes = selection_fixture().bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.substances);
    TempDir dir;
    write_file(dir.file("run.map"), bytes);
    for (const bool info : {false, true}) {
      std::vector<std::string> args{"--layers=3", "--lay=1,2", "--substances=" + c.substances,
                                    "run.map"};
      if (info) args.insert(args.begin(), "--info");
      const RunResult run = run_plysect(args, "", dir.path());
      EXPECT_EQ(run.status, 1) << (info ? "--info" : "cut");
      EXPECT_EQ(run.err, c.line);
      EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"run.map"});
      if (info) {
        EXPECT_EQ(run.out, "");
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The layer maps are map files; --info tells what a cut would write.

TEST(OptionsSelection, ALayerMapOfASelectionIsAMapFileThatTheToolReads) {
  const MapFixture fixture = selection_fixture();
  TempDir dir;
  write_file(dir.file("run.map"), fixture.bytes());
  ASSERT_EQ(run_plysect({"--layers=3", "--lay=2", "--substances=oxy,1", "--blocks=1-30/7",
                         "--quiet", "run.map"},
                        "", dir.path())
                .status,
            0);
  const std::string first = read_file(dir.file("run-lay-2.map"));

  const RunResult info = run_plysect({"--info", "run-lay-2.map"}, "", dir.path());
  EXPECT_EQ(info.status, 0) << info.err;
  for (const char* line :
       {"\nnotot:                  2\n", "\nnoseg:                  4\n",
        "\nsubstance 1:            OXY\n", "\nsubstance 2:            Salinity\n",
        "\ntime blocks:            5\n", "\ntime step:              25200 s\n",
        "\nends on block boundary: yes\n"}) {
    EXPECT_NE(info.out.find(line), std::string::npos) << line << info.out;
  }

  // A cut of the cut: its oracle is the oracle's slicing of the first map.
  const RunResult again = run_plysect(
      {"--layers=2", "--lay=2", "--substances=salinity", "--blocks=2-", "--quiet", "run-lay-2.map"},
      "", dir.path());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(read_file(dir.file("run-lay-2-lay-2.map")) ==
              selected_layer_map_of(first, 2, 2, {1}, every(2, 5)));
}

TEST(OptionsSelection, InfoShowsWhatACutWouldWriteAndWritesNothing) {
  const MapFixture fixture = selection_fixture();
  TempDir dir;
  write_file(dir.file("run.map"), fixture.bytes());
  write_file(dir.file("run-lay-1.map"), "an older layer map");
  const std::vector<std::string> selection{"--layers=3", "--lay=3,1", "--substances=oxy, 1",
                                           "--blocks=1-30/7"};
  std::vector<std::string> args{"--info"};
  args.insert(args.end(), selection.begin(), selection.end());
  args.push_back("run.map");
  const RunResult info = run_plysect(args, "", dir.path());
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.err, "");
  // 208 bytes of header, 5 blocks of 4 + 4 segments x 2 values x 4 bytes.
  EXPECT_TRUE(
      info.out.ends_with("cut-short bytes:        0\n"
                         "kept substances:        2\n"
                         "kept substance 1:       4 OXY\n"
                         "kept substance 2:       1 Salinity\n"
                         "kept time blocks:       5\n"
                         "kept blocks:            1, 8, 15, 22, 29\n"
                         "layer map 1:            run-lay-3.map, 388 bytes, new\n"
                         "layer map 2:            run-lay-1.map, 388 bytes, exists already\n"))
      << info.out;
  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"run.map", "run-lay-1.map"}));
  EXPECT_EQ(read_file(dir.file("run-lay-1.map")), "an older layer map");

  // The cut writes what --info said.
  std::vector<std::string> cut = selection;
  cut.insert(cut.end(), {"--overwrite", "--quiet", "run.map"});
  ASSERT_EQ(run_plysect(cut, "", dir.path()).status, 0);
  EXPECT_EQ(std::filesystem::file_size(dir.file("run-lay-3.map")), 388u);
  EXPECT_EQ(std::filesystem::file_size(dir.file("run-lay-1.map")), 388u);

  // Every substance and a long list of blocks, into another folder; blocks
  // past the end get the cut's warning.
  std::filesystem::create_directory(dir.file("out"));
  const RunResult many = run_plysect(
      {"--info", "--layers=3", "--lay=2", "--blocks=1-40", "--output-dir=out", "run.map"}, "",
      dir.path());
  EXPECT_EQ(many.status, 0);
  EXPECT_EQ(many.err,
            "plysect: warning: the input has 30 time blocks; it holds 30 of the 40 blocks asked "
            "for\n");
  EXPECT_NE(many.out.find("\nkept substances:        6\n"), std::string::npos) << many.out;
  EXPECT_NE(many.out.find("\nkept substance 6:       6 CHL A\n"), std::string::npos);
  EXPECT_TRUE(
      many.out.ends_with("kept time blocks:       30\n"
                         "kept blocks:            1, 2, 3, 4, 5, ..., 29, 30\n"
                         "layer map 1:            out/run-lay-2.map, 3288 bytes, new\n"))
      << many.out;
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("out")));
}

// ---------------------------------------------------------------------------
// What is read.

// The bytes that the run's pread64 calls got from `input_name`, by strace.
std::size_t bytes_read_by_position(const std::vector<std::string>& args,
                                   const std::string& input_name, const TempDir& dir) {
  std::vector<std::string> argv{"strace",
                                "-f",
                                "-y",
                                "-e",
                                "trace=pread64",
                                "-o",
                                dir.file("trace"),
                                testing::plysect_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult run = run_command(argv, "", dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  std::istringstream trace(read_file(dir.file("trace")));
  std::size_t total = 0;
  for (std::string line; std::getline(trace, line);) {
    if (line.find(input_name + ">") == std::string::npos) continue;
    const std::size_t equals = line.rfind("= ");
    if (equals != std::string::npos) total += std::strtoull(line.c_str() + equals + 2, nullptr, 10);
  }
  return total;
}

TEST(OptionsSelection, BlocksNotKeptAreNotReadFromARegularFile) {
  if (!testing::on_path("strace")) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* what;
    MapFixture fixture;
    std::vector<std::string> options;
    std::vector<std::size_t> kept;
    std::int32_t nlay;
    std::size_t most;  // bytes
  };
  const std::vector<Case> cases = {
      // 1204-byte blocks, read through in windows: every 100th block leaves
      // gaps of 119 kB, which are not read.
      {"small blocks, every 100th",
       testing::make_fixture(1, 300, 480),
       {"--blocks=1-/100"},
       every(1, 480, 100),
       3,
       5 * 1204},
      // 1.6 MB blocks, read stretch by stretch: one layer of two, one
      // substance of two (gathered in memory), two blocks of six.
      {"large blocks, two of six",
       testing::make_fixture(2, 200000, 6),
       {"--blocks=2,5", "--substances=2"},
       {1, 4},
       2,
       2 * (4 + 800000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string bytes = c.fixture.bytes();
    write_file(dir.file("run.map"), bytes);
    std::vector<std::string> args{"--layers=" + std::to_string(c.nlay), "--lay=1", "--quiet"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("run.map");
    const std::size_t read = bytes_read_by_position(args, "run.map", dir);
    EXPECT_LE(read, c.most) << "of " << bytes.size();
    const std::vector<std::int32_t> substances =
        c.options.size() > 1 ? std::vector<std::int32_t>{1} : std::vector<std::int32_t>{0};
    EXPECT_TRUE(read_file(dir.file("run-lay-1.map")) ==
                selected_layer_map_of(bytes, c.nlay, 1, substances, c.kept));
  }
}

// From a pipe the blocks not kept are read and dropped, to the end: what
// feeds the pipe is never cut off.
TEST(OptionsSelection, APipeIsReadToItsEnd) {
  const MapFixture fixture = testing::make_fixture(1, 3000, 100);  // 1.2 MB
  const std::string bytes = fixture.bytes();
  TempDir dir;
  write_file(dir.file("run.map"), bytes);
  const RunResult run =
      run_from_pipe({"--layers=3", "--lay=2", "--blocks=1", "--quiet"}, "run.map", dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(read_file(dir.file("stdin-lay-2.map")) ==
              selected_layer_map_of(bytes, 3, 2, {0}, {0}));
}

}  // namespace
}  // namespace plysect
