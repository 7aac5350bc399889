// The console in the real tool: answers that end the run (a refused or
// unreadable answer, a line too long for memory, a terminal that hangs up)
// and a standard output that refuses every write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace plysect {
namespace {

// read_answer in the real tool: the outcome becomes the stored value, or the
// fatal diagnostic on unit -4, file "CONIN$", with the error number as status.
TEST(AnswerInput, ReadAnswerFailuresEndTheRunWithTheirDiagnostic) {
  struct Case {
    std::string input;
    std::string first_lines;
    int status;
  };
  const std::vector<Case> cases = {
      {"", "plysect: severe (24): end-of-file during read, unit -4, file CONIN$\n", 24},
      {"\n \n", "plysect: severe (24): end-of-file during read, unit -4, file CONIN$\n", 24},
      {"4\n\x1a\n", "plysect: severe (24): end-of-file during read, unit -4, file CONIN$\n", 24},
      {"abc\n", "plysect: severe (59): list-directed I/O syntax error, unit -4, file CONIN$\n", 59},
      {"4\n'2'\n", "plysect: severe (64): input conversion error, unit -4, file CONIN$\n", 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input [" + testing::escaped(c.input) + "]");
    testing::TempDir dir;
    const auto run = testing::run_plysect({"run.map"}, c.input, dir.path());
    EXPECT_EQ(run.err.substr(0, c.first_lines.size()), c.first_lines);
    EXPECT_EQ(run.status, c.status);
  }
}

TEST(AnswerInput, ReadErrorOnStandardInputGivesTheSystemErrorLine) {
  testing::TempDir dir;
  const auto run = testing::run_command(
      {"sh", "-c", "exec \"$0\" run.map <.", testing::plysect_binary()}, "", dir.path());
  const std::string lines =
      "plysect: Is a directory\n"
      "plysect: severe (39): error during read, unit -4, file CONIN$\n";
  EXPECT_EQ(run.err.substr(0, lines.size()), lines);
  EXPECT_EQ(run.status, 39);
}

// A line that never ends (/dev/zero has no line feed) fills memory: error 22,
// not a crash. The address space is limited so that this comes quickly.
TEST(AnswerInput, LineTooLongForMemoryGivesErrorTwentyTwo) {
  if (testing::k_address_sanitizer) {
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
  }
  testing::TempDir dir;
  const auto run = testing::run_command(
      {"sh", "-c", "ulimit -v 400000 && exec \"$0\" run.map </dev/zero", testing::plysect_binary()},
      "", dir.path());
  const std::string line = "plysect: severe (22): input record too long, unit -4, file CONIN$\n";
  EXPECT_EQ(run.err.substr(0, line.size()), line);
  EXPECT_EQ(run.status, 22);
}

// On a terminal hang-up the pending read fails with EIO a few milliseconds
// before SIGHUP comes: the reader gives the event handler about a second to
// end the run before it reports the failed read. Here no SIGHUP follows (the
// terminal is not the tool's controlling terminal), so error 39 comes late.
TEST(AnswerInput, TerminalReadErrorWaitsForTheHangUpBeforeReporting) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal here";
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  testing::TempDir dir;
  const std::string out = dir.file("out"), err = dir.file("err");

  // A session of its own: the terminal is not the tool's controlling
  // terminal, and the tool does not take it as one.
  const int terminal_fd = ::open(terminal.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal_fd, 0);
  testing::SpawnSetup setup;
  setup.argv = {testing::plysect_binary(), "run.map"};
  setup.fds[0] = terminal_fd;
  setup.paths = {"", out, err};
  setup.cwd = dir.path();
  setup.new_session = true;
  const pid_t pid = testing::spawn_process(setup);
  ::close(terminal_fd);

  const std::string prompt = " Give total number of WQ layers : ";
  for (int i = 0; i < 1000 && testing::read_file(out).find(prompt) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the read
  const auto hang_up = std::chrono::steady_clock::now();
  ::close(master);
  const int status = testing::wait_for_status(pid);
  const auto waited = std::chrono::steady_clock::now() - hang_up;

  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(status, 39);
  const std::string lines =
      "plysect: Input/output error\n"
      "plysect: severe (39): error during read, unit -4, file CONIN$\n";
  EXPECT_EQ(testing::read_file(err).substr(0, lines.size()), lines);
}

TEST(ConsoleOutput, RefusedWriteToStandardOutputIsErrorThirtyEight) {
  // /dev/full refuses every write with ENOSPC; the usage line is the first.
  const auto run =
      testing::run_command({"sh", "-c", "exec \"$0\" >/dev/full", testing::plysect_binary()}, "");
  EXPECT_EQ(run.status, 38);
  EXPECT_EQ(run.err.substr(0, run.err.find('\n', run.err.find('\n') + 1) + 1),
            "plysect: No space left on device\n"
            "plysect: severe (38): error during write, unit -1, file CONOUT$\n");
}

}  // namespace
}  // namespace plysect
