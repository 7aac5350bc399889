/*
 * Runs print_map_info followed by end_run in a forked child where a failure is forced at the
 * system level, either by a seccomp filter that makes every pread fail or by pointing standard
 * output at /dev/full. It then checks the exit status, the system's reason and the severe
 * diagnostic, and that no summary was printed.
 */
#include "info/map_info.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <optional>

#include "runtime/termination.h"
#include "tests/map_fixture.h"
#include "tests/test_support.h"

namespace plysect {
namespace {

using testing::make_fixture;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

// From here on every pread of this process fails with `error`.
void fail_every_pread(int error) {
  // The filter loads the system call number and answers pread64 with the given errno, masked to
  // SECCOMP_RET_DATA; every other call is allowed.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pread64, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // PR_SET_NO_NEW_PRIVS lets an unprivileged process install the filter, and status 252 marks a
  // failed setup apart from the statuses under test.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    ::_exit(252);
  }
}

TEST(MapInfo, RefusedTimeReadIsThirtyNine) {
  TempDir dir;
  write_file(dir.file("run.map"), make_fixture(2, 6, 3).bytes());
  const RunResult run = testing::run_forked([&] {
    fail_every_pread(EIO);
    print_map_info(dir.file("run.map"), std::nullopt);
    end_run();
  });
  EXPECT_EQ(run.status, 39);
  EXPECT_TRUE(
      run.err.starts_with("plysect: Input/output error\n"
                          "plysect: severe (39): error during read, unit 10, file " +
                          dir.file("run.map") + "\n"))
      << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(MapInfo, RefusedStandardOutputIsThirtyEight) {
  TempDir dir;
  write_file(dir.file("run.map"), make_fixture(2, 6, 3).bytes());
  const RunResult run = testing::run_forked([&] {
    // Every write to /dev/full fails with ENOSPC; dup2 puts it on descriptor 1, and status 253
    // marks a failed setup.
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0 || ::dup2(full, 1) < 0) ::_exit(253);
    print_map_info(dir.file("run.map"), std::nullopt);
    end_run();
  });
  // Standard output is reported as unit -1 with the name CONOUT$.
  EXPECT_EQ(run.status, 38);
  EXPECT_TRUE(
      run.err.starts_with("plysect: No space left on device\n"
                          "plysect: severe (38): error during write, unit -1, file CONOUT$\n"))
      << run.err;
}

}  // namespace
}  // namespace plysect
