// --resume through the real binary: layer maps left by a stopped cut (whole,
// cut short, empty, missing, in any mix) go on to exactly the maps of an
// uninterrupted cut, the selection's included; every refusal leaves every
// file as it was; a resumed run reads no kept block's values; a resumed map
// whose write fails keeps whole blocks; and runs killed at random points
// (SIGTERM, SIGKILL), resumed, end bit for bit equal to a run that was never
// stopped. The expected maps come from the fixture's
// oracle, which slices the input independently of the tool's code.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

using testing::file_exists;
using testing::layer_map_of;
using testing::read_file;
using testing::run_command;
using testing::run_plysect;
using testing::RunningCommand;
using testing::RunResult;
using testing::selected_layer_map_of;
using testing::TempDir;
using testing::write_file;

// 3 substances, 3 layers of 4 segments, 10 hourly blocks; layer maps of 228
// header bytes and 52-byte blocks.
constexpr std::int32_t k_nlay = 3;
constexpr std::size_t k_blocks = 10;
constexpr std::size_t k_header = 228;
constexpr std::size_t k_block = 52;
const std::vector<std::int32_t> k_all_substances = {0, 1, 2};

std::vector<std::string> cut_args(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--layers=3", "--lay=1,3"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("run.map");
  return args;
}

// How much of the uninterrupted cut's map a map holds before the resumed run:
// none (no file), or its first `bytes`.
struct MapStart {
  bool exists = false;
  std::size_t bytes = 0;
};
constexpr MapStart k_missing{};
constexpr MapStart k_empty{true, 0};
constexpr MapStart held(std::size_t blocks, std::size_t extra = 0) {
  return {true, k_header + blocks * k_block + extra};
}

class Resume : public ::testing::Test {
 protected:
  void SetUp() override {
    m_input = testing::make_fixture(3, 12, k_blocks).bytes();
    write_file(m_dir.file("run.map"), m_input);
  }
  std::string map_path(std::int32_t layer) const {
    return m_dir.file("run-lay-" + std::to_string(layer) + ".map");
  }
  // The map of `layer` that an uninterrupted cut of `blocks` (0-based) writes.
  std::string whole_map(std::int32_t layer, const std::vector<std::size_t>& blocks) const {
    return selected_layer_map_of(m_input, k_nlay, layer, k_all_substances, blocks);
  }
  void lay_down(std::int32_t layer, const MapStart& start, const std::string& whole) {
    if (start.exists) write_file(map_path(layer), whole.substr(0, start.bytes));
  }
  RunResult run(const std::vector<std::string>& extra) {
    return run_plysect(cut_args(extra), "", m_dir.path());
  }

  TempDir m_dir;
  std::string m_input;
};

std::vector<std::size_t> blocks_from(std::size_t first, std::size_t last, std::size_t step = 1) {
  std::vector<std::size_t> blocks;
  for (std::size_t b = first; b <= last; b += step) blocks.push_back(b - 1);
  return blocks;
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Resume, KeptMapsGoOnToTheUninterruptedCut) {
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    std::vector<std::size_t> blocks;  // those the cut writes, 0-based
    MapStart lay1, lay3;
  };
  const std::vector<std::size_t> all = blocks_from(1, k_blocks);
  const std::vector<std::size_t> even = blocks_from(2, k_blocks, 2);
  const Case cases[] = {
      {"neither map exists: a fresh cut", {}, all, k_missing, k_missing},
      {"one map part-way, the other missing", {}, all, held(3), k_missing},
      {"a header alone and a block cut short", {}, all, held(0), held(5, 17)},
      {"cut short within a block's time", {}, all, held(2, 3), held(9)},
      {"both whole: nothing to write", {}, all, held(10), held(10)},
      {"an empty map (killed before its header)", {}, all, k_empty, held(4, 51)},
      {"a selection of blocks", {"--blocks=2-10/2"}, even, held(2, 30), held(4)},
      {"a selection, one map whole", {"--blocks=2-10/2"}, even, held(5), k_missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(map_path(1).c_str());
    std::remove(map_path(3).c_str());
    const std::string whole1 = whole_map(1, c.blocks);
    const std::string whole3 = whole_map(3, c.blocks);
    lay_down(1, c.lay1, whole1);
    lay_down(3, c.lay3, whole3);

    std::vector<std::string> extra = c.extra;
    extra.push_back("--resume");
    const RunResult result = run(extra);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(read_file(map_path(1)) == whole1);
    EXPECT_TRUE(read_file(map_path(3)) == whole3);

    // One warning for each map cut short, naming where.
    std::string warnings;
    for (const auto& [layer, start] : {std::pair{1, c.lay1}, std::pair{3, c.lay3}}) {
      if (!start.exists || start.bytes <= k_header) continue;
      const std::size_t whole = (start.bytes - k_header) / k_block;
      const std::size_t into = (start.bytes - k_header) % k_block;
      if (into == 0) continue;
      warnings += "plysect: warning: run-lay-" + std::to_string(layer) + ".map ends " +
                  std::to_string(into) + " bytes into time block " + std::to_string(whole + 1) +
                  "; cut back to its " + std::to_string(whole) + " whole blocks\n";
    }
    EXPECT_EQ(result.err, warnings);

    // A line for each block that goes out to a map that lacks it.
    const auto held_blocks = [](const MapStart& start) -> std::size_t {
      return start.exists && start.bytes > k_header ? (start.bytes - k_header) / k_block : 0;
    };
    const std::size_t held_by_both = std::min(held_blocks(c.lay1), held_blocks(c.lay3));
    EXPECT_EQ(count_of(result.out, "  D :"), c.blocks.size() - held_by_both);
  }
}

// The refusals: status 1, their lines, and every file as it was (a map that
// did not exist still does not).
TEST_F(Resume, RefusesWhatItCannotKeep) {
  const std::string whole1 = whole_map(1, blocks_from(1, k_blocks));
  const std::string whole3 = whole_map(3, blocks_from(1, k_blocks));
  std::string retitled = whole1.substr(0, k_header + 3 * k_block);
  retitled[0] = 'X';
  std::string retimed = whole3.substr(0, k_header + 4 * k_block);
  retimed.replace(k_header + 2 * k_block, 4, testing::le32(99999));
  const std::string try_help = "Try 'plysect --help'.\n";

  struct Case {
    const char* what;
    std::vector<std::string> extra;
    std::optional<std::string> lay1, lay3;  // none: no such file
    std::string err;
    bool through_pipe = false;
  };
  const Case cases[] = {
      {"another title",
       {},
       retitled,
       std::nullopt,
       "plysect: cannot resume run-lay-1.map: its header differs from this run's\n"},
      {"the map of another layer",
       {},
       whole3.substr(0, k_header),
       std::nullopt,
       "plysect: cannot resume run-lay-1.map: its header differs from this run's\n"},
      {"another choice of substances",
       {"--substances=1,2"},
       whole1.substr(0, k_header + k_block),
       std::nullopt,
       "plysect: cannot resume run-lay-1.map: its header differs from this run's\n"},
      {"a block at another time",
       {},
       whole1.substr(0, k_header + k_block),
       retimed,
       "plysect: cannot resume run-lay-3.map: its time block 3 is at time 99999, this run's at "
       "7200\n"},
      {"more blocks than the cut writes",
       {"--blocks=1-3"},
       whole1.substr(0, k_header + 5 * k_block),
       whole3.substr(0, k_header + 4 * k_block + 9),
       "plysect: cannot resume run-lay-1.map: it holds 5 blocks, this run writes 3\n"
       "plysect: cannot resume run-lay-3.map: it holds 4 blocks, this run writes 3\n"},
      {"another selection of blocks",
       {"--blocks=2-10"},
       whole1.substr(0, k_header + 2 * k_block),
       std::nullopt,
       "plysect: cannot resume run-lay-1.map: its time block 1 is at time 0, this run's at "
       "3600\n"},
      {"shorter than its header",
       {},
       whole1.substr(0, 50),
       whole3,
       "plysect: cannot resume run-lay-1.map: it holds 50 bytes, less than its header of 228\n"},
      {"--format=netcdf",
       {"--format=netcdf"},
       whole1.substr(0, k_header),
       std::nullopt,
       "plysect: option '--resume' needs '--format=map': it resumes map files only, for now\n" +
           try_help},
      {"--overwrite",
       {"--overwrite"},
       whole1.substr(0, k_header),
       std::nullopt,
       "plysect: option '--resume' cannot be given with '--overwrite'\n" + try_help},
      {"a pipe as input",
       {},
       whole1.substr(0, k_header + k_block),
       std::nullopt,
       "plysect: option '--resume' needs a map file as input, not a pipe: a pipe cannot skip "
       "the blocks that the layer maps hold\n" +
           try_help,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(map_path(1).c_str());
    std::remove(map_path(3).c_str());
    if (c.lay1) write_file(map_path(1), *c.lay1);
    if (c.lay3) write_file(map_path(3), *c.lay3);

    std::vector<std::string> extra = c.extra;
    extra.push_back("--resume");
    RunResult result;
    if (c.through_pipe) {
      std::vector<std::string> args = cut_args(extra);
      // Into this folder: without --output-dir no maps may go beside /dev/stdin.
      args.back() = "--output-dir=.";
      args.push_back("/dev/stdin");
      std::string command = "cat run.map | '" + testing::plysect_binary() + "'";
      for (const std::string& arg : args) command += " " + arg;
      result = run_command({"sh", "-c", command}, "", m_dir.path());
    } else {
      result = run(extra);
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    ASSERT_EQ(file_exists(map_path(1)), c.lay1.has_value());
    ASSERT_EQ(file_exists(map_path(3)), c.lay3.has_value());
    if (c.lay1) {
      EXPECT_TRUE(read_file(map_path(1)) == *c.lay1);
    }
    if (c.lay3) {
      EXPECT_TRUE(read_file(map_path(3)) == *c.lay3);
    }
  }
}

// The bytes that the run of `args` in `cwd` reads from files, summed over
// its read calls as strace shows them.
std::uint64_t bytes_read_by(const std::vector<std::string>& args, const std::string& cwd,
                            const TempDir& dir) {
  const std::string log = dir.file("trace.log");
  std::vector<std::string> argv = {"strace",
                                   "-f",
                                   "-qq",
                                   "-o",
                                   log,
                                   "-e",
                                   "trace=read,pread64,readv,preadv,preadv2,copy_file_range",
                                   testing::plysect_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult result = run_command(argv, "", cwd);
  EXPECT_EQ(result.status, 0) << result.err;
  std::istringstream lines(read_file(log));
  std::uint64_t total = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.rfind(" = ");
    if (equals == std::string::npos) continue;
    const long long n = std::atoll(line.c_str() + equals + 3);
    if (n > 0) total += static_cast<std::uint64_t>(n);
  }
  return total;
}

// The blocks that the maps hold are stepped over: a resumed cut of the last
// half reads what a fresh cut of that half reads (both read the header and
// the time stamps; the kept values, 1.6 MB here, stay unread).
TEST(ResumeReads, NoKeptBlockValues) {
  if (!testing::on_path("strace")) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const std::string input = dir.file("big.map");
  ASSERT_EQ(run_command({PLYSECT_MAKE_MAP, input, "--layers", "4", "--segments-per-layer", "20000",
                         "--substances", "2", "--blocks", "20"},
                        "")
                .status,
            0);
  // A first run stopped after 10 blocks holds what --blocks=1-10 writes.
  const auto cut = [&](const std::string& out, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--quiet", "--layers=4", "--lay=2,4", "--output-dir=" + out};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(input);
    return args;
  };
  ASSERT_EQ(::mkdir(dir.file("resumed").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(dir.file("fresh").c_str(), 0777), 0);
  ASSERT_EQ(run_plysect(cut(dir.file("resumed"), {"--blocks=1-10"}), "").status, 0);

  const std::uint64_t resumed = bytes_read_by(cut(dir.file("resumed"), {"--resume"}), "", dir);
  const std::uint64_t fresh = bytes_read_by(cut(dir.file("fresh"), {"--blocks=11-20"}), "", dir);
  const std::uint64_t one_layer_block = 2 * 20000 * 4;
  EXPECT_LT(resumed, fresh + one_layer_block / 4) << "resumed " << resumed << ", fresh " << fresh;
  const std::string bytes = read_file(input);
  for (const std::int32_t layer : {2, 4}) {
    const std::string name = "/big-lay-" + std::to_string(layer) + ".map";
    EXPECT_TRUE(read_file(dir.file("resumed") + name) == layer_map_of(bytes, 4, layer, 20));
  }
}

// A resumed map whose write fails (a full disk, injected) ends with error
// 38 and whole blocks only, the blocks kept and those added; resumed again,
// the maps are those of an uninterrupted cut.
TEST(ResumeEnding, AFailedWriteLeavesWholeBlocksToGoOnFrom) {
  if (!testing::on_path("strace")) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  ASSERT_EQ(run_command({PLYSECT_MAKE_MAP, "run.map", "--layers", "4", "--segments-per-layer",
                         "20000", "--substances", "2", "--blocks", "20"},
                        "", dir.path())
                .status,
            0);
  const std::vector<std::string> args = {"--quiet", "--layers=4", "--lay=1,3", "--resume",
                                         "run.map"};
  ASSERT_EQ(
      run_plysect({"--quiet", "--layers=4", "--lay=1,3", "--blocks=1-5", "run.map"}, "", dir.path())
          .status,
      0);
  std::vector<std::string> argv = {"strace",
                                   "-f",
                                   "-qq",
                                   "-o",
                                   "/dev/null",
                                   "-P",
                                   dir.file("run-lay-3.map"),
                                   "-e",
                                   "inject=copy_file_range,writev:error=ENOSPC:when=4",
                                   testing::plysect_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult failed = run_command(argv, "", dir.path());
  if (failed.err.find("ptrace") != std::string::npos) GTEST_SKIP() << failed.err;
  EXPECT_EQ(failed.status, 38) << failed.err;
  EXPECT_NE(failed.err.find("plysect: severe (38): error during write, unit 12"), std::string::npos)
      << failed.err;
  const std::size_t header = 168 + 2 * 20;
  const std::size_t block = 4 + 2 * 4 * 20000;
  for (const char* name : {"run-lay-1.map", "run-lay-3.map"}) {
    const std::size_t size = read_file(dir.file(name)).size();
    EXPECT_EQ((size - header) % block, 0u) << name << ": " << size;
    EXPECT_GE(size, header + 5 * block) << name;
  }

  const RunResult resumed = run_plysect(args, "", dir.path());
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.err, "");
  const std::string bytes = read_file(dir.file("run.map"));
  for (const std::int32_t layer : {1, 3}) {
    EXPECT_TRUE(read_file(dir.file("run-lay-" + std::to_string(layer) + ".map")) ==
                layer_map_of(bytes, 4, layer, 20))
        << layer;
  }
}

// Runs killed at random points (a fixed seed), each resumed until one ends by
// itself, and then the maps of an uninterrupted run, bit for bit. A run ended
// by SIGTERM leaves whole blocks only; one killed by SIGKILL may leave a block
// cut short, which the next run cuts back.
void kill_and_resume(int rounds, int layers, int segments, int blocks) {
  TempDir dir;
  const std::string input = dir.file("run.map");
  ASSERT_EQ(run_command({PLYSECT_MAKE_MAP, input, "--layers", std::to_string(layers),
                         "--segments-per-layer", std::to_string(segments), "--substances", "2",
                         "--blocks", std::to_string(blocks)},
                        "")
                .status,
            0);
  const std::string bytes = read_file(input);
  const std::vector<std::int32_t> asked = {layers, 1, layers / 2};
  const std::string lay = std::to_string(layers) + ",1," + std::to_string(layers / 2);
  const std::vector<std::string> argv = {testing::plysect_binary(),
                                         "--quiet",
                                         "--layers=" + std::to_string(layers),
                                         "--lay=" + lay,
                                         "--resume",
                                         "run.map"};
  const std::size_t header = 168 + 2 * 20;
  const std::size_t block = 4 + 2 * 4 * static_cast<std::size_t>(segments);

  // How long an uninterrupted run takes: the kill points spread over it.
  auto start = std::chrono::steady_clock::now();
  {
    TempDir timing;
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    args.back() = input;
    args.insert(args.begin(), "--output-dir=" + timing.path());
    ASSERT_EQ(run_plysect(args, "").status, 0);
  }
  const auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);

  std::mt19937 random(20261213);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const std::int32_t layer : asked) {
      std::remove(dir.file("run-lay-" + std::to_string(layer) + ".map").c_str());
    }
    const auto size_of = [&](std::int32_t layer) -> std::optional<std::size_t> {
      const std::string map = dir.file("run-lay-" + std::to_string(layer) + ".map");
      if (!file_exists(map)) return std::nullopt;
      return read_file(map).size();
    };
    int kills = 0;
    for (;; ++kills) {
      std::vector<std::optional<std::size_t>> before;
      for (const std::int32_t layer : asked) before.push_back(size_of(layer));
      RunningCommand run(argv, {.env = {}, .cwd = dir.path()});
      const int signal = (round + kills) % 2 == 0 ? SIGTERM : SIGKILL;
      if (kills < 4) {
        std::uniform_int_distribution<long> point(0, whole_run.count());
        std::this_thread::sleep_for(std::chrono::microseconds(point(random)));
        run.send_signal(signal);
      }
      const RunResult result = run.finish(60);
      if (result.status == 0) break;
      ASSERT_EQ(result.status, 128 + signal) << result.err;
      if (signal != SIGTERM) continue;
      // Whole blocks only, in every map that the run began to write (one
      // that it was still checking keeps what the run before left).
      for (std::size_t i = 0; i < asked.size(); ++i) {
        const std::optional<std::size_t> size = size_of(asked[i]);
        if (!size || size == before[i]) continue;
        EXPECT_TRUE(*size == 0 || (*size >= header && (*size - header) % block == 0)) << *size;
      }
    }
    for (const std::int32_t layer : asked) {
      const std::string map = dir.file("run-lay-" + std::to_string(layer) + ".map");
      EXPECT_TRUE(read_file(map) == layer_map_of(bytes, layers, layer, blocks))
          << "layer " << layer << " after " << kills << " kills";
    }
  }
}

TEST(ResumeKilled, ResumedRunsEndAsAnUninterruptedOne) { kill_and_resume(6, 6, 20000, 30); }

TEST(ResumeKilledSlow, ResumedRunsEndAsAnUninterruptedOne) {
  if (!testing::slow_tests_enabled()) GTEST_SKIP() << testing::k_slow_test_skip;
  kill_and_resume(40, 10, 30000, 80);
}

}  // namespace
}  // namespace plysect
