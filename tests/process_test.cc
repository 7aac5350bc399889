#include "runtime/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string_view>

#include "tests/test_support.h"

namespace plysect {
namespace {

using testing::k_address_sanitizer;
using testing::RunResult;

// Memory refused and exceptions that nothing catches, in a process that the
// tool's start-up prepared: a diagnostic, never an abort.

constexpr std::string_view k_no_memory = "plysect: severe (41): insufficient virtual memory\n";
constexpr std::string_view k_internal_failure =
    "plysect: severe (8): internal consistency check failure\n";

// Ends the process through the tool's own handlers, from code that the tool
// does not catch.
[[noreturn]] __attribute__((noinline)) void throw_runtime_error() {
  throw std::runtime_error("a fault in the tool");
}
[[noreturn]] __attribute__((noinline)) void throw_bad_alloc() { throw std::bad_alloc(); }

char* volatile g_kept = nullptr;
volatile std::size_t g_huge = PTRDIFF_MAX / 2;
__attribute__((noinline)) void allocate_huge() { g_kept = new char[g_huge]; }

// An exception leaving a function that may not throw is not caught by
// anything: std::terminate runs with it pending, as for one that leaves main.
// A check of the tool's own consistency that fails ends in abort().
[[noreturn]] __attribute__((noinline)) void abort_on_a_bug() { std::abort(); }

void uncaught(void (*body)()) noexcept { body(); }

struct UncaughtCase {
  const char* what;
  void (*body)();
  int status;
  std::string_view first_line;
  bool under_address_sanitizer;  // its allocator reports a huge request itself
};

TEST(MemoryRefused, EveryRefusalAndUncaughtExceptionEndsWithADiagnostic) {
  const UncaughtCase cases[] = {
      {"uncaught runtime_error", throw_runtime_error, 8, k_internal_failure, true},
      {"uncaught bad_alloc", throw_bad_alloc, 41, k_no_memory, true},
      {"allocation refused", allocate_huge, 41, k_no_memory, false},
      {"abort", abort_on_a_bug, 172,
       "plysect: severe (172): Program Exception - exception code = 0x6 (6)\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (k_address_sanitizer && !c.under_address_sanitizer) continue;
    const RunResult result = testing::run_forked([&c] {
      prepare_process();
      uncaught(c.body);
    });
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_TRUE(result.err.starts_with(c.first_line)) << result.err;
  }
}

// A helper forked from a prepared run: no console event, SIGPIPE or refused
// allocation of the run's reaches it, a fault ends it outright, nothing is
// blocked, and it holds no descriptor but the one it keeps. Each broken rule
// is a bit of the exit status.
TEST(HelperProcess, TakesNothingOfTheRunButWhatItKeeps) {
  const RunResult result = testing::run_forked([] {
    prepare_process();
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGSEGV);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    const int kept = ::open("/dev/null", O_RDONLY);
    const int other = ::open("/dev/null", O_RDONLY);
    prepare_helper_process(kept, "plysect-helper");
    int broken = 0;
    for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE}) {
      struct sigaction now {};
      ::sigaction(signal, nullptr, &now);
      if (now.sa_handler != SIG_IGN) broken |= 1;
    }
    for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGRTMIN}) {
      struct sigaction now {};
      ::sigaction(signal, nullptr, &now);
      if (now.sa_handler != SIG_DFL || (now.sa_flags & SA_SIGINFO) != 0) broken |= 2;
    }
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (!sigisemptyset(&mask)) broken |= 4;
    if (::fcntl(kept, F_GETFD) < 0 || ::fcntl(other, F_GETFD) >= 0) broken |= 8;
    if (std::get_new_handler() != nullptr) broken |= 16;
    char name[16] = {};
    ::prctl(PR_GET_NAME, name);
    if (std::string_view(name) != "plysect-helper") broken |= 32;
    ::_exit(broken);
  });
  EXPECT_EQ(result.status, 0) << result.err;
}

}  // namespace
}  // namespace plysect
