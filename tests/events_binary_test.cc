// Console events and machine exceptions in the real binary: waiting at its
// first prompt, relaying, or busy writing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/map_fixture.h"
#include "tests/test_support.h"
#include "tests/traceback_lines.h"

namespace plysect {
namespace {

using testing::find_frame;
using testing::make_fixture;
using testing::MapFixture;
using testing::parse_traceback;
using testing::read_file;
using testing::RunningCommand;
using testing::source_line_of;
using testing::TempDir;
using testing::Traceback;
using testing::write_file;

using testing::event_line;
using testing::k_events;

constexpr std::string_view k_first_prompt = " \r\n Give total number of WQ layers : ";

// Starts the binary on run.map in `options.cwd` and waits until it waits for
// the first answer.
std::unique_ptr<RunningCommand> start_at_first_prompt(const RunningCommand::Options& options = {}) {
  auto run = std::make_unique<RunningCommand>(
      std::vector<std::string>{testing::plysect_binary(), "run.map"}, options);
  EXPECT_TRUE(run->wait_for_output(k_first_prompt)) << "no prompt";
  EXPECT_TRUE(run->wait_until_blocked_in({SYS_read})) << "no read of the answer";
  return run;
}

TEST(EventsBinary, ConsoleEventAtAPrompt) {
  for (const auto& event : k_events) {
    SCOPED_TRACE(event.word);
    auto run = start_at_first_prompt();
    run->send_signal(event.signal);
    const auto result = run->finish();
    EXPECT_EQ(result.status, event.status);
    EXPECT_EQ(result.err, event_line(event.word));
    // No traceback, so no line break after the open prompt either.
    EXPECT_EQ(result.out, k_first_prompt);
  }
}

// SIGPIPE and SIGXFSZ are ignored, so that a closed output or a file past the
// size limit fails its write (error 38); sent by another process, they change
// nothing: the run goes on and ends complete.
TEST(EventsBinary, PipeAndFileSizeSignalsAreIgnored) {
  const MapFixture fixture = make_fixture(2, 6, 3);
  for (const int signal : {SIGPIPE, SIGXFSZ}) {
    SCOPED_TRACE(::sigabbrev_np(signal));
    TempDir dir;
    write_file(dir.file("run.map"), fixture.bytes());
    RunningCommand::Options options;
    options.cwd = dir.path();
    auto run = start_at_first_prompt(options);
    run->send_signal(signal);
    run->send_input("2\n2\n1\n2\n");
    const auto result = run->finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(dir.file("run-lay-1.map")), fixture.layer_map(2, 1, 3));
    EXPECT_EQ(read_file(dir.file("run-lay-2.map")), fixture.layer_map(2, 2, 3));
  }
}

// The relay waits for the rest of a time block from an input FIFO that the
// test holds open: five blocks are in every layer map when the event comes.
TEST(EventsBinary, ConsoleEventDuringTheRelay) {
  const MapFixture fixture = make_fixture(2, 6, 8);
  for (const auto& event : k_events) {
    SCOPED_TRACE(event.word);
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("run.map").c_str(), 0644), 0);
    const int input = ::open(dir.file("run.map").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input, 0);
    std::string fed = fixture.header();
    for (std::size_t b = 0; b < 5; ++b) fed += fixture.block(b);
    fed += fixture.block(5).substr(0, 10);
    ASSERT_EQ(::write(input, fed.data(), fed.size()), static_cast<ssize_t>(fed.size()));

    RunningCommand::Options options;
    options.cwd = dir.path();
    RunningCommand run({testing::plysect_binary(), "run.map"}, options);
    run.send_input("2\n2\n1\n2\n");
    ASSERT_TRUE(run.wait_for_output("  D :", 5)) << "no five blocks relayed";
    ASSERT_TRUE(run.wait_until_blocked_in({SYS_read})) << "no read of the sixth block";
    run.send_signal(event.signal);
    const auto result = run.finish();
    ::close(input);
    EXPECT_EQ(result.status, event.status);
    EXPECT_EQ(result.err, event_line(event.word));
    EXPECT_EQ(read_file(dir.file("run-lay-1.map")), fixture.layer_map(2, 1, 5));
    EXPECT_EQ(read_file(dir.file("run-lay-2.map")), fixture.layer_map(2, 2, 5));
  }
}

// Layer map 2 is a FIFO whose reader does not read: the write of the first
// block stops when the pipe is full, and the event comes in the middle of
// that transfer. The close passes over the held unit, the other maps are
// whole, and layer map 2 holds its header and the block cut short.
TEST(EventsBinary, ConsoleEventInTheMiddleOfAWrite) {
  // 20000 segments per layer: 80004 bytes per block, more than a pipe holds.
  const MapFixture fixture = make_fixture(1, 40000, 2);
  TempDir dir;
  write_file(dir.file("run.map"), fixture.bytes());
  ASSERT_EQ(::mkfifo(dir.file("run-lay-2.map").c_str(), 0644), 0);
  const int reader = ::open(dir.file("run-lay-2.map").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::size_t header_size = fixture.layer_header(2, 2).size();

  RunningCommand::Options options;
  options.cwd = dir.path();
  RunningCommand run({testing::plysect_binary(), "run.map"}, options);
  run.send_input("2\n2\n1\n2\n");
  // The block is on its way into the pipe, where it does not fit: the write
  // waits.
  int held = 0;
  for (int tries = 0; tries < 2000 && held <= static_cast<int>(header_size); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::ioctl(reader, FIONREAD, &held);
  }
  ASSERT_GT(held, static_cast<int>(header_size)) << "the block never came";
  ASSERT_TRUE(run.wait_until_blocked_in({SYS_write, SYS_writev}));
  run.send_signal(SIGHUP);
  ASSERT_TRUE(run.wait_for_exit());
  const auto result = run.finish();
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, event_line("window-CLOSE"));

  EXPECT_EQ(read_file(dir.file("run-lay-1.map")), fixture.layer_map(2, 1, 1));
  std::string cut;
  char buffer[65536];
  for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) {
    cut.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(reader);
  const std::string whole = fixture.layer_map(2, 2, 1);
  ASSERT_GT(whole.size(), cut.size());
  EXPECT_GT(cut.size(), header_size);
  EXPECT_TRUE(cut == whole.substr(0, cut.size())) << "not the start of the layer map";
}

// Until the dialogue, the binary's only write is the usage line: with a full
// standard output pipe it waits in that write, as in a progress line when
// the console does not keep up.
std::unique_ptr<RunningCommand> start_blocked_in_write() {
  RunningCommand::Options options;
  options.full_output_pipe = true;
  auto run = std::make_unique<RunningCommand>(std::vector<std::string>{testing::plysect_binary()},
                                              options);
  EXPECT_TRUE(run->wait_until_blocked_in({SYS_write})) << "the binary never blocked in its write";
  return run;
}

TEST(EventsBinary, ConsoleEventWhileWriting) {
  for (const auto& event : k_events) {
    SCOPED_TRACE(event.word);
    auto run = start_blocked_in_write();
    run->send_signal(event.signal);
    // Not reading: the blocked write must not complete before the end.
    ASSERT_TRUE(run->wait_for_exit()) << "no end after the event";
    const auto result = run->finish();
    EXPECT_EQ(result.status, event.status);
    EXPECT_EQ(result.err, event_line(event.word));
    EXPECT_EQ(result.out, "");
  }
}

// A fault signal sent by another process is no fault: error 172 with the
// signal's number, and the traceback shows where the main flow was.
TEST(EventsBinary, FaultSignalSentByAProcess) {
  auto run = start_at_first_prompt();
  run->send_signal(SIGSEGV);
  const auto result = run->finish();
  EXPECT_EQ(result.status, 172);
  const Traceback traceback = parse_traceback(result.err);
  EXPECT_EQ(traceback.before,
            "plysect: severe (172): Program Exception - exception code = 0xb (11)\n");
  if (!testing::k_have_traceback) {
    EXPECT_FALSE(traceback.has_header);
    EXPECT_EQ(result.out, k_first_prompt);
    return;
  }
  ASSERT_TRUE(traceback.has_header) << result.err;
  EXPECT_EQ(traceback.after, "") << result.err;
  if (!testing::k_have_routine_names) return;
  const auto* answer = find_frame(traceback, "read_answer");
  ASSERT_NE(answer, nullptr) << result.err;
  EXPECT_EQ(answer->image, "plysect");
  EXPECT_EQ(answer->source, "answer_input.cc");
  const auto* dialogue = find_frame(traceback, "ask_run_settings");
  ASSERT_NE(dialogue, nullptr) << result.err;
  EXPECT_EQ(dialogue->source, "dialogue.cc");
  EXPECT_NE(find_frame(traceback, "run_plysect"), nullptr) << result.err;
  EXPECT_NE(find_frame(traceback, "main"), nullptr) << result.err;
  // The handler and the report are no part of it.
  for (const auto& frame : traceback.frames) {
    EXPECT_NE(frame.source, "events.cc") << frame.text;
    EXPECT_NE(frame.source, "termination.cc") << frame.text;
  }
  // The walk's line break ends the open prompt line.
  EXPECT_EQ(result.out, std::string(k_first_prompt) + "\n");
}

// Real faults inside the running tool: a preloaded library makes the read of
// the first answer fault.
TEST(EventsBinary, MachineExceptionInTheTool) {
  struct Case {
    const char* fault;
    std::string line;
    int status;
    const char* fault_routine;
  };
  const Case cases[] = {
      {"null-write", "plysect: severe (157): Program Exception - access violation\n", 157, "fault"},
      {"divide-by-zero", "plysect: severe (164): Program Exception - integer divide by zero\n", 164,
       "fault"},
      {"trap", "plysect: severe (172): Program Exception - exception code = 0x4 (4)\n", 172,
       "fault"},
      {"stack-overflow", "plysect: severe (170): Program Exception - stack overflow\n", 170,
       "recurse"},
  };
  const int read_line = source_line_of("console/line_source.cc", "::read(m_fd");
  ASSERT_GT(read_line, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    std::vector<std::string> argv{testing::plysect_binary(), "run.map"};
    const bool overflow = std::string_view(c.fault) == "stack-overflow";
    if (overflow) {
      // A small stack keeps the endless recursion short.
      argv.insert(argv.begin(), {"sh", "-c", "ulimit -s 1024 && exec \"$0\" \"$@\""});
    }
    RunningCommand::Options options;
    options.env = {"LD_PRELOAD=" PLYSECT_FAULT_SHIM, std::string("PLYSECT_FAULT=") + c.fault,
                   // The preloaded library is no sanitized code.
                   "ASAN_OPTIONS=verify_asan_link_order=0"};
    RunningCommand run(argv, options);
    const auto result = run.finish();
    EXPECT_EQ(result.status, c.status);
    const Traceback traceback = parse_traceback(result.err);
    EXPECT_EQ(traceback.before, c.line);
    if (!testing::k_have_traceback) {
      EXPECT_FALSE(traceback.has_header);
      EXPECT_EQ(result.out, k_first_prompt);
      continue;
    }
    ASSERT_TRUE(traceback.has_header) << result.err;
    ASSERT_FALSE(traceback.frames.empty()) << result.err;
    EXPECT_EQ(traceback.after, "") << result.err;
    if (!testing::k_have_routine_names) continue;
    // The walk starts at the faulting instruction.
    EXPECT_EQ(traceback.frames[0].routine, c.fault_routine) << result.err;
    EXPECT_EQ(traceback.frames[0].source, "fault_shim.cc");
    if (overflow) {
      // Endless frames: the traceback stops at 20, and nothing goes to
      // standard output after the prompt.
      EXPECT_EQ(traceback.frames.size(), 20u);
      EXPECT_EQ(result.out, k_first_prompt);
      continue;
    }
    // Then the tool's own routines, with their lines and sources.
    bool read_call_shown = false;
    for (const auto& frame : traceback.frames) {
      if (frame.image == "plysect" && frame.source == "line_source.cc" &&
          frame.line == std::to_string(read_line)) {
        read_call_shown = true;
      }
    }
    EXPECT_TRUE(read_call_shown) << result.err;
    const auto* answer = find_frame(traceback, "read_answer");
    ASSERT_NE(answer, nullptr) << result.err;
    EXPECT_EQ(answer->source, "answer_input.cc");
    const auto* dialogue = find_frame(traceback, "ask_run_settings");
    ASSERT_NE(dialogue, nullptr) << result.err;
    EXPECT_EQ(dialogue->source, "dialogue.cc");
    const auto* driver = find_frame(traceback, "run_plysect");
    ASSERT_NE(driver, nullptr) << result.err;
    EXPECT_EQ(driver->source, "driver.cc");
    EXPECT_NE(find_frame(traceback, "main"), nullptr) << result.err;
    // The walk's line break ends the open prompt line.
    EXPECT_EQ(result.out, std::string(k_first_prompt) + "\n");
  }
}

}  // namespace
}  // namespace plysect
