#include "runtime/process.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace plysect
