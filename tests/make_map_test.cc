// make_map, the generator of synthetic map files that the example, the
// benchmarks and the tests use, run as its users run it.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/test_support.h"

namespace plysect {
namespace {

TEST(MakeMap, HelpPrintsTheUsageAndWritesNoFile) {
  testing::TempDir dir;
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    const testing::RunResult run = testing::run_command({PLYSECT_MAKE_MAP, help}, "", dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with("usage: make_map OUT")) << run.out;
    EXPECT_EQ(run.err, "");
  }
  // An option where the file name belongs is no file name.
  const testing::RunResult misplaced =
      testing::run_command({PLYSECT_MAKE_MAP, "--layers", "3"}, "", dir.path());
  EXPECT_EQ(misplaced.status, 2);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace plysect
