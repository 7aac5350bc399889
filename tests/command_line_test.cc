/*
 * Tests how the argument vector is read: get_argument takes an argument whole by its index and
 * gives no value outside the vector, trim_blanks strips only spaces at both ends, and a missing or
 * blank map name makes the tool print the usage line and exit with status 0.
 */
#include "splitter/command_line.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/test_support.h"

namespace plysect {
namespace {

TEST(CommandLine, GetArgumentTakesTheArgumentWhole) {
  std::string program = "plysect", first = "run.map", long_name(5000, 'n');
  char* args[] = {program.data(), first.data(), long_name.data()};

  EXPECT_EQ(get_argument(args, 1), "run.map");
  EXPECT_EQ(get_argument(args, 2), long_name);
  // Both -1 and 3, one past the last index, give no value.
  EXPECT_EQ(get_argument(args, -1), std::nullopt);
  EXPECT_EQ(get_argument(args, 3), std::nullopt);
}

TEST(CommandLine, InputNameLosesOnlyItsOuterBlanks) {
  EXPECT_EQ(trim_blanks("  my map.map  "), "my map.map");
  EXPECT_EQ(trim_blanks("run.map"), "run.map");
  EXPECT_EQ(trim_blanks("   "), "");
  EXPECT_EQ(trim_blanks(""), "");
  EXPECT_EQ(trim_blanks("\trun.map"), "\trun.map");  // only blanks count
}

TEST(CommandLine, MissingOrBlankNameGivesTheUsageLine) {
  const std::string usage = "  Use: plysect <3D-map filename>\r\n";
  // The size check pins the two leading blanks and the CR LF ending of the usage line.
  ASSERT_EQ(usage.size(), 34u);
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {""}, {"   "}}) {
    SCOPED_TRACE(args.empty() ? "no argument" : "\"" + args[0] + "\"");
    const auto run = testing::run_plysect(args, "");
    EXPECT_EQ(run.out, usage);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }
}

}  // namespace
}  // namespace plysect
