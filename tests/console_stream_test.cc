#include "runtime/console_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "console/progress_line.h"
#include "runtime/termination.h"
#include "tests/test_support.h"
#include "tests/traceback_lines.h"

namespace plysect {
namespace {

using testing::run_forked;

// The line break before a fatal diagnostic: as it always was without a
// progress line; after an open progress line, CR LF, which ends it.
TEST(ConsoleStream, LineBreakBeforeADiagnostic) {
  struct Case {
    const char* what;
    ConsoleStyle style;
    std::string before;  // console text written first
    bool progress;       // then a progress state, left open
    std::string out;     // all of standard output
  };
  const Case cases[] = {
      {"classic", ConsoleStyle::classic, "", false, "\n"},
      {"classic after a prompt", ConsoleStyle::classic, "P: ", false, "P: \n"},
      {"classic after a line", ConsoleStyle::classic, "L\r\n", false, "L\r\n\n"},
      {"options", ConsoleStyle::options, "", false, ""},
      {"options after a prompt", ConsoleStyle::options, "P: ", false, "P: \n"},
      {"options after a line", ConsoleStyle::options, "L\r\n", false, "L\r\n"},
      {"quiet after a prompt", ConsoleStyle::quiet, "P: ", false, ""},
      {"options, progress open", ConsoleStyle::options, "L\r\n", true, "L\r\n\rblock 1\r\n"},
      {"classic, progress open", ConsoleStyle::classic, "", true, "\rblock 1\r\n"},
      {"quiet, progress asked for", ConsoleStyle::quiet, "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = run_forked([&] {
      set_console_style(c.style);
      write_console(c.before);
      if (c.progress) write_progress_to_console("\rblock 1", true);
      write_diagnostic_line_break();
      if (progress_line_open()) std::_Exit(3);
    });
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, 255);
  }
}

TEST(ConsoleStream, AProgressLineIsEndedOnce) {
  const auto result = run_forked([] {
    set_console_style(ConsoleStyle::options);
    write_progress_to_console("\rblock 1", true);
    if (!progress_line_open()) std::_Exit(3);
    end_progress_line();  // before a warning, say
    end_progress_line();
    write_diagnostic_line_break();
    write_progress_to_console("\rblock 2", true);  // drawn again after the warning
    write_progress_to_console("\rblock 3\r\n", false);
    if (progress_line_open()) std::_Exit(4);
    end_progress_line();
    write_diagnostic_line_break();
  });
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "\rblock 1\r\n\rblock 2\rblock 3\r\n");
}

TEST(ConsoleStream, TheLastProgressStateStaysOnScreen) {
  const auto result = run_forked([] {
    set_console_style(ConsoleStyle::options);
    ProgressLine progress(1, [] { return std::chrono::steady_clock::time_point{}; });
    progress.update(1, {0, 0}, 8);
    if (!progress_line_open()) std::_Exit(3);
    progress.finish();
    if (progress_line_open()) std::_Exit(4);
    write_diagnostic_line_break();
  });
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "\rblock 1 of 1  day 0 hour 0\rblock 1 of 1  day 0 hour 0\r\n");
}

// A fatal diagnostic during a cut starts on a line of its own.
[[gnu::noinline]] void raise_write_error() {
  raise_fatal(k_error_during_write, 11, "/x/run-lay-1.map");
}

TEST(ConsoleStream, FatalDiagnosticEndsTheProgressLine) {
  const auto result = run_forked([] {
    set_console_style(ConsoleStyle::options);
    write_progress_to_console("\rblock 7 of 9", true);
    std::thread(raise_write_error).join();  // a shallow stack: the walk ends early
  });
  EXPECT_EQ(result.status, 38);
  EXPECT_TRUE(result.err.starts_with(
      "plysect: severe (38): error during write, unit 11, file /x/run-lay-1.map\n"))
      << result.err;
  // With a traceback or without one, the progress line is ended first.
  EXPECT_EQ(result.out, "\rblock 7 of 9\r\n");
}

// A refusal and a warning also start on a line of their own.
TEST(ConsoleStream, RefusalsAndWarningsEndTheProgressLine) {
  const auto refused = run_forked([] {
    set_console_style(ConsoleStyle::options);
    write_progress_to_console("\rblock 2 of 9", true);
    end_run_with_message("plysect: no substance is named 'salnity'");
  });
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "\rblock 2 of 9\r\n");
  const auto warned = run_forked([] {
    set_console_style(ConsoleStyle::options);
    write_progress_to_console("\rblock 3 of 9", true);
    raise_diagnostic(k_console_event, DiagnosticValues{.text = "CTRL-C"});
    write_progress_to_console("\rblock 4 of 9", true);
    end_run();
  });
  EXPECT_EQ(warned.out, "\rblock 3 of 9\r\n\rblock 4 of 9") << warned.out;
}

}  // namespace
}  // namespace plysect
