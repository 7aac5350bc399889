#include "runtime/events.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <span>
#include <string_view>
#include <thread>

#include "runtime/system_io.h"
#include "runtime/units.h"
#include "tests/test_support.h"
#include "tests/traceback_lines.h"

namespace plysect {
namespace {

using testing::parse_traceback;
using testing::run_forked;
using testing::Traceback;

using testing::event_line;
using testing::k_events;

// Blocks the main flow in a read that never completes, as at a prompt.
[[noreturn]] void wait_for_input_forever() {
  int never[2];
  if (::pipe(never) != 0) ::_exit(3);
  char byte = 0;
  while (::read(never[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::_exit(4);  // the end of input that cannot come
}

// Sends `signal` to the process from another thread a little later, while
// the main flow waits for input.
void send_soon(int signal) {
  std::thread([signal] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(::getpid(), signal);
  }).detach();
}

TEST(EventsDeathTest, ConsoleEventEndsTheRunWithItsDiagnosticAndStatus) {
  for (const auto& event : k_events) {
    SCOPED_TRACE(event.word);
    const auto result = run_forked([&] {
      install_event_handlers();
      send_soon(event.signal);
      wait_for_input_forever();
    });
    EXPECT_EQ(result.status, event.status);
    // A non-fatal diagnostic: no traceback, nothing on standard output.
    EXPECT_EQ(result.err, event_line(event.word));
    EXPECT_EQ(result.out, "");
  }
}

// An event that waits for the main flow ends the run at the flow's next
// write, before a byte of it goes out, through either write call.
TEST(EventsDeathTest, WaitingEventStopsTheNextWriteBeforeItLands) {
  for (const bool vectored : {false, true}) {
    SCOPED_TRACE(vectored ? "writev_all" : "write_all");
    const auto result = run_forked([vectored] {
      install_event_handlers();
      ::kill(::getpid(), SIGINT);
      while (!event_pending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      constexpr std::string_view k_late = "written after the event\n";
      if (vectored) {
        const std::span<const std::byte> piece = std::as_bytes(std::span(k_late));
        writev_all(1, std::span(&piece, 1));
      } else {
        write_all(1, k_late);
      }
      ::_exit(5);
    });
    EXPECT_EQ(result.status, 130);
    EXPECT_EQ(result.err, event_line("control-C"));
    EXPECT_EQ(result.out, "");
  }
}

TEST(EventsDeathTest, EventInheritedAsIgnoredStaysIgnored) {
  // nohup, or a background job of a script: the event must not end the run.
  const auto result = run_forked([] {
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    install_event_handlers();
    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGINT);
    send_soon(SIGQUIT);
    wait_for_input_forever();
  });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, event_line("control-BREAK"));
}

TEST(EventsDeathTest, OtherSignalsKeepTheirDefaultCourse) {
  const auto result = run_forked([] {
    install_event_handlers();
    send_soon(SIGUSR2);
    wait_for_input_forever();
  });
  EXPECT_EQ(result.status, 128 + SIGUSR2);
  EXPECT_EQ(result.err, "");
}

// Registers unit 13 on a descriptor that is not open, so that closing it
// fails, and optionally holds it as a transfer in progress would.
TEST(EventsDeathTest, EventClosesTheUnitsThatNoTransferHolds) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "idle");
    const auto result = run_forked([held] {
      install_event_handlers();
      OpenUnit unit;
      unit.number = 13;
      unit.fd = 987;
      unit.name = "/x/run-lay-3.map";
      register_unit(unit);
      if (held) {
        UnitHold hold(unit);
        send_soon(SIGINT);
        wait_for_input_forever();
      }
      send_soon(SIGINT);
      wait_for_input_forever();
    });
    if (held) {
      // The close skipped the unit in the middle of its transfer.
      EXPECT_EQ(result.status, 130);
      EXPECT_EQ(result.err, event_line("control-C"));
    } else {
      // The close reached the unit, failed and ended the run with error 28,
      // whose traceback starts where the event thread ended the run.
      EXPECT_EQ(result.status, 28);
      const Traceback traceback = parse_traceback(result.err);
      EXPECT_EQ(traceback.before,
                event_line("control-C") +
                    "plysect: severe (28): CLOSE error, unit 13, file /x/run-lay-3.map\n");
      if (!testing::k_have_traceback) continue;
      ASSERT_TRUE(traceback.has_header) << result.err;
      ASSERT_FALSE(traceback.frames.empty());
      if (!testing::k_have_routine_names) continue;
      EXPECT_EQ(traceback.frames[0].routine, "end_on_console_ev");
      EXPECT_EQ(traceback.frames[0].source, "events.cc");
    }
  }
}

TEST(Events, MachineExceptionClassification) {
  constexpr std::uintptr_t low = 0x7ff000000000;
  struct Case {
    const char* what;
    int signal;
    int si_code;
    std::uintptr_t address;
    DiagnosticCode code;
    long number;
  };
  const Case cases[] = {
      {"null write", SIGSEGV, SEGV_MAPERR, 8, k_access_violation, 0},
      {"write to read-only page", SIGSEGV, SEGV_ACCERR, 0x555500001000, k_access_violation, 0},
      {"just below the stack", SIGSEGV, SEGV_MAPERR, low - 12, k_stack_overflow, 0},
      {"a big frame below the stack", SIGSEGV, SEGV_MAPERR, low - k_stack_guard_size,
       k_stack_overflow, 0},
      {"beyond the guard", SIGSEGV, SEGV_MAPERR, low - k_stack_guard_size - 1, k_access_violation,
       0},
      {"inside the stack", SIGSEGV, SEGV_ACCERR, low + 100, k_access_violation, 0},
      {"general protection", SIGSEGV, SI_KERNEL, 0, k_access_violation, 0},
      {"integer divide", SIGFPE, FPE_INTDIV, 0, k_integer_divide_by_zero, 0},
      {"integer overflow", SIGFPE, FPE_INTOVF, 0, k_other_exception, SIGFPE},
      {"float divide", SIGFPE, FPE_FLTDIV, 0, k_other_exception, SIGFPE},
      {"illegal instruction", SIGILL, ILL_ILLOPN, 0, k_other_exception, SIGILL},
      {"bus error", SIGBUS, BUS_ADRERR, 0x1000, k_other_exception, SIGBUS},
      {"breakpoint", SIGTRAP, SI_KERNEL, 0, k_other_exception, SIGTRAP},
      {"kill -SEGV", SIGSEGV, SI_USER, low - 12, k_other_exception, SIGSEGV},
      {"sigqueue SIGFPE", SIGFPE, SI_QUEUE, 0, k_other_exception, SIGFPE},
      {"tgkill SIGBUS", SIGBUS, SI_TKILL, 0, k_other_exception, SIGBUS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const MachineException exception =
        classify_machine_exception(c.signal, c.si_code, c.address, low);
    EXPECT_EQ(exception.code, c.code);
    EXPECT_EQ(exception.number, c.number);
  }
  // Without known stack bounds there is no stack overflow to tell.
  EXPECT_EQ(classify_machine_exception(SIGSEGV, SEGV_MAPERR, 8, 0).code, k_access_violation);
}

}  // namespace
}  // namespace plysect
