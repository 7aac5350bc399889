// The real binary on a real system, at the edges where an ordinary Linux
// environment differs from a tidy test run: standard streams that are closed
// when the tool starts, an input that other runs read or write at the same
// time, an address space too small for one time block, long file names in
// deep directories, and standard output that takes fewer bytes than offered.
//
// Every run here is a process of its own, started by a small launcher that
// can close or redirect each standard stream, add environment entries, set
// resource limits and pick the working directory. The expected layer maps
// come from the map fixture, independently of the tool's code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/map_fixture.h"
#include "tests/test_support.h"
#include "tests/traceback_lines.h"

namespace plysect {
namespace {

using testing::k_address_sanitizer;
using testing::MapFixture;
using testing::read_file;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

using Clock = std::chrono::steady_clock;

// One run of the binary and the environment it starts in.
struct Launch {
  std::vector<std::string> args{};  // argument 1 onwards
  std::string answers{};            // standard input, from a regular file
  std::string cwd{};                // the current one when empty
  // Descriptors 0, 1, 2 left closed when the binary starts.
  std::array<bool, 3> closed{};
  // Standard output goes to this regular file instead of a pipe (a file
  // size limit applies to regular files only); the result holds its bytes.
  std::string stdout_file{};
  std::vector<std::string> env{};  // NAME=value entries added to the environment
  rlim_t address_space = RLIM_INFINITY;
  rlim_t file_size = RLIM_INFINITY;
};

// Moves `fd` above the standard descriptors, close-on-exec.
int lift(int fd) {
  if (fd < 0) return fd;
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return lifted;
}

// Runs the binary as `launch` says and waits for its end; standard output and
// error are collected through pipes (standard output through the file when
// one is named). A run still going after a minute is killed (status -1).
RunResult launch_plysect(const Launch& launch) {
  TempDir io;
  const std::string answers_path = io.file("answers");
  write_file(answers_path, launch.answers);

  std::vector<std::string> argv{testing::plysect_binary()};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  const std::vector<std::string> env = testing::environment_with(launch.env);
  const std::vector<char*> argv_pointers = testing::pointers_to(argv);
  const std::vector<char*> env_pointers = testing::pointers_to(env);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    testing::reset_signals_in_child();
    if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) ::_exit(250);
    const rlimit address_space{launch.address_space, launch.address_space};
    const rlimit file_size{launch.file_size, launch.file_size};
    if (::setrlimit(RLIMIT_AS, &address_space) != 0 || ::setrlimit(RLIMIT_FSIZE, &file_size) != 0) {
      ::_exit(251);
    }
    const int in = lift(::open(answers_path.c_str(), O_RDONLY));
    const int out =
        launch.stdout_file.empty()
            ? out_pipe[1]
            : lift(::open(launch.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    const std::array<int, 3> targets{in, out, err_pipe[1]};
    for (int fd = 0; fd < 3; ++fd) {
      const int from = targets[static_cast<std::size_t>(fd)];
      if (launch.closed[static_cast<std::size_t>(fd)]) {
        ::close(fd);
      } else if (from < 0 || ::dup2(from, fd) < 0) {
        ::_exit(252);
      }
    }
    ::execve(argv_pointers[0], argv_pointers.data(), env_pointers.data());
    ::_exit(253);
  }

  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult result;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  std::array<pollfd, 2> streams{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> into{&result.out, &result.err};
  bool timed_out = false;
  while (streams[0].fd >= 0 || streams[1].fd >= 0) {
    if (Clock::now() > deadline) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(streams.data(), streams.size(), 100) < 0 && errno != EINTR) break;
    for (std::size_t s = 0; s < streams.size(); ++s) {
      if (streams[s].fd < 0 || streams[s].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(streams[s].fd, buffer, sizeof buffer);
      if (n > 0) {
        into[s]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(streams[s].fd);
        streams[s].fd = -1;  // poll skips negative descriptors
      }
    }
  }
  for (const auto& stream : streams) {
    if (stream.fd >= 0) ::close(stream.fd);
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (!launch.stdout_file.empty()) result.out = read_file(launch.stdout_file);
  result.status = timed_out ? -1 : testing::exit_status_of(wstatus);
  return result;
}

std::string canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

// The names in directory `path`.
std::set<std::string> directory_names(const std::string& path) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// ---------------------------------------------------------------------------
// Closed standard streams. A file opened while a standard descriptor is free
// takes its place; the console text and the diagnostics meant for that stream
// would then land in the file. None of them may reach the input.

// 1 substance, 4000 segments (4 layers of 1000), 2 blocks.
const MapFixture& big_fixture() {
  static const MapFixture made = testing::make_fixture(1, 4000, 2);
  return made;
}

struct ClosedStreamCase {
  const char* what;
  std::string input_bytes;
  const char* input_name;
  const char* answers;
  int status;
  // The start of standard error, when it is open.
  std::string err_start;
  // Layer 2 of 4 in run-lay-2.map after a whole run.
  bool cuts_layer_two;
};

std::vector<ClosedStreamCase> closed_stream_cases() {
  const MapFixture& fixture = big_fixture();
  return {
      {"refusal after the header", fixture.bytes(), "run.map", "7\n1\n1\n", 1,
       " noseg not a multiple of Nr layers !\r\n", false},
      {"input that ends in its header", fixture.bytes().substr(0, 100), "run.map", "4\n1\n1\n", 24,
       "plysect: severe (24): end-of-file during read, unit 10, file ", false},
      {"layer map in a missing directory", fixture.bytes(), "missing/../run.map", "4\n1\n1\n", 29,
       "plysect: severe (29): file not found, unit 11, file ", false},
      {"normal run", fixture.bytes(), "run.map", "4\n1\n2\n", 0, "", true},
  };
}

TEST(ClosedStandardStreams, NothingReachesTheInputAndTheStatusStays) {
  for (const auto& c : closed_stream_cases()) {
    for (const int closed : {1, 2}) {
      SCOPED_TRACE(std::string(c.what) + ", descriptor " + std::to_string(closed) + " closed");
      TempDir dir;
      write_file(dir.file("run.map"), c.input_bytes);
      Launch launch;
      launch.args = {c.input_name};
      launch.answers = c.answers;
      launch.cwd = dir.path();
      launch.closed[static_cast<std::size_t>(closed)] = true;
      const RunResult result = launch_plysect(launch);

      EXPECT_EQ(result.status, c.status);
      EXPECT_EQ(read_file(dir.file("run.map")), c.input_bytes);
      if (closed != 2) {
        EXPECT_TRUE(result.err.starts_with(c.err_start)) << result.err;
      }
      if (c.cuts_layer_two) {
        EXPECT_EQ(read_file(dir.file("run-lay-2.map")), big_fixture().layer_map(4, 2, 2));
        EXPECT_EQ(directory_names(dir.path()), (std::set<std::string>{"run.map", "run-lay-2.map"}));
      } else {
        EXPECT_EQ(directory_names(dir.path()), std::set<std::string>{"run.map"});
      }
    }
  }
}

TEST(ClosedStandardStreams, ClosedInputGivesNoAnswers) {
  TempDir dir;
  const std::string input = big_fixture().bytes();
  write_file(dir.file("run.map"), input);
  Launch launch;
  launch.args = {"run.map"};
  launch.cwd = dir.path();
  launch.closed[0] = true;
  const RunResult result = launch_plysect(launch);

  EXPECT_EQ(result.status, 24);
  EXPECT_TRUE(result.err.starts_with(
      "plysect: severe (24): end-of-file during read, unit -4, file CONIN$\n"))
      << result.err;
  EXPECT_EQ(read_file(dir.file("run.map")), input);
  EXPECT_EQ(directory_names(dir.path()), std::set<std::string>{"run.map"});
}

// ---------------------------------------------------------------------------
// Sharing: inputs are read under a shared lock, layer maps written under an
// exclusive one, across processes.

// 2 substances, 20 segments (2 layers of 10), 3 blocks.
const MapFixture& shared_fixture() {
  static const MapFixture made = testing::make_fixture(2, 20, 3);
  return made;
}

// All bytes from `fd` up to its end; throws after `seconds`.
std::string drain(int fd, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  std::string bytes;
  for (;;) {
    if (Clock::now() > deadline) throw std::runtime_error("no end of data in time");
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(SharedInput, RunsMeetAtTheInputAndAtALayerMap) {
  const MapFixture& fixture = shared_fixture();
  TempDir root;
  for (const char* sub : {"a", "b", "c", "d"}) std::filesystem::create_directory(root.file(sub));
  const std::string a = root.file("a");
  write_file(a + "/run.map", fixture.bytes());
  ASSERT_EQ(::mkfifo((a + "/run-lay-2.map").c_str(), 0644), 0);

  // Run A holds its input (shared) and its first layer map (exclusive) while
  // it waits for a reader of its second layer map, the FIFO.
  testing::RunningCommand::Options options;
  options.cwd = a;
  testing::RunningCommand run_a({testing::plysect_binary(), "run.map"}, options);
  run_a.send_input("2\n2\n1\n2\n");
  run_a.close_input();
  const std::string a_header = fixture.layer_header(2, 1);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (read_file(a + "/run-lay-1.map") != a_header) {
    ASSERT_LT(Clock::now(), deadline) << "run A never wrote its first layer map's header";
    ::usleep(10000);
  }

  {
    SCOPED_TRACE("B reads A's input");
    const std::string b = root.file("b");
    std::filesystem::create_symlink("../a/run.map", b + "/run.map");
    const RunResult result =
        launch_plysect({.args = {"run.map"}, .answers = "2\n1\n1\n", .cwd = b});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(b + "/run-lay-1.map"), fixture.layer_map(2, 1, 3));
  }
  {
    SCOPED_TRACE("C writes its layer map onto A's input");
    const std::string c = root.file("c");
    write_file(c + "/x.map", fixture.bytes());
    std::filesystem::create_symlink("../a/run.map", c + "/x-lay-1.map");
    const RunResult result = launch_plysect({.args = {"x.map"}, .answers = "2\n1\n1\n", .cwd = c});
    EXPECT_EQ(result.status, 30);
    EXPECT_TRUE(
        result.err.starts_with("plysect: Resource temporarily unavailable\n"
                               "plysect: severe (30): open failure, unit 11, file " +
                               canonical(c) + "/x-lay-1.map\n"))
        << result.err;
  }
  {
    SCOPED_TRACE("D reads the layer map A is writing");
    const std::string input = canonical(a) + "/run-lay-1.map";
    const RunResult result =
        launch_plysect({.args = {input}, .answers = "2\n1\n1\n", .cwd = root.file("d")});
    EXPECT_EQ(result.status, 30);
    EXPECT_TRUE(
        result.err.starts_with("plysect: Resource temporarily unavailable\n"
                               "plysect: severe (30): open failure, unit 10, file " +
                               input + "\n"))
        << result.err;
    EXPECT_EQ(directory_names(root.file("d")), std::set<std::string>{});
  }

  // A goes on once its FIFO has a reader.
  const int fifo = ::open((a + "/run-lay-2.map").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  const std::string second_map = drain(fifo, 20);
  ::close(fifo);
  const RunResult result_a = run_a.finish();
  EXPECT_EQ(result_a.status, 0) << result_a.err;
  EXPECT_EQ(second_map, fixture.layer_map(2, 2, 3));
  EXPECT_EQ(read_file(a + "/run-lay-1.map"), fixture.layer_map(2, 1, 3));
  EXPECT_EQ(read_file(a + "/run.map"), fixture.bytes());
}

TEST(SharedInput, InputIsOnlyRead) {
  const MapFixture& fixture = shared_fixture();
  TempDir dir;
  const std::string input = dir.file("run.map");
  write_file(input, fixture.bytes());
  // A modification time in the past, so that any change shows.
  const timespec then[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, input.c_str(), then, 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(input.c_str(), &before), 0);

  // A watcher of the input must see it closed after reading, never after
  // writing: a file opened for writing is "closed after writing" to it even
  // when not one byte was written.
  const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(::inotify_add_watch(watcher, input.c_str(),
                                IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE),
            0);

  const RunResult result =
      launch_plysect({.args = {"run.map"}, .answers = "2\n2\n2\n1\n", .cwd = dir.path()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir.file("run-lay-2.map")), fixture.layer_map(2, 2, 3));

  struct stat after {};
  ASSERT_EQ(::stat(input.c_str(), &after), 0);
  EXPECT_EQ(read_file(input), fixture.bytes());
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  std::uint32_t seen = 0;
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t n = ::read(watcher, events, sizeof events);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      seen |= event->mask;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watcher);
  EXPECT_NE(seen & IN_CLOSE_NOWRITE, 0u) << "the watcher saw no close of the input";
  EXPECT_EQ(seen & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE), 0u) << "events: " << std::hex << seen;
}

// ---------------------------------------------------------------------------
// Memory refused: a diagnostic, never an abort.

constexpr std::string_view k_no_memory = "plysect: severe (41): insufficient virtual memory\n";

TEST(MemoryRefused, BlockTableAtTheLimitsUnderAnAddressSpaceLimit) {
  if (k_address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer cannot run under an address space limit";
  // 120 substances of 235000 segments: 112.8 MB for one time block, more than
  // the whole address space allowed. No block is needed: the block table is
  // taken once the header has been read.
  MapFixture fixture = testing::make_fixture(0, 235000, 0);
  for (int s = 1; s <= 120; ++s) fixture.names.push_back("Substance " + std::to_string(s));
  TempDir dir;
  write_file(dir.file("run.map"), fixture.bytes());

  const RunResult result = launch_plysect({.args = {"run.map"},
                                           .answers = "1\n1\n1\n",
                                           .cwd = dir.path(),
                                           .address_space = 100'000'000});
  EXPECT_EQ(result.status, 41);
  const std::string expected_start =
      std::string(k_no_memory) +
      (testing::k_have_traceback ? std::string(testing::k_traceback_header) : "");
  EXPECT_TRUE(result.err.starts_with(expected_start)) << result.err;
  EXPECT_EQ(directory_names(dir.path()), std::set<std::string>{"run.map"});
}

TEST(MemoryRefused, AnAnswerTooLongForMemoryIsError22) {
  if (k_address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer cannot run under an address space limit";
  // A floating answer of 60 MiB: its line fits (the line buffer grows to 64
  // MiB, 96 MiB while it doubles), but the token's spelled-out copy does not,
  // within about 110 MiB beyond the tool's own 15 MB.
  std::string answer = "1";
  answer.append(std::size_t{60} << 20, '0');
  answer += "e0\n";
  TempDir dir;
  const RunResult result = launch_plysect(
      {.args = {"run.map"}, .answers = answer, .cwd = dir.path(), .address_space = 130'000'000});
  EXPECT_EQ(result.status, 22) << result.err.substr(0, 200);
  EXPECT_TRUE(
      result.err.starts_with("plysect: severe (22): input record too long, unit -4, file CONIN$\n"))
      << result.err.substr(0, 200);
  EXPECT_EQ(directory_names(dir.path()), std::set<std::string>{});
}

// ---------------------------------------------------------------------------
// Long names: the input name and the layer map names are used whole.

// 2 substances, 22 segments (11 layers of 2), 2 blocks.
const MapFixture& layered_fixture() {
  static const MapFixture made = testing::make_fixture(2, 22, 2);
  return made;
}

// A relative input name of `length` characters ending in ".map", through
// `depth` directories of 59 characters each; no full stop before ".map".
std::string long_input_name(std::size_t length, int depth) {
  std::string name;
  for (int d = 0; d < depth; ++d) name += std::string(59, static_cast<char>('a' + d)) + "/";
  name += std::string(length - name.size() - 4, 'm');
  name += ".map";
  return name;
}

TEST(LongNames, InputAndLayerMapNamesAreUsedWhole) {
  const MapFixture& fixture = layered_fixture();
  const struct {
    std::size_t length;
    int depth;
  } cases[] = {{98, 0}, {100, 0}, {150, 1}, {300, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE("input name of " + std::to_string(c.length) + " characters");
    TempDir dir;
    const std::string name = long_input_name(c.length, c.depth);
    ASSERT_EQ(name.size(), c.length);
    const std::filesystem::path input = std::filesystem::path(dir.path()) / name;
    std::filesystem::create_directories(input.parent_path());
    write_file(input.string(), fixture.bytes());

    const RunResult result =
        launch_plysect({.args = {name}, .answers = "11\n2\n1\n11\n", .cwd = dir.path()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string stem =
        input.filename().string().substr(0, input.filename().string().size() - 4);
    const std::string folder = input.parent_path().string();
    EXPECT_EQ(directory_names(folder),
              (std::set<std::string>{stem + ".map", stem + "-lay-1.map", stem + "-lay-11.map"}));
    EXPECT_EQ(read_file(folder + "/" + stem + "-lay-1.map"), fixture.layer_map(11, 1, 2));
    EXPECT_EQ(read_file(folder + "/" + stem + "-lay-11.map"), fixture.layer_map(11, 11, 2));
  }
}

// ---------------------------------------------------------------------------
// Standard output that takes fewer bytes than offered.

TEST(ShortConsoleWrites, ShortAndInterruptedWritesAreContinued) {
  // 3 substances, 40 segments (2 layers of 20), 4 blocks.
  const MapFixture fixture = testing::make_fixture(3, 40, 4);
  const auto run = [&fixture](const std::vector<std::string>& env, const std::string& path) {
    write_file(path + "/run.map", fixture.bytes());
    return launch_plysect(
        {.args = {"run.map"}, .answers = "2\n2\n2\n1\n", .cwd = path, .env = env});
  };
  TempDir plain_dir;
  TempDir shim_dir;
  const RunResult plain = run({}, plain_dir.path());
  const RunResult shim = run({"LD_PRELOAD=" PLYSECT_SHORT_WRITE_SHIM, "PLYSECT_SHORT_WRITE=5",
                              // The preloaded library is no sanitized code.
                              "ASAN_OPTIONS=verify_asan_link_order=0"},
                             shim_dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_NE(plain.out.find("  D :"), std::string::npos);
  EXPECT_EQ(shim.status, 0) << shim.err;
  EXPECT_EQ(shim.err, "");
  EXPECT_EQ(shim.out, plain.out);
  EXPECT_EQ(read_file(shim_dir.file("run-lay-2.map")), fixture.layer_map(2, 2, 4));
  EXPECT_EQ(read_file(shim_dir.file("run-lay-1.map")), fixture.layer_map(2, 1, 4));
}

TEST(ShortConsoleWrites, FileSizeLimitInsideAProgressLine) {
  // 1 substance, 2 segments (2 layers of 1), 6 blocks: a layer map of 188
  // header bytes and 8 per block stays well under the console transcript.
  const MapFixture fixture = testing::make_fixture(1, 2, 6);
  const std::string answers = "2\n2\n1\n2\n";
  TempDir plain_dir;
  write_file(plain_dir.file("run.map"), fixture.bytes());
  const RunResult plain =
      launch_plysect({.args = {"run.map"}, .answers = answers, .cwd = plain_dir.path()});
  ASSERT_EQ(plain.status, 0) << plain.err;

  // The limit falls 5 bytes into the third progress line: the first two
  // blocks reach the layer maps, the third does not.
  std::size_t line = std::string::npos;
  for (int k = 0; k < 3; ++k) line = plain.out.find("\r\n  D :", line + 1);
  ASSERT_NE(line, std::string::npos) << plain.out;
  const std::size_t limit = line + 2 + 5;
  ASSERT_LT(fixture.layer_map(2, 1, 2).size(), limit);

  TempDir dir;
  TempDir io;
  write_file(dir.file("run.map"), fixture.bytes());
  const RunResult result = launch_plysect({.args = {"run.map"},
                                           .answers = answers,
                                           .cwd = dir.path(),
                                           .stdout_file = io.file("stdout"),
                                           .file_size = limit});
  EXPECT_EQ(result.status, 38);
  EXPECT_TRUE(
      result.err.starts_with("plysect: File too large\n"
                             "plysect: severe (38): error during write, unit -1, file CONOUT$\n"))
      << result.err;
  EXPECT_EQ(result.out, plain.out.substr(0, limit));
  EXPECT_EQ(read_file(dir.file("run-lay-1.map")), fixture.layer_map(2, 1, 2));
  EXPECT_EQ(read_file(dir.file("run-lay-2.map")), fixture.layer_map(2, 2, 2));
}

}  // namespace
}  // namespace plysect
