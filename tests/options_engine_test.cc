// The cut with options through the real binary: its layer maps against the
// classic call's on every map file of the test corpus, from a file and from a
// pipe; and what every layer map holds after a run that ends early (an
// event, a failed write) in both interfaces: a whole header and whole blocks,
// or nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/map_fixture.h"
#include "tests/test_support.h"

namespace plysect {
namespace {

using testing::EventCase;
using testing::file_exists;
using testing::le32_at;
using testing::map_block_size;
using testing::map_header_size;
using testing::read_file;
using testing::run_command;
using testing::run_plysect;
using testing::RunningCommand;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

std::string lay_list(const std::vector<std::int32_t>& layers) {
  std::string text;
  for (const std::int32_t layer : layers) {
    if (!text.empty()) text += ',';
    text += std::to_string(layer);
  }
  return text;
}

std::string classic_answers(std::int32_t nlay, const std::vector<std::int32_t>& layers) {
  std::string text = std::to_string(nlay) + "\n" + std::to_string(layers.size()) + "\n";
  for (const std::int32_t layer : layers) text += std::to_string(layer) + "\n";
  return text;
}

// The inputs: the fuzz corpus of map files, and fixtures of the shapes that
// take the engine's other roads: blocks read through in windows, blocks read
// stretch by stretch in pieces of the read buffer, a last block cut short.
struct Input {
  std::string label;
  std::string bytes;
};

std::vector<Input> inputs() {
  std::vector<Input> all;
  std::vector<std::filesystem::path> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(PLYSECT_SOURCE_DIR "/fuzz/corpus/map")) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& path : files) all.push_back({path.filename().string(), read_file(path)});
  all.push_back({"small blocks", testing::make_fixture(3, 40, 300).bytes()});
  const std::string large = testing::make_fixture(2, 600000, 2).bytes();
  all.push_back({"large blocks", large});
  all.push_back({"large blocks, last cut short", large.substr(0, large.size() - 1000000)});
  return all;
}

struct Layers {
  std::int32_t nlay;
  std::vector<std::int32_t> layers;
};

const Layers k_layer_sets[] = {{2, {2, 1}}, {1, {1}}, {4, {4, 1, 3}}};

TEST(OptionsEngine, LayerMapsEqualTheClassicCallsFromAFileAndAPipe) {
  int compared = 0;
  for (const Input& input : inputs()) {
    for (const Layers& set : k_layer_sets) {
      SCOPED_TRACE(input.label + ", layers " + lay_list(set.layers) + " of " +
                   std::to_string(set.nlay));
      TempDir dir;
      write_file(dir.file("in.map"), input.bytes);
      const RunResult classic =
          run_plysect({"in.map"}, classic_answers(set.nlay, set.layers), dir.path());
      if (classic.status != 0) continue;  // refused or cut short in its header
      std::vector<std::string> classic_maps;
      for (const std::int32_t layer : set.layers) {
        const std::string name = dir.file("in-lay-" + std::to_string(layer) + ".map");
        classic_maps.push_back(read_file(name));
        std::remove(name.c_str());
      }
      const std::string options =
          "--layers=" + std::to_string(set.nlay) + " --lay=" + lay_list(set.layers);
      const RunResult from_file =
          run_command({"sh", "-c", "exec \"$0\" " + options + " in.map", testing::plysect_binary()},
                      "", dir.path());
      const RunResult from_pipe =
          run_command({"sh", "-c", "cat in.map | \"$0\" " + options + " --output-dir=. /dev/stdin",
                       testing::plysect_binary()},
                      "", dir.path());
      EXPECT_EQ(from_file.status, 0) << from_file.err;
      EXPECT_EQ(from_pipe.status, 0) << from_pipe.err;
      // The console lines after the dialogue are the classic call's.
      EXPECT_TRUE(classic.out.ends_with(from_file.out)) << from_file.out;
      EXPECT_EQ(from_pipe.out, from_file.out);
      EXPECT_EQ(from_pipe.err, from_file.err);
      for (std::size_t i = 0; i < set.layers.size(); ++i) {
        const std::string suffix = "-lay-" + std::to_string(set.layers[i]) + ".map";
        EXPECT_TRUE(read_file(dir.file("in" + suffix)) == classic_maps[i]) << "file, " << suffix;
        EXPECT_TRUE(read_file(dir.file("stdin" + suffix)) == classic_maps[i]) << "pipe, " << suffix;
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 100);
}

// A header without substances and without blocks: with options it is cut
// like any header-only file; the classic call ends as it always did, at the
// end of the input where it asks for names.
TEST(OptionsEngine, HeaderWithoutSubstancesOrBlocks) {
  testing::MapFixture fixture = testing::make_fixture(0, 6, 0);
  TempDir dir;
  write_file(dir.file("run.map"), fixture.header());
  const RunResult options = run_plysect({"--layers=2", "--lay=2,1", "run.map"}, "", dir.path());
  EXPECT_EQ(options.status, 0) << options.err;
  EXPECT_EQ(options.err, "");
  EXPECT_EQ(read_file(dir.file("run-lay-1.map")), fixture.layer_map(2, 1, 0));
  EXPECT_EQ(read_file(dir.file("run-lay-2.map")), fixture.layer_map(2, 2, 0));

  TempDir classic_dir;
  write_file(classic_dir.file("run.map"), fixture.header());
  const RunResult classic = run_plysect({"run.map"}, "2\n1\n1\n", classic_dir.path());
  EXPECT_EQ(classic.status, 24);
  EXPECT_FALSE(file_exists(classic_dir.file("run-lay-1.map")));
}

// ---------------------------------------------------------------------------
// Endings.

// Whether `map` is a prefix of `full` (a complete layer map) that ends after
// its header or a whole block, or is empty.
::testing::AssertionResult whole_items(std::string_view map, std::string_view full,
                                       std::size_t header, std::size_t block) {
  if (map.empty()) return ::testing::AssertionSuccess();
  if (map.size() < header) {
    return ::testing::AssertionFailure() << "header cut short: " << map.size() << " bytes";
  }
  if ((map.size() - header) % block != 0) {
    return ::testing::AssertionFailure() << "a block cut short: " << map.size() << " bytes, "
                                         << (map.size() - header) % block << " into a block";
  }
  if (map.size() > full.size() || map != full.substr(0, map.size())) {
    return ::testing::AssertionFailure() << "bytes differ from a complete run's";
  }
  return ::testing::AssertionSuccess();
}

// A file size limit stops the first layer map part-way through its third
// block: the write fails (38) in both interfaces, every layer map holds whole
// items, and the two whole blocks that got out stay, also where the blocks
// went out held back in one write.
TEST(OptionsEngine, FailedWriteLeavesWholeBlocks) {
  // 2 layers of 3000 segments, 2 substances: 24004-byte layer blocks.
  const testing::MapFixture fixture = testing::make_fixture(2, 6000, 4);
  const std::size_t header = map_header_size(2);
  const std::size_t block = map_block_size(2, 3000);
  struct Run {
    const char* label;
    std::string command;
    std::string answers;
  };
  const std::string limit = std::to_string(header + 2 * block + 5000);
  const std::string prefix = "trap '' XFSZ; exec prlimit --fsize=" + limit + " \"$0\" ";
  const Run runs[] = {
      {"classic", prefix + "run.map", "2\n2\n2\n1\n"},
      {"options", prefix + "--layers=2 --lay=2,1 --quiet run.map", ""},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.label);
    TempDir dir;
    write_file(dir.file("run.map"), fixture.bytes());
    const RunResult result =
        run_command({"sh", "-c", run.command, testing::plysect_binary()}, run.answers, dir.path());
    EXPECT_EQ(result.status, 38) << result.err;
    EXPECT_TRUE(result.err.starts_with("plysect: File too large\n")) << result.err;
    for (const std::int32_t layer : {2, 1}) {
      const std::string map = read_file(dir.file("run-lay-" + std::to_string(layer) + ".map"));
      EXPECT_TRUE(whole_items(map, fixture.layer_map(2, layer, 4), header, block)) << layer;
      EXPECT_LE(map.size(), header + 2 * block);
    }
    EXPECT_EQ(read_file(dir.file("run-lay-2.map")).size(), header + 2 * block);
  }
}

// A layer map that cannot be cut back, a FIFO whose reader has stopped, ends
// part-way through a block: it is left as it is, and a line says so.
TEST(OptionsEngine, FifoLayerMapLeftUncutWithAWarning) {
  // One layer of 200000 segments: an 800004-byte block, more than a pipe holds.
  const testing::MapFixture fixture = testing::make_fixture(1, 200000, 2);
  TempDir dir;
  write_file(dir.file("run.map"), fixture.bytes());
  ASSERT_EQ(::mkfifo(dir.file("run-lay-1.map").c_str(), 0644), 0);
  const int reader = ::open(dir.file("run-lay-1.map").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  RunningCommand::Options options;
  options.cwd = dir.path();
  RunningCommand run(
      {testing::plysect_binary(), "--layers=1", "--lay=1", "--quiet", "--overwrite", "run.map"},
      options);
  ASSERT_TRUE(run.wait_until_blocked_in({SYS_write, SYS_writev})) << "no write to the FIFO";
  run.send_signal(SIGINT);
  const RunResult result = run.finish();
  ::close(reader);
  EXPECT_EQ(result.status, 130);
  std::string path = dir.path() + "/run-lay-1.map";
  EXPECT_EQ(result.err, "plysect: warning: " + path +
                            " ends part-way through a time block and cannot be cut back\n" +
                            testing::event_line("control-C"));
}

// Thousands of layer maps, the run interrupted while their headers are being
// written: each holds its whole header and whole blocks, or nothing.
TEST(OptionsEngine, ThousandsOfMapsInterruptedDuringTheHeaders) {
  constexpr std::int32_t k_maps = 5000;
  const testing::MapFixture fixture = testing::make_fixture(1, k_maps, 2);
  TempDir dir;
  write_file(dir.file("run.map"), fixture.bytes());
  const std::string input = fixture.bytes();
  std::mt19937 random(17);
  std::uniform_int_distribution<int> delay_ms(10, 150);
  const EventCase events[] = {testing::k_events[0], testing::k_events[3]};
  for (const auto& event : events) {
    const int delay = delay_ms(random);
    SCOPED_TRACE(std::string(event.word) + " after " + std::to_string(delay) + " ms");
    for (std::int32_t layer = 1; layer <= k_maps; ++layer) {
      std::remove(dir.file("run-lay-" + std::to_string(layer) + ".map").c_str());
    }
    RunningCommand::Options options;
    options.cwd = dir.path();
    RunningCommand run({testing::plysect_binary(), "--layers=" + std::to_string(k_maps),
                        "--lay=all", "--quiet", "run.map"},
                       options);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    run.send_signal(event.signal);
    const RunResult result = run.finish(60);
    EXPECT_TRUE(result.status == event.status || result.status == 0) << result.err;
    int made = 0;
    for (std::int32_t layer = 1; layer <= k_maps; ++layer) {
      const std::string name = dir.file("run-lay-" + std::to_string(layer) + ".map");
      if (!file_exists(name)) continue;
      ++made;
      const std::string map = read_file(name);
      ASSERT_TRUE(whole_items(map, testing::layer_map_of(input, k_maps, layer, 2),
                              map_header_size(1), map_block_size(1, 1)))
          << name;
    }
    std::printf("  %s after %d ms: status %d, %d layer maps made\n", event.word, delay,
                result.status, made);
  }
}

// ---------------------------------------------------------------------------
// Memory.

// Runs `argv` under /usr/bin/time, whose small process starts it, so that the
// peak counts the binary alone and not the test process it would be forked
// from. Returns its status and peak resident memory in KiB.
std::pair<int, long> run_measured(const std::vector<std::string>& argv, const std::string& cwd) {
  TempDir io;
  std::vector<std::string> timed{"/usr/bin/time", "-f", "%M", "-o", io.file("rss")};
  timed.insert(timed.end(), argv.begin(), argv.end());
  const RunResult result = run_command(timed, "", cwd);
  return {result.status, std::atol(read_file(io.file("rss")).c_str())};
}

// A sparse map file of one block of `notot` substances and `noseg` segments.
void write_sparse_map(const std::string& path, std::int32_t notot, std::int32_t noseg, int blocks) {
  testing::MapFixture fixture = testing::make_fixture(notot, 0, 0);
  std::string header = fixture.header();
  header.replace(164, 4, testing::le32(static_cast<std::uint32_t>(noseg)));
  write_file(path, header);
  ASSERT_EQ(::truncate(path.c_str(),
                       static_cast<off_t>(header.size() + blocks * map_block_size(notot, noseg))),
            0);
}

// Memory does not grow with the model: a 624 MB block (130 substances of
// 1200000 segments) is cut in 32 MiB, and a 2 GB block within an address
// space of 256 MiB.
TEST(OptionsEngine, MemoryBoundedWhateverTheBlock) {
  if (testing::k_address_sanitizer) GTEST_SKIP() << "AddressSanitizer takes memory of its own";
  if (!file_exists("/usr/bin/time")) GTEST_SKIP() << "needs /usr/bin/time (apt-get install time)";
  TempDir dir;
  write_sparse_map(dir.file("big.map"), 130, 1200000, 2);
  const auto [status, kib] = run_measured(
      {testing::plysect_binary(), "--layers=60", "--lay=1,30,60", "--quiet", "big.map"},
      dir.path());
  EXPECT_EQ(status, 0);
  EXPECT_LE(kib, 32 * 1024);
  std::printf("  624 MB blocks, 3 layer maps: peak RSS %ld KiB\n", kib);

  write_sparse_map(dir.file("huge.map"), 1, 500000000, 1);
  const RunResult limited = run_command({"prlimit", "--as=268435456", testing::plysect_binary(),
                                         "--layers=1000", "--lay=1000", "--quiet", "huge.map"},
                                        "", dir.path());
  EXPECT_EQ(limited.status, 0) << limited.err;
  EXPECT_EQ(std::filesystem::file_size(dir.file("huge-lay-1000.map")),
            map_header_size(1) + map_block_size(1, 500000));
}

// Statistics over layers take their accumulators beside the cut's memory:
// for 624 MB blocks, 24 bytes for each of the 2600000 values of one layer
// (mean and sum 16, min and max 4 each) over the 32 MiB; never a block.
TEST(OptionsEngine, ReductionMemoryIsItsAccumulators) {
  if (testing::k_address_sanitizer) GTEST_SKIP() << "AddressSanitizer takes memory of its own";
  if (!file_exists("/usr/bin/time")) GTEST_SKIP() << "needs /usr/bin/time (apt-get install time)";
  TempDir dir;
  write_sparse_map(dir.file("big.map"), 130, 1200000, 2);
  const auto [status, kib] =
      run_measured({testing::plysect_binary(), "--layers=60", "--lay=1,30,60",
                    "--reduce=mean,min,max,sum", "--quiet", "big.map"},
                   dir.path());
  EXPECT_EQ(status, 0);
  constexpr long k_values = 130L * 20000L;
  EXPECT_LE(kib, 32 * 1024 + 24 * k_values / 1024);
  std::printf("  624 MB blocks, 4 statistics: peak RSS %ld KiB\n", kib);
  EXPECT_EQ(std::filesystem::file_size(dir.file("big-max.map")),
            map_header_size(130) + 2 * map_block_size(130, 20000));
}

// ---------------------------------------------------------------------------
// Slow: large inputs (CTest label "slow", PLYSECT_SLOW_TESTS=1).

// Runs with 80 MB blocks interrupted at random points, in both interfaces:
// the window between two writes of one block is narrow, so a few dozen runs.
TEST(WholeBlocksSlow, LargeBlocksInterruptedAtRandomPoints) {
  if (!testing::slow_tests_enabled()) GTEST_SKIP() << testing::k_slow_test_skip;
  TempDir dir;
  // 20 layers of 10000 segments, 100 substances (within the classic limits):
  // 80 MB blocks, 4 MB per layer.
  const RunResult made =
      run_command({PLYSECT_MAKE_MAP, dir.file("run.map"), "--layers", "20", "--segments-per-layer",
                   "10000", "--substances", "100", "--blocks", "6"},
                  "");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::vector<std::int32_t> layers{3, 20, 1, 12, 7, 15};
  const std::size_t header = map_header_size(100);
  const std::size_t block = map_block_size(100, 10000);
  const auto remove_maps = [&] {
    for (const std::int32_t layer : layers) {
      std::remove(dir.file("run-lay-" + std::to_string(layer) + ".map").c_str());
    }
  };
  struct Interface {
    const char* label;
    std::vector<std::string> argv;
    std::string answers;
  };
  const Interface interfaces[] = {
      {"classic", {testing::plysect_binary(), "run.map"}, classic_answers(20, layers)},
      {"options",
       {testing::plysect_binary(), "--layers=20", "--lay=" + lay_list(layers), "--quiet",
        "run.map"},
       ""},
  };
  std::mt19937 random(24);
  for (const Interface& interface : interfaces) {
    SCOPED_TRACE(interface.label);
    remove_maps();
    const auto start = std::chrono::steady_clock::now();
    const RunResult whole = run_command(interface.argv, interface.answers, dir.path());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(whole.status, 0) << whole.err;
    std::vector<std::string> complete;
    for (const std::int32_t layer : layers) {
      complete.push_back(read_file(dir.file("run-lay-" + std::to_string(layer) + ".map")));
      ASSERT_EQ(complete.back().size(), header + 6 * block);
    }
    // From the moment start-up has handed the events to their thread: a
    // signal before would end the run by its default course.
    std::uniform_int_distribution<long> delay_us(0, std::max(1L, static_cast<long>(seconds * 1e6)));
    for (int r = 0; r < 12; ++r) {
      const auto& event =
          testing::k_events[static_cast<std::size_t>(r) % std::size(testing::k_events)];
      const long delay = delay_us(random);
      SCOPED_TRACE(std::string(event.word) + " after " + std::to_string(delay) + " us");
      remove_maps();
      RunningCommand::Options options;
      options.cwd = dir.path();
      RunningCommand run(interface.argv, options);
      if (!interface.answers.empty()) run.send_input(interface.answers);
      ASSERT_TRUE(run.wait_until_signal_blocked(event.signal)) << "no event handling";
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      run.send_signal(event.signal);
      const RunResult result = run.finish(120);
      EXPECT_TRUE(result.status == event.status || result.status == 0) << result.err;
      std::string sizes;
      for (std::size_t i = 0; i < layers.size(); ++i) {
        const std::string map =
            read_file(dir.file("run-lay-" + std::to_string(layers[i]) + ".map"));
        EXPECT_TRUE(whole_items(map, complete[i], header, block)) << "layer " << layers[i];
        sizes += " " + std::to_string(map.size());
      }
      std::printf("  %s, %s after %ld us: status %d, sizes%s\n", interface.label, event.word, delay,
                  result.status, sizes.c_str());
    }
  }
}

// A file over 4 GiB (sparse), one layer of 1024 cut from the last blocks'
// offsets past 4 GiB, by position and through a pipe.
TEST(WholeBlocksSlow, OptionsOnFilesOverFourGibibytes) {
  if (!testing::slow_tests_enabled()) GTEST_SKIP() << testing::k_slow_test_skip;
  TempDir dir;
  const std::string path = dir.file("huge.map");
  constexpr std::int32_t k_noseg = 1 << 26;  // 256 MiB blocks
  constexpr int k_blocks = 17;
  write_sparse_map(path, 1, k_noseg, k_blocks);
  const std::size_t header = map_header_size(1);
  const std::size_t block = map_block_size(1, k_noseg);
  const std::size_t nsegl = k_noseg / 1024;
  // A time for every block, and marks in the values of layers 1000 and 3.
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  for (int b = 0; b < k_blocks; ++b) {
    const std::string itime = testing::le32(static_cast<std::uint32_t>(b * 3600));
    const off_t base = static_cast<off_t>(header + b * block);
    ASSERT_EQ(::pwrite(fd, itime.data(), 4, base), 4);
    for (const std::size_t layer : {std::size_t{1000}, std::size_t{3}}) {
      const std::string mark = "B" + std::to_string(b) + "L" + std::to_string(layer);
      ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(),
                         base + 4 + static_cast<off_t>((layer - 1) * nsegl * 4 + 400)),
                static_cast<ssize_t>(mark.size()));
    }
  }
  ::close(fd);
  ASSERT_GT(std::filesystem::file_size(path), std::uintmax_t{1} << 32);

  const RunResult from_file =
      run_plysect({"--layers=1024", "--lay=1000,3", "--quiet", "huge.map"}, "", dir.path());
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  const RunResult from_pipe = run_command(
      {"sh", "-c",
       "cat huge.map | \"$0\" --layers=1024 --lay=1000,3 --quiet --output-dir=. /dev/stdin",
       testing::plysect_binary()},
      "", dir.path());
  ASSERT_EQ(from_pipe.status, 0) << from_pipe.err;
  for (const std::size_t layer : {std::size_t{1000}, std::size_t{3}}) {
    SCOPED_TRACE(layer);
    const std::string map = read_file(dir.file("huge-lay-" + std::to_string(layer) + ".map"));
    ASSERT_EQ(map.size(), header + k_blocks * (4 + nsegl * 4));
    for (int b = 0; b < k_blocks; ++b) {
      const std::size_t base = header + static_cast<std::size_t>(b) * (4 + nsegl * 4);
      EXPECT_EQ(le32_at(map, base), b * 3600);
      const std::string mark = "B" + std::to_string(b) + "L" + std::to_string(layer);
      EXPECT_EQ(map.substr(base + 4 + 400, mark.size()), mark);
    }
    EXPECT_TRUE(read_file(dir.file("stdin-lay-" + std::to_string(layer) + ".map")) == map);
  }
}

}  // namespace
}  // namespace plysect
