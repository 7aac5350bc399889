// Every system call of a run made to fail in turn, on the real binary: the
// opens of the input and of a layer map (and the read-only retry), each fetch
// of the input, the first and a later write of a layer map, the cut, the
// end-of-run close, a write of the console output and a read of the console
// input. strace injects the failure, confined to one file by -P; for a short
// write a file size limit or a small tmpfs fills up part-way through a write.
// Last, a console output left non-blocking whose reader falls behind.
//
// For each failure the run must end with its diagnostic line (after the
// system's text where the failure carries a system error), with the error
// number as exit status, and every layer map must hold exactly what a correct
// run had written up to that point: whole write operations, plus the part of
// the failed one that reached the file when it was cut short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/map_fixture.h"
#include "tests/test_support.h"

namespace plysect {
namespace {

using testing::file_exists;
using testing::MapFixture;
using testing::read_file;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

// The run: 3 layers, map 1 (unit 11) shows layer 3 and map 2 (unit 12)
// layer 1, of an input with 2 substances and 600 segments in 4 blocks.
//
// Byte layout of the input: a 208-byte header, then blocks of 4804 bytes
// ending at 5012, 9816, 14620 and 19424. The input is fetched 8192 bytes at a
// time: fetch 1 holds the header, block 1 and the start of block 2; fetch 2
// completes blocks 2 and 3; fetch 3 block 4; fetch 4 finds the end.
//
// Byte layout of a layer map: titles (160 bytes), counts (8), names (40),
// then blocks of 1604 bytes, each written by one operation.
constexpr std::int32_t k_nlay = 3;
constexpr std::array<std::int32_t, 2> k_layers{3, 1};
constexpr std::size_t k_blocks = 4;
constexpr std::string_view k_answers = "3\n2\n3\n1\n";
constexpr std::size_t k_header_operations = 3;  // titles, counts, names

const MapFixture& fixture() {
  static const MapFixture made = testing::make_fixture(2, 600, k_blocks);
  return made;
}

std::string map_name(std::size_t map) {
  return "run-lay-" + std::to_string(k_layers[map]) + ".map";
}

// Old contents of a layer map that exists before the run: longer than the
// complete new map, so that a missing cut shows.
std::string old_contents(std::size_t map) {
  std::string old;
  while (old.size() < 8000) old += "old contents of map " + std::to_string(map + 1) + " ";
  return old;
}

// Where operation `operations` of a layer map ends: titles, counts, names,
// then one operation per block.
std::size_t operation_end(std::int32_t layer, std::size_t operations) {
  if (operations == 0) return 0;
  if (operations == 1) return 4 * 40;
  if (operations == 2) return 4 * 40 + 8;
  return fixture().layer_map(k_nlay, layer, operations - k_header_operations).size();
}

// What a layer map holds after the run.
struct MapAfter {
  enum class Kind {
    absent,        // no file
    old,           // the old contents, untouched
    written,       // whole operations and part of the next, cut after them
    written_uncut  // the same over the old contents (the cut did not happen)
  };
  Kind kind = Kind::absent;
  std::size_t operations = 0;
  std::size_t partial = 0;  // bytes of the next operation that reached the file
};

MapAfter absent() { return {}; }
MapAfter untouched() { return {MapAfter::Kind::old}; }
MapAfter operations(std::size_t count, std::size_t partial = 0) {
  return {MapAfter::Kind::written, count, partial};
}
MapAfter header_and_blocks(std::size_t blocks, std::size_t partial = 0) {
  return operations(k_header_operations + blocks, partial);
}
MapAfter uncut(std::size_t count) { return {MapAfter::Kind::written_uncut, count}; }

std::string expected_bytes(const MapAfter& after, std::size_t map) {
  const std::int32_t layer = k_layers[map];
  if (after.kind == MapAfter::Kind::old) return old_contents(map);
  const std::string complete = fixture().layer_map(k_nlay, layer, k_blocks);
  const std::size_t size = operation_end(layer, after.operations) + after.partial;
  std::string bytes = complete.substr(0, size);
  const std::string old = old_contents(map);
  if (after.kind == MapAfter::Kind::written_uncut && old.size() > size) bytes += old.substr(size);
  return bytes;
}

void expect_map(const std::string& dir, std::size_t map, const MapAfter& after) {
  SCOPED_TRACE(map_name(map));
  const std::string path = dir + "/" + map_name(map);
  if (after.kind == MapAfter::Kind::absent) {
    EXPECT_FALSE(file_exists(path));
    return;
  }
  ASSERT_TRUE(file_exists(path));
  const std::string actual = read_file(path);
  const std::string expected = expected_bytes(after, map);
  EXPECT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(actual == expected) << "the bytes differ";
}

// `text` with {in}, {map1} and {map2} replaced by the files' full paths.
std::string with_paths(std::string text, const TempDir& dir) {
  const std::array<std::pair<std::string, std::string>, 3> names{{
      {"{in}", dir.file("run.map")},
      {"{map1}", dir.file(map_name(0))},
      {"{map2}", dir.file(map_name(1))},
  }};
  for (const auto& [key, path] : names) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) {
      text.replace(at, key.size(), path);
    }
  }
  return text;
}

// Empty when strace can inject failures here; otherwise why not.
std::string injection_unavailable() {
  if (!testing::on_path("strace")) return "strace is not installed";
  // cat must see its open of the null device refused.
  const RunResult probe =
      testing::run_command({"strace", "-f", "-o", "/dev/null", "-P", "/dev/null", "-e",
                            "inject=openat:error=EACCES", "--", "cat", "/dev/null"},
                           "");
  if (probe.status != 0 && probe.err.find("Permission denied") != std::string::npos) return {};
  return "strace cannot inject system-call failures here (ptrace not permitted?): " + probe.err;
}

// A failure to provoke: strace injections confined to one file of the run
// directory, or a limit on the size of the files the run writes.
struct Fault {
  std::string file;                     // "stdout" and "answers" are the console streams
  std::vector<std::string> injections;  // strace -e arguments
  long file_size_limit = 0;
};

Fault inject(std::string file, std::string injection) {
  return {std::move(file), {std::move(injection)}, 0};
}

Fault file_size_limit(long bytes) { return {"", {}, bytes}; }

// Runs plysect on run.map in `dir`, the answers from the file "answers" and
// the console output into the file "stdout", under `fault`; `trace` adds
// strace arguments that log without injecting.
RunResult run_in(const TempDir& dir, const Fault& fault,
                 const std::vector<std::string>& trace = {}) {
  std::vector<std::string> argv{"sh", "-c", "exec \"$@\" <answers >stdout", "sh"};
  if (!fault.injections.empty() || !trace.empty()) {
    argv.insert(argv.end(), {"strace", "-f"});
    if (trace.empty()) argv.insert(argv.end(), {"-o", "/dev/null"});
    argv.insert(argv.end(), trace.begin(), trace.end());
    if (!fault.file.empty()) argv.insert(argv.end(), {"-P", dir.file(fault.file)});
    for (const auto& injection : fault.injections) argv.insert(argv.end(), {"-e", injection});
    argv.push_back("--");
  }
  if (fault.file_size_limit > 0) {
    // Past the limit a write comes back short, and the next one fails with
    // EFBIG; the tool ignores SIGXFSZ itself, so it is not killed.
    argv.insert(argv.end(), {"prlimit", "--fsize=" + std::to_string(fault.file_size_limit), "--"});
  }
  argv.insert(argv.end(), {testing::plysect_binary(), "run.map"});
  return testing::run_command(argv, "", dir.path());
}

void prepare(const TempDir& dir, bool old_maps) {
  write_file(dir.file("run.map"), fixture().bytes());
  write_file(dir.file("answers"), k_answers);
  for (std::size_t map = 0; map < k_layers.size() && old_maps; ++map) {
    write_file(dir.file(map_name(map)), old_contents(map));
  }
}

// Which write(2) of the console output, counted from 1, shows the
// `occurrence`-th progress line, from a log of strace -e trace=write.
std::size_t progress_write(const std::string& log, std::size_t occurrence) {
  std::istringstream lines(log);
  std::string line;
  std::size_t writes = 0;
  std::size_t progress = 0;
  while (std::getline(lines, line)) {
    if (line.find("write(1, ") == std::string::npos) continue;
    ++writes;
    if (line.find("write(1, \"  D :") != std::string::npos && ++progress == occurrence) {
      return writes;
    }
  }
  return 0;
}

struct FaultCase {
  std::string what;
  Fault fault;
  bool old_maps;  // both layer maps exist, with old contents, before the run
  int status;
  std::string diagnostic;  // the start of standard error; empty: nothing at all
  std::array<MapAfter, 2> maps;
};

const std::string k_eio = "plysect: Input/output error\n";
const std::string k_enospc = "plysect: No space left on device\n";
const std::string k_read_error = "plysect: severe (39): error during read, unit ";
const std::string k_write_error = "plysect: severe (38): error during write, unit ";
const std::array<MapAfter, 2> k_none{absent(), absent()};
const std::array<MapAfter, 2> k_all_blocks{header_and_blocks(k_blocks),
                                           header_and_blocks(k_blocks)};

// The cases of one call site; skipped where strace cannot inject.
class InjectedFault : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = injection_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(fixture().bytes().size(), 19424u) << "the fetch layout above no longer holds";

    // A correct run, its console output logged write by write.
    TempDir dir;
    prepare(dir, false);
    const RunResult run =
        run_in(dir, Fault{"stdout", {}, 0}, {"-o", dir.file("log"), "-e", "trace=write"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.err, "");
    for (std::size_t map = 0; map < k_layers.size(); ++map) {
      expect_map(dir.path(), map, header_and_blocks(k_blocks));
    }
    m_reference_out = read_file(dir.file("stdout"));
    m_second_progress_write = progress_write(read_file(dir.file("log")), 2);
    ASSERT_NE(m_second_progress_write, 0u) << read_file(dir.file("log"));
  }

  void run_cases(const std::vector<FaultCase>& cases) const {
    for (const FaultCase& c : cases) {
      SCOPED_TRACE(c.what);
      TempDir dir;
      prepare(dir, c.old_maps);
      const RunResult run = run_in(dir, c.fault);
      EXPECT_EQ(run.status, c.status) << run.err;
      testing::expect_diagnostic(run.err, with_paths(c.diagnostic, dir));
      for (std::size_t map = 0; map < k_layers.size(); ++map) {
        expect_map(dir.path(), map, c.maps[map]);
      }
      EXPECT_TRUE(read_file(dir.file("run.map")) == fixture().bytes()) << "the input changed";
      // Nothing is shown that a correct run would not have shown up to there,
      // but for the bare line feed with which a traceback ends the console line.
      std::string out = read_file(dir.file("stdout"));
      if (c.status != 0 && out.ends_with('\n') && !out.ends_with("\r\n")) out.pop_back();
      EXPECT_EQ(out, m_reference_out.substr(0, out.size()));
      if (c.status == 0) {
        EXPECT_EQ(out, m_reference_out);
      }
    }
  }

  std::string m_reference_out;
  std::size_t m_second_progress_write = 0;  // the write(2) of the block 2 progress line
};

TEST_F(InjectedFault, InputOpen) {
  run_cases({
      // The input is opened for reading only, once: there is no retry.
      {"read open refused", inject("run.map", "inject=openat:error=EACCES:when=1"), false, 9,
       "plysect: severe (9): permission to access file denied, unit 10, file {in}\n", k_none},
      {"read open refused by the medium", inject("run.map", "inject=openat:error=EROFS:when=1"),
       false, 9, "plysect: severe (9): permission to access file denied, unit 10, file {in}\n",
       k_none},
      {"missing", inject("run.map", "inject=openat:error=ENOENT"), false, 29,
       "plysect: severe (29): file not found, unit 10, file {in}\n", k_none},
      {"too many open files", inject("run.map", "inject=openat:error=EMFILE"), false, 30,
       "plysect: severe (30): open failure, unit 10, file {in}\n", k_none},
      {"other open failure", inject("run.map", "inject=openat:error=EIO"), false, 30,
       k_eio + "plysect: severe (30): open failure, unit 10, file {in}\n", k_none},
      {"locked by another program", inject("run.map", "inject=flock:error=EAGAIN"), false, 30,
       "plysect: Resource temporarily unavailable\n"
       "plysect: severe (30): open failure, unit 10, file {in}\n",
       k_none},
  });
}

// Faults on map 2: map 1 already holds its whole header.
TEST_F(InjectedFault, LayerMapOpen) {
  run_cases({
      {"read-write open refused, read-only retry, first write refused",
       inject(map_name(1), "inject=openat:error=EACCES:when=1"),
       true,
       47,
       "plysect: severe (47): write to READONLY file, unit 12, file {map2}\n",
       {header_and_blocks(0), untouched()}},
      {"both opens of an existing map refused",
       inject(map_name(1), "inject=openat:error=EACCES:when=1+"),
       true,
       9,
       "plysect: severe (9): permission to access file denied, unit 12, file {map2}\n",
       {header_and_blocks(0), untouched()}},
      {"both opens of a new map refused",
       inject(map_name(1), "inject=openat:error=EACCES:when=1+"),
       false,
       9,
       "plysect: severe (9): permission to access file denied, unit 12, file {map2}\n",
       {header_and_blocks(0), absent()}},
      {"lock refused on the map this open created, which goes again",
       inject(map_name(1), "inject=flock:error=EAGAIN"),
       false,
       30,
       "plysect: Resource temporarily unavailable\n"
       "plysect: severe (30): open failure, unit 12, file {map2}\n",
       {header_and_blocks(0), absent()}},
  });
}

TEST_F(InjectedFault, InputFetch) {
  const std::string failed = k_eio + k_read_error + "10, file {in}\n";
  run_cases({
      {"fetch 1 (the header)", inject("run.map", "inject=read:error=EIO:when=1"), false, 39, failed,
       k_none},
      {"fetch 2 (in block 2)",
       inject("run.map", "inject=read:error=EIO:when=2"),
       false,
       39,
       failed,
       {header_and_blocks(1), header_and_blocks(1)}},
      {"fetch 3 (in block 4)",
       inject("run.map", "inject=read:error=EIO:when=3"),
       false,
       39,
       failed,
       {header_and_blocks(3), header_and_blocks(3)}},
      {"fetch 4 (the one that would find the end)",
       inject("run.map", "inject=read:error=EIO:when=4"), false, 39, failed, k_all_blocks},
  });
}

// Operation 1 of a layer map is its titles, operation 4 block 1, 5 block 2.
TEST_F(InjectedFault, LayerMapWrite) {
  // The size limit that the block 3 write of map 1 crosses 1000 bytes in.
  const long limit = static_cast<long>(operation_end(k_layers[0], k_header_operations + 2)) + 1000;
  run_cases({
      {"first write (titles) fails on a new map",
       inject(map_name(1), "inject=writev:error=EIO:when=1"),
       false,
       38,
       k_eio + k_write_error + "12, file {map2}\n",
       {header_and_blocks(0), operations(0)}},
      {"first write (titles) finds the disk full, the old map stays uncut",
       inject(map_name(1), "inject=writev:error=ENOSPC:when=1"),
       true,
       38,
       k_enospc + k_write_error + "12, file {map2}\n",
       {header_and_blocks(0), untouched()}},
      {"block 1 write of map 1 finds the disk full",
       inject(map_name(0), "inject=writev:error=ENOSPC:when=4"),
       false,
       38,
       k_enospc + k_write_error + "11, file {map1}\n",
       {header_and_blocks(0), header_and_blocks(0)}},
      {"block 2 write fails",
       inject(map_name(1), "inject=writev:error=EIO:when=5"),
       true,
       38,
       k_eio + k_write_error + "12, file {map2}\n",
       {header_and_blocks(2), header_and_blocks(1)}},
      {"block 2 write finds the disk full",
       inject(map_name(1), "inject=writev:error=ENOSPC:when=5"),
       false,
       38,
       k_enospc + k_write_error + "12, file {map2}\n",
       {header_and_blocks(2), header_and_blocks(1)}},
      // The part of block 3 that got out is cut away again.
      {"block 3 write comes back short, then the file is too large",
       file_size_limit(limit),
       false,
       38,
       "plysect: File too large\n" + k_write_error + "11, file {map1}\n",
       {header_and_blocks(2), header_and_blocks(2)}},
      // The cut right after the first write.
      {"the cut of an old map fails",
       inject(map_name(1), "inject=ftruncate:error=EIO"),
       true,
       38,
       k_eio + k_write_error + "12, file {map2}\n",
       {header_and_blocks(0), uncut(1)}},
      {"the cut of a new map fails",
       inject(map_name(0), "inject=ftruncate:error=EIO"),
       false,
       38,
       k_eio + k_write_error + "11, file {map1}\n",
       {operations(1), absent()}},
  });
}

// The end-of-run close goes in ascending unit order; the first failure ends
// the run at once.
TEST_F(InjectedFault, EndOfRunClose) {
  run_cases({
      {"the input", inject("run.map", "inject=close:error=EIO"), false, 28,
       "plysect: severe (28): CLOSE error, unit 10, file {in}\n", k_all_blocks},
      {"map 1", inject(map_name(0), "inject=close:error=EIO"), false, 28,
       "plysect: severe (28): CLOSE error, unit 11, file {map1}\n", k_all_blocks},
      {"map 2", inject(map_name(1), "inject=close:error=EIO"), true, 28,
       "plysect: severe (28): CLOSE error, unit 12, file {map2}\n", k_all_blocks},
  });
}

TEST_F(InjectedFault, Console) {
  const std::string progress_2 = std::to_string(m_second_progress_write);
  run_cases({
      {"output: the progress line of block 2",
       inject("stdout", "inject=write:error=EIO:when=" + progress_2),
       false,
       38,
       k_eio + k_write_error + "-1, file CONOUT$\n",
       {header_and_blocks(1), header_and_blocks(1)}},
      {"output: the first line finds the disk full",
       inject("stdout", "inject=write:error=ENOSPC:when=1"), false, 38,
       k_enospc + k_write_error + "-1, file CONOUT$\n", k_none},
      {"output: no room yet on a descriptor left non-blocking",
       inject("stdout", "inject=write:error=EAGAIN:when=" + progress_2), false, 0, "",
       k_all_blocks},
      {"input: the first read", inject("answers", "inject=read:error=EIO:when=1"), false, 39,
       k_eio + k_read_error + "-4, file CONIN$\n", k_none},
  });
}

// A disk that fills up part-way through a write: the write comes back short,
// the rest of its bytes are handed over again, and that write fails. The
// layer maps lie on a tmpfs of 3 pages, mounted in a private mount namespace
// (the input stays outside, reached through a symbolic link). Each map holds
// header and blocks 1 and 2 (3416 bytes) in its first page; block 3 of map 1
// takes the third page, and block 3 of map 2 fits its first page only in
// part, which the ending cuts away again.
TEST(FaultInjection, ShortWriteThenDiskFull) {
  if (::sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "the layout assumes pages of 4096 bytes";
  if (!testing::on_path("unshare")) GTEST_SKIP() << "unshare is not installed";
  TempDir dir;
  std::filesystem::create_directory(dir.file("out"));
  const RunResult probe = testing::run_command(
      {"unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=4k tmpfs out", "sh"}, "", dir.path());
  if (probe.status != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace: " << probe.err;
  }

  prepare(dir, false);
  const RunResult run = testing::run_command(
      {"unshare", "-m", "sh", "-c",
       "mount -t tmpfs -o size=12k tmpfs out && ln -s ../run.map out/run.map && cd out && "
       "\"$@\" run.map <../answers >../stdout; status=$?; cp run-lay-*.map ..; exit $status",
       "sh", testing::plysect_binary()},
      "", dir.path());
  EXPECT_EQ(run.status, 38) << run.err;
  testing::expect_diagnostic(run.err,
                             "plysect: No space left on device\n"
                             "plysect: severe (38): error during write, unit 12, file " +
                                 dir.file("out/" + map_name(1)) + "\n");
  const std::size_t in_first_page = 4096 - operation_end(k_layers[1], k_header_operations + 2);
  expect_map(dir.path(), 0, header_and_blocks(3));
  // The part of block 3 that fitted is cut away again.
  ASSERT_GT(in_first_page, 0u);
  expect_map(dir.path(), 1, header_and_blocks(2));
  EXPECT_TRUE(read_file(dir.file("run.map")) == fixture().bytes()) << "the input changed";
}

// Standard output left non-blocking by the parent, and a reader that falls
// behind: once the pipe is full a write finds no room (EAGAIN). The tool waits
// for room; the run completes and every line arrives.
TEST(FaultInjection, ConsoleOutputOnAFullNonBlockingPipe) {
  TempDir dir;
  // 4000 blocks: their progress lines are more than twice a pipe's 64 KiB.
  const MapFixture many = testing::make_fixture(1, 3, 4000);
  write_file(dir.file("run.map"), many.bytes());
  write_file(dir.file("answers"), k_answers);

  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(pipe_ends[1], F_SETFL, ::fcntl(pipe_ends[1], F_GETFL) | O_NONBLOCK), 0);
  testing::SpawnSetup setup;
  setup.argv = {testing::plysect_binary(), "run.map"};
  setup.paths = {dir.file("answers"), "", dir.file("stderr")};
  setup.fds[1] = pipe_ends[1];
  setup.cwd = dir.path();
  const pid_t pid = testing::spawn_process(setup);
  ::close(pipe_ends[1]);

  // Read nothing until the pipe is full (or the run has ended), then all.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int queued = 0;
  while (::ioctl(pipe_ends[0], FIONREAD, &queued) == 0 && queued < 60000 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(queued, 60000) << "the pipe never filled up";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the tool meet the full pipe
  std::string out;
  char chunk[65536];
  for (ssize_t n; (n = ::read(pipe_ends[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe_ends[0]);
  EXPECT_EQ(testing::wait_for_status(pid), 0) << read_file(dir.file("stderr"));
  EXPECT_EQ(read_file(dir.file("stderr")), "");
  std::size_t progress = 0;
  for (auto at = out.find("  D :"); at != std::string::npos; at = out.find("  D :", at + 1)) {
    ++progress;
  }
  EXPECT_EQ(progress, 4000u);
  EXPECT_TRUE(read_file(dir.file(map_name(0))) == many.layer_map(k_nlay, k_layers[0], 4000));
}

}  // namespace
}  // namespace plysect

namespace plysect {
namespace {

// With options, every diagnostic that follows a failed system call comes
// after the system's reason, whatever the error number; the classic call
// keeps its rule (above: a reason only for 30, 38 and 39).
TEST(InjectedFaultWithOptions, EveryFailedCallShowsItsReason) {
  if (const std::string why = injection_unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Row {
    std::string file;       // "run.map" or a layer map
    std::string injection;  // strace -e argument
    int status;
    std::string reason;
    std::string diagnostic;  // after "plysect: severe (<status>): "
  };
  const std::string in = "unit 10, file {in}\n";
  const std::string map2 = "unit 12, file {map2}\n";
  const std::string map1 = "unit 11, file {map1}\n";
  const std::vector<Row> rows = {
      {"run.map", "inject=openat:error=EACCES", 9, "Permission denied",
       "permission to access file denied, " + in},
      {"run.map", "inject=openat:error=EPERM", 9, "Operation not permitted",
       "permission to access file denied, " + in},
      {"run.map", "inject=openat:error=EROFS", 9, "Read-only file system",
       "permission to access file denied, " + in},
      {"run.map", "inject=openat:error=ENOENT", 29, "No such file or directory",
       "file not found, " + in},
      {"run.map", "inject=openat:error=ENOTDIR", 29, "Not a directory", "file not found, " + in},
      {"run.map", "inject=openat:error=EMFILE", 30, "Too many open files", "open failure, " + in},
      {"run.map", "inject=openat:error=ENFILE", 30, "Too many open files in system",
       "open failure, " + in},
      {"run.map", "inject=openat:error=ELOOP", 30, "Too many levels of symbolic links",
       "open failure, " + in},
      {"run.map", "inject=openat:error=EISDIR", 30, "Is a directory", "open failure, " + in},
      {"run.map", "inject=openat:error=ENXIO", 42, "No such device or address",
       "no such device, " + in},
      {"run.map", "inject=openat:error=ENODEV", 42, "No such device", "no such device, " + in},
      {"run.map", "inject=openat:error=ENAMETOOLONG", 43, "File name too long",
       "file name specification error, " + in},
      {"run.map", "inject=read:error=EIO", 39, "Input/output error", "error during read, " + in},
      {"run.map", "inject=close:error=EIO", 28, "Input/output error", "CLOSE error, " + in},
      {map_name(1), "inject=openat:error=EROFS:when=1", 47, "Read-only file system",
       "write to READONLY file, " + map2},
      {map_name(1), "inject=openat:error=EACCES:when=1", 47, "Permission denied",
       "write to READONLY file, " + map2},
      {map_name(1), "inject=openat:error=EROFS", 9, "Read-only file system",
       "permission to access file denied, " + map2},
      {map_name(1), "inject=openat:error=EDQUOT", 30, "Disk quota exceeded",
       "open failure, " + map2},
      {map_name(0), "inject=writev:error=ENOSPC:when=2", 38, "No space left on device",
       "error during write, " + map1},
      {map_name(0), "inject=writev:error=EDQUOT", 38, "Disk quota exceeded",
       "error during write, " + map1},
      {map_name(0), "inject=writev:error=EFBIG", 38, "File too large",
       "error during write, " + map1},
      {map_name(0), "inject=close:error=EIO", 28, "Input/output error", "CLOSE error, " + map1},
      {map_name(1), "inject=close:error=EDQUOT", 28, "Disk quota exceeded", "CLOSE error, " + map2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file + " " + row.injection);
    TempDir dir;
    prepare(dir, true);
    const RunResult run = testing::run_command(
        {"sh", "-c", "exec \"$@\" </dev/null", "sh", "strace", "-f", "-o", "/dev/null", "-P",
         dir.file(row.file), "-e", row.injection, "--", testing::plysect_binary(), "--quiet",
         "--overwrite", "--layers=3", "--lay=3,1", "run.map"},
        "", dir.path());
    EXPECT_EQ(run.status, row.status) << run.err;
    testing::expect_diagnostic(run.err,
                               with_paths("plysect: " + row.reason + "\nplysect: severe (" +
                                              std::to_string(row.status) + "): " + row.diagnostic,
                                          dir));
  }
}

}  // namespace
}  // namespace plysect

namespace plysect {
namespace {

// Two runs started together both find a layer map missing; the one that
// creates it second must not replace it. The check before the creation is
// made to miss the file (its lstat fails), as when another run creates it a
// moment later: the exclusive creation refuses the run all the same.
TEST(InjectedFaultWithOptions, ALayerMapMadeAfterTheCheckIsNotReplaced) {
  if (const std::string why = injection_unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  prepare(dir, false);
  write_file(dir.file(map_name(1)), "the other run's map");
  const RunResult run = testing::run_command(
      // -P matches the name as the call gives it: the check uses the name
      // as formed, relative.
      {"sh", "-c", "exec \"$@\" </dev/null", "sh", "strace", "-f", "-o", "/dev/null", "-P",
       map_name(1), "-e", "inject=lstat,newfstatat:error=ENOENT", "--", testing::plysect_binary(),
       "--quiet", "--layers=3", "--lay=3,1", "run.map"},
      "", dir.path());
  EXPECT_EQ(run.status, 1) << run.err;
  // (strace may say first how it resolved the path.)
  EXPECT_TRUE(run.err.ends_with("\nplysect: " + map_name(1) + " exists; --overwrite replaces it\n"))
      << run.err;
  EXPECT_EQ(read_file(dir.file(map_name(1))), "the other run's map");
  EXPECT_FALSE(file_exists(dir.file(map_name(0))));
}

}  // namespace
}  // namespace plysect

namespace plysect {
namespace {

// File systems that cannot lock: flock fails with ENOSYS (Lustre without
// flock), ENOLCK (NFS without its lock service), EOPNOTSUPP, the kernel's
// ENOTSUPP (524, Cray DVS) or EINVAL. The run goes on without the lock, says
// so in one warning line on standard error once its files are open, and
// writes what it writes on any file system; a lock held by another run, and
// any other failure of flock, still end it with error 30.

// The warning of a run whose files `first` and `others` more could not be
// locked, for `reason`.
std::string lock_warning(const std::string& first, std::size_t others, const std::string& reason) {
  std::string line = "plysect: warning: " + first;
  if (others == 0) {
    line += " cannot be locked (" + reason + "); runs at the same time on it are not guarded\n";
  } else {
    line += " and " + std::to_string(others) + (others == 1 ? " other file" : " other files") +
            " cannot be locked (" + reason + "); runs at the same time on them are not guarded\n";
  }
  return line;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

enum class Interface { classic, options };

const char* interface_name(Interface interface) {
  return interface == Interface::classic ? "classic" : "options";
}

// plysect on run.map in `dir`, the answers from "answers" and the console
// output into "stdout", as the classic call or with the same answers as
// options (`extra` added to them), every flock under `injection` (none:
// empty).
RunResult run_interface(const TempDir& dir, Interface interface, const std::string& injection,
                        const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{"sh", "-c", "exec \"$@\" <answers >stdout", "sh"};
  if (!injection.empty())
    argv.insert(argv.end(), {"strace", "-f", "-o", "/dev/null", "-e", injection, "--"});
  argv.push_back(testing::plysect_binary());
  if (interface == Interface::options) {
    argv.insert(argv.end(), {"--layers=3", "--lay=3,1"});
    argv.insert(argv.end(), extra.begin(), extra.end());
  }
  argv.push_back("run.map");
  return testing::run_command(argv, "", dir.path());
}

class InjectedLockFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = injection_unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

// Each errno in both interfaces; the files that fail are all three (the
// input first), the layer maps only, or map 2 alone, as the N-th flock of
// the run fails onwards (the input is locked first, then map 1, map 2).
TEST_F(InjectedLockFailure, TheRunGoesOnAndSaysSoOnce) {
  struct Row {
    std::string error;   // strace's name or number
    std::string reason;  // the system's text
    std::string when;    // the first flock that fails, and "+" for every later one
    std::string first;   // {in}, {map1} or {map2}
    std::size_t others;
  };
  const std::vector<Row> rows = {
      {"ENOSYS", "Function not implemented", "1+", "{in}", 2},
      {"ENOLCK", "No locks available", "1+", "{in}", 2},
      {"ENOLCK", "No locks available", "2+", "{map1}", 1},
      {"EOPNOTSUPP", "Operation not supported", "3", "{map2}", 0},
      {"EOPNOTSUPP", "Operation not supported", "1+", "{in}", 2},
      // The kernel's ENOTSUPP has no text of the C library's.
      {"524", "Operation not supported", "1+", "{in}", 2},
      {"524", "Operation not supported", "2+", "{map1}", 1},
      {"EINVAL", "Invalid argument", "1+", "{in}", 2},
      {"EINVAL", "Invalid argument", "3", "{map2}", 0},
  };
  for (const Interface interface : {Interface::classic, Interface::options}) {
    TempDir reference_dir;
    prepare(reference_dir, false);
    const RunResult reference = run_interface(reference_dir, interface, "");
    ASSERT_EQ(reference.status, 0) << reference.err;
    ASSERT_EQ(reference.err, "");
    const std::string reference_out = read_file(reference_dir.file("stdout"));
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(interface_name(interface)) + " " + row.error + " from flock " +
                   row.when);
      TempDir dir;
      prepare(dir, false);
      const RunResult run =
          run_interface(dir, interface, "inject=flock:error=" + row.error + ":when=" + row.when);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, lock_warning(with_paths(row.first, dir), row.others, row.reason));
      // The console says what it says on a file system with locks.
      EXPECT_EQ(read_file(dir.file("stdout")), reference_out);
      for (std::size_t map = 0; map < k_layers.size(); ++map) {
        expect_map(dir.path(), map, header_and_blocks(k_blocks));
      }
      EXPECT_TRUE(read_file(dir.file("run.map")) == fixture().bytes()) << "the input changed";
    }
  }
}

// A lock held by another run, and a failure of flock that says nothing about
// the file system, end the run as they always did.
TEST_F(InjectedLockFailure, OtherFailuresStillEndTheRun) {
  struct Row {
    Interface interface;
    std::string injection;
    std::string diagnostic;
    std::array<MapAfter, 2> maps;
  };
  const std::string open_failure = "plysect: severe (30): open failure, unit ";
  const std::vector<Row> rows = {
      {Interface::classic, "inject=flock:error=EAGAIN",
       "plysect: Resource temporarily unavailable\n" + open_failure + "10, file {in}\n", k_none},
      {Interface::options, "inject=flock:error=EAGAIN",
       "plysect: run.map is in use by another run\n"
       "plysect: Resource temporarily unavailable\n" +
           open_failure + "10, file {in}\n",
       k_none},
      {Interface::options,
       "inject=flock:error=EAGAIN:when=3",
       "plysect: " + map_name(1) + " is in use by another run\n" +
           "plysect: Resource temporarily unavailable\n" + open_failure + "12, file {map2}\n",
       {header_and_blocks(0), absent()}},
      {Interface::classic, "inject=flock:error=EIO",
       "plysect: Input/output error\n" + open_failure + "10, file {in}\n", k_none},
      {Interface::options,
       "inject=flock:error=EBADF:when=2",
       "plysect: Bad file descriptor\n" + open_failure + "11, file {map1}\n",
       {absent(), absent()}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(interface_name(row.interface)) + " " + row.injection);
    TempDir dir;
    prepare(dir, false);
    const RunResult run = run_interface(dir, row.interface, row.injection);
    EXPECT_EQ(run.status, 30) << run.err;
    testing::expect_diagnostic(run.err, with_paths(row.diagnostic, dir));
    EXPECT_EQ(occurrences(run.err, "cannot be locked"), 0u) << run.err;
    for (std::size_t map = 0; map < k_layers.size(); ++map) {
      expect_map(dir.path(), map, row.maps[map]);
    }
  }
}

// Where the file system cannot lock, a layer map that is the run's own input
// (a symbolic link to it) is still refused: in the classic call as the lock
// would have refused it, with options before any layer map is opened.
TEST_F(InjectedLockFailure, ALayerMapThatIsTheInputIsStillRefused) {
  for (const std::string when : {"1+", "2+"}) {
    for (const Interface interface : {Interface::classic, Interface::options}) {
      SCOPED_TRACE(std::string(interface_name(interface)) + " from flock " + when);
      const bool options = interface == Interface::options;
      TempDir dir;
      prepare(dir, false);
      std::filesystem::create_symlink("run.map", dir.file(map_name(1)));
      const RunResult run =
          run_interface(dir, interface, "inject=flock:error=ENOLCK:when=" + when, {"--overwrite"});
      EXPECT_EQ(run.status, 30) << run.err;
      // The files opened so far are said first: with options only the input.
      std::string expected;
      if (when == "1+") {
        expected = lock_warning("{in}", options ? 0 : 1, "No locks available");
      } else if (!options) {
        expected = lock_warning("{map1}", 0, "No locks available");
      }
      if (options) {
        expected += "plysect: " + map_name(1) + " is the input file itself\n";
      } else {
        expected += "plysect: Resource temporarily unavailable\n";
      }
      expected += "plysect: severe (30): open failure, unit 12, file {map2}\n";
      testing::expect_diagnostic(run.err, with_paths(expected, dir));
      const bool warned = when == "1+" || !options;
      EXPECT_EQ(occurrences(run.err, "cannot be locked"), warned ? 1u : 0u) << run.err;
      EXPECT_TRUE(read_file(dir.file("run.map")) == fixture().bytes()) << "the input changed";
      expect_map(dir.path(), 0, options ? absent() : header_and_blocks(0));
    }
  }
}

// A run that ends before it would say the warning says it first, once: a
// refusal of the header after the input was opened, a layer map that another
// run holds, an event while the run waits for its input's header; and an
// event after it was said does not say it again.
TEST_F(InjectedLockFailure, ARunThatEndsEarlySaysTheWarningOnce) {
  const std::string injection = "inject=flock:error=ENOLCK";
  {
    SCOPED_TRACE("classic: the header refused (600 segments are no 7 layers)");
    TempDir dir;
    prepare(dir, false);
    write_file(dir.file("answers"), "7\n2\n3\n1\n");
    const RunResult run = run_interface(dir, Interface::classic, injection);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, with_paths(lock_warning("{in}", 0, "No locks available"), dir) +
                           " noseg not a multiple of Nr layers !\r\n");
  }
  {
    SCOPED_TRACE("options: a substance the header lacks");
    TempDir dir;
    prepare(dir, false);
    const RunResult run =
        run_interface(dir, Interface::options, injection, {"--substances=No such substance"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(run.err.starts_with(with_paths(lock_warning("{in}", 0, "No locks available"), dir)))
        << run.err;
    EXPECT_EQ(occurrences(run.err, "cannot be locked"), 1u) << run.err;
    EXPECT_FALSE(file_exists(dir.file(map_name(0))));
  }
  for (const Interface interface : {Interface::classic, Interface::options}) {
    SCOPED_TRACE(std::string(interface_name(interface)) + ": map 2 held by another run");
    TempDir dir;
    prepare(dir, true);
    const int held = ::open(dir.file(map_name(1)).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // Only the input's flock fails; the other run's lock is real.
    const RunResult run = run_interface(dir, interface, "inject=flock:error=ENOLCK:when=1",
                                        {"--overwrite", "--quiet"});
    ::close(held);
    EXPECT_EQ(run.status, 30) << run.err;
    std::string expected = lock_warning("{in}", 0, "No locks available");
    if (interface == Interface::options) {
      expected += "plysect: " + map_name(1) + " is in use by another run\n";
    }
    expected +=
        "plysect: Resource temporarily unavailable\n"
        "plysect: severe (30): open failure, unit 12, file {map2}\n";
    testing::expect_diagnostic(run.err, with_paths(expected, dir));
    EXPECT_EQ(occurrences(run.err, "cannot be locked"), 1u) << run.err;
    expect_map(dir.path(), 1, untouched());
  }
  for (const bool after_first_block : {false, true}) {
    SCOPED_TRACE(after_first_block ? "SIGTERM after the first block"
                                   : "SIGTERM while the header is awaited");
    TempDir dir;
    testing::RunningCommand::Options options;
    options.cwd = dir.path();
    testing::RunningCommand run(
        {"strace", "-f", "-o", "/dev/null", "-e", injection, "--", testing::plysect_binary(),
         "--layers=3", "--lay=3,1", "--output-dir=.", "/dev/stdin"},
        options);
    if (after_first_block) {
      run.send_input(fixture().header() + fixture().block(0));
      ASSERT_TRUE(run.wait_for_output("  D :"));
    }
    // The tool, traced by strace, waits in its read of the pipe.
    pid_t tool = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      const std::vector<pid_t> below = testing::descendants_of(run.pid());
      if (!below.empty() &&
          read_file("/proc/" + std::to_string(below[0]) + "/wchan").ends_with("pipe_read")) {
        tool = below[0];
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(tool, 0) << "the run never waited for its input";
    ASSERT_EQ(::kill(tool, SIGTERM), 0);
    const RunResult ended = run.finish();
    EXPECT_EQ(ended.status, 143) << ended.err;
    const std::size_t others = after_first_block ? 2 : 0;
    EXPECT_TRUE(ended.err.starts_with(lock_warning("/dev/stdin", others, "No locks available")))
        << ended.err;
    EXPECT_EQ(occurrences(ended.err, "cannot be locked"), 1u) << ended.err;
    EXPECT_NE(ended.err.find(testing::event_line("SIGTERM")), std::string::npos) << ended.err;
    if (after_first_block) {
      EXPECT_TRUE(read_file(dir.file("stdin-lay-3.map")) == fixture().layer_map(k_nlay, 3, 1));
    }
  }
}

// Two runs at once on a file system without locks, with options: the second
// finds the layer map the first one makes (its check before the creation
// made to miss it, as when both check at the same moment) and is refused by
// the exclusive creation; the first run's maps come out whole.
TEST_F(InjectedLockFailure, TheSecondOfTwoRunsIsRefusedByTheExclusiveCreation) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("out"));
  std::filesystem::create_directory(dir.file("other"));
  write_file(dir.file("other/stdin"), fixture().bytes());
  const std::string injection = "inject=flock:error=ENOLCK";
  testing::RunningCommand::Options options;
  options.cwd = dir.path();
  testing::RunningCommand first(
      {"strace", "-f", "-o", "/dev/null", "-e", injection, "--", testing::plysect_binary(),
       "--layers=3", "--lay=3,1", "--output-dir=out", "/dev/stdin"},
      options);
  first.send_input(fixture().header() + fixture().block(0));
  ASSERT_TRUE(first.wait_for_output("  D :"));

  // -P matches the names as the check forms them, relative; the first of
  // them is the one refused.
  const std::vector<std::string> taken{"out/stdin-lay-3.map", "out/stdin-lay-1.map"};
  std::vector<std::string> argv{"sh", "-c",       "exec \"$@\" </dev/null", "sh", "strace", "-f",
                                "-o", "/dev/null"};
  for (const std::string& name : taken) argv.insert(argv.end(), {"-P", name});
  argv.insert(argv.end(), {"-e", "inject=lstat,newfstatat:error=ENOENT", "-e", injection, "--",
                           testing::plysect_binary(), "--quiet", "--layers=3", "--lay=3,1",
                           "--output-dir=out", "other/stdin"});
  const RunResult second = testing::run_command(argv, "", dir.path());
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_TRUE(second.err.ends_with("plysect: " + taken[0] + " exists; --overwrite replaces it\n"))
      << second.err;

  for (std::size_t block = 1; block < k_blocks; ++block) first.send_input(fixture().block(block));
  first.close_input();
  const RunResult ended = first.finish();
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(occurrences(ended.err, "cannot be locked"), 1u) << ended.err;
  for (const std::int32_t layer : k_layers) {
    SCOPED_TRACE(layer);
    EXPECT_TRUE(read_file(dir.file("out/stdin-lay-" + std::to_string(layer) + ".map")) ==
                fixture().layer_map(k_nlay, layer, k_blocks));
  }
}

}  // namespace
}  // namespace plysect
