// The command line from outside: the real binary's usage line, and the bash
// completion that the build makes from the table of options.
#include "cli/invocation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/map_fixture.h"
#include "tests/test_support.h"

namespace plysect {
namespace {

std::string long_form(const OptionRow& row) { return "--" + std::string(row.name); }

// What the installed completion offers for the words `words`, the cursor on
// the last one, in folder `cwd`.
std::vector<std::string> completions(const std::vector<std::string>& words,
                                     const std::string& cwd) {
  std::string script = "source \"$0\"; COMP_WORDS=(";
  for (const auto& word : words) script.append("'").append(word).append("' ");
  script.append("); COMP_CWORD=").append(std::to_string(words.size() - 1));
  script.append("; _plysect; printf '%s\\n' \"${COMPREPLY[@]}\"");
  const testing::RunResult run =
      testing::run_command({"bash", "-c", script, PLYSECT_COMPLETION}, "", cwd);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> offered;
  std::size_t start = 0;
  for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end > start) offered.push_back(run.out.substr(start, end - start));
  }
  std::sort(offered.begin(), offered.end());
  return offered;
}

TEST(Invocation, MissingOrBlankNameGivesTheUsageLine) {
  const std::string usage = "  Use: plysect <3D-map filename>\r\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {""}, {"   "}}) {
    SCOPED_TRACE(args.empty() ? "no argument" : "\"" + args[0] + "\"");
    const auto run = testing::run_plysect(args, "");
    EXPECT_EQ(run.out, usage);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }
}

TEST(OptionTable, CompletionOffersEveryOptionAndItsValues) {
  if (!testing::on_path("bash")) GTEST_SKIP() << "bash is not installed";
  testing::TempDir dir;
  std::filesystem::create_directory(dir.file("sub"));
  testing::write_file(dir.file("run.map"), "");
  testing::write_file(dir.file("notes.txt"), "");

  std::vector<std::string> expected{"--"};
  for (const OptionRow& row : option_table()) {
    expected.push_back(long_form(row) + (row.value_name.empty() ? "" : "="));
    if (row.short_name != '\0') expected.push_back("-" + std::string(1, row.short_name));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(completions({"plysect", "-"}, dir.path()), expected);

  // Each value as the next word and after "=" (which bash splits off).
  for (const OptionRow& row : option_table()) {
    if (row.value_name.empty()) continue;
    SCOPED_TRACE(row.name);
    std::vector<std::string> values;
    switch (row.completion) {
      case ValueCompletion::folder:
        values = {"sub"};
        break;
      case ValueCompletion::words:
      case ValueCompletion::substances: {  // no map file among the words: no names
        std::istringstream words{std::string(row.value_words)};
        for (std::string word; words >> word;) values.push_back(word);
        std::sort(values.begin(), values.end());
        break;
      }
      case ValueCompletion::nothing:
        break;
    }
    EXPECT_EQ(completions({"plysect", long_form(row), ""}, dir.path()), values);
    EXPECT_EQ(completions({"plysect", long_form(row), "=", ""}, dir.path()), values);
  }
  // The map file: map files and folders.
  EXPECT_EQ(completions({"plysect", ""}, dir.path()), (std::vector<std::string>{"run.map", "sub"}));
}

TEST(OptionTable, CompletionOffersTheSubstanceNamesOfTheMapFile) {
  if (!testing::on_path("bash")) GTEST_SKIP() << "bash is not installed";
  testing::TempDir dir;
  testing::MapFixture fixture = testing::make_fixture(3, 2, 1);
  fixture.names = {"OXY", "Oxygen demand", "Salinity"};
  testing::write_file(dir.file("run.map"), fixture.bytes());
  using Offered = std::vector<std::string>;
  // Any case; a name with a blank quoted for the shell.
  EXPECT_EQ(completions({"plysect", "run.map", "--substances", "o"}, dir.path()),
            (Offered{"OXY", "Oxygen\\ demand"}));
  // The last item of a list, after "=", the items before it kept.
  EXPECT_EQ(completions({"plysect", "run.map", "--substances", "=", "1,S"}, dir.path()),
            (Offered{"1,Salinity"}));
  EXPECT_EQ(completions({"plysect", "run.map", "--substances", ""}, dir.path()),
            (Offered{"OXY", "Oxygen\\ demand", "Salinity", "all"}));
  // No names from a file that is not a map file's header.
  testing::write_file(dir.file("short.map"), "too short");
  EXPECT_EQ(completions({"plysect", "short.map", "--substances", ""}, dir.path()),
            (Offered{"all"}));
}

}  // namespace
}  // namespace plysect
