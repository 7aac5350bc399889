#include "splitter/invocation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plysect {
namespace {

using Kind = Invocation::Kind;

// parse_invocation on "plysect" and `args`.
Invocation parse(const std::vector<std::string>& args) {
  std::vector<std::string> texts{"plysect"};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  return parse_invocation(std::span<char* const>(argv.data(), texts.size()));
}

// The layers of `list` for a model of `nlay` layers, as "1,4,5": what the run
// asks for, in order.
std::string expanded(const LayerList& list, std::int32_t nlay) {
  std::string text;
  for (std::int64_t i = 0; i < list.count(nlay); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(list.at(i));
  }
  return text;
}

struct Row {
  const char* what;
  std::vector<std::string> args;
  Kind kind;
  std::string input{};                 // the map file (not for help, version, errors)
  std::optional<std::int32_t> nlay{};  // --layers
  std::optional<std::string> lay{};    // --lay, expanded for the row's layer count
  std::optional<std::string> output_dir{};
  bool quiet = false;
  std::string error_names{};  // usage errors: a part of the line that names the fault
};

std::string printable(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text.append(" [").append(arg).append("]");
  return text;
}

TEST(Invocation, EveryRuleOfTheCommandLine) {
  const std::vector<Row> rows = {
      // The classic call: no option, whatever the arguments look like.
      {"no argument", {}, Kind::classic, ""},
      {"the map file alone", {"run.map"}, Kind::classic, "run.map"},
      {"an empty argument", {""}, Kind::classic, ""},
      {"blanks only", {"   "}, Kind::classic, ""},
      {"blanks around the name", {"  my run.map "}, Kind::classic, "my run.map"},
      {"a second name is ignored", {"a.map", "b.map"}, Kind::classic, "a.map"},
      {"one dash is a file", {"-lay-1.map"}, Kind::classic, "-lay-1.map"},
      {"a lone dash is a file", {"-"}, Kind::classic, "-"},
      {"two dashes alone end the options", {"--", "run.map"}, Kind::classic, "run.map"},
      {"after -- an option is a file", {"--", "--help"}, Kind::classic, "--help"},
      {"after -- only the first file counts", {"--", "-h", "--x"}, Kind::classic, "-h"},
      {"-- with nothing after it", {"--"}, Kind::classic, ""},

      // Options and their values.
      {"--layers=N", {"--layers=10", "run.map"}, Kind::options, "run.map", 10},
      {"--layers N", {"--layers", "10", "run.map"}, Kind::options, "run.map", 10},
      {"--layers with a plus sign", {"--layers=+7", "run.map"}, Kind::options, "run.map", 7},
      {"options after the file",
       {"run.map", "--layers", "4", "--lay=2"},
       Kind::options,
       "run.map",
       4,
       "2"},
      {"--lay list in the order given",
       {"--layers=10", "--lay=1,5,10", "r.map"},
       Kind::options,
       "r.map",
       10,
       "1,5,10"},
      {"--lay range",
       {"--layers=10", "--lay", "2-6", "r.map"},
       Kind::options,
       "r.map",
       10,
       "2,3,4,5,6"},
      {"--lay runs and single layers",
       {"--lay=9,1,4-6", "--layers=10", "r.map"},
       Kind::options,
       "r.map",
       10,
       "9,1,4,5,6"},
      {"--lay all", {"--layers=3", "--lay=all", "r.map"}, Kind::options, "r.map", 3, "1,2,3"},
      {"--lay range of one", {"--layers=3", "--lay=2-2", "r.map"}, Kind::options, "r.map", 3, "2"},
      // Out-of-range layers are the dialogue's to refuse, with its own texts.
      {"--lay 0 parses", {"--layers=3", "--lay=0", "r.map"}, Kind::options, "r.map", 3, "0"},
      {"--lay twice parses",
       {"--layers=3", "--lay=2,2", "r.map"},
       Kind::options,
       "r.map",
       3,
       "2,2"},
      {"--layers 0 parses", {"--layers=0", "r.map"}, Kind::options, "r.map", 0},
      {"--layers negative parses", {"--layers=-4", "r.map"}, Kind::options, "r.map", -4},
      {"the last --layers counts",
       {"--layers=3", "--layers=5", "r.map"},
       Kind::options,
       "r.map",
       5},
      {"--output-dir=DIR", {"--output-dir=out", "r.map"}, Kind::options, "r.map", {}, {}, "out"},
      {"--output-dir DIR",
       {"r.map", "--output-dir", "o u t/"},
       Kind::options,
       "r.map",
       {},
       {},
       "o u t/"},
      {"a value that starts with dashes",
       {"--output-dir", "--x", "r.map"},
       Kind::options,
       "r.map",
       {},
       {},
       "--x"},
      {"--quiet", {"--quiet", "r.map"}, Kind::options, "r.map", {}, {}, {}, true},
      {"a file named like the tool's own output",
       {"--quiet", "-lay-1.map"},
       Kind::options,
       "-lay-1.map",
       {},
       {},
       {},
       true},
      {"after -- the file may look like an option",
       {"--quiet", "--", "--help"},
       Kind::options,
       "--help",
       {},
       {},
       {},
       true},
      {"blanks around the file with options",
       {"--quiet", " run.map  "},
       Kind::options,
       "run.map",
       {},
       {},
       {},
       true},
      {"everything at once",
       {"--quiet", "in.map", "--layers", "5", "--lay=5,1", "--output-dir=d"},
       Kind::options,
       "in.map",
       5,
       "5,1",
       "d",
       true},

      // Help, version and the summary.
      {"--help", {"--help"}, Kind::help},
      {"-h", {"-h"}, Kind::help},
      {"--help with a file", {"run.map", "--help"}, Kind::help},
      {"--help wins over a missing file", {"--layers=3", "--help"}, Kind::help},
      {"--help wins over two files", {"a", "b", "-h"}, Kind::help},
      {"--help wins over --version", {"--version", "--help"}, Kind::help},
      {"--version", {"--version"}, Kind::version},
      {"--version wins over a missing file", {"--quiet", "--version"}, Kind::version},
      {"--info", {"--info", "run.map"}, Kind::info, "run.map"},
      {"--info with --layers", {"run.map", "--info", "--layers", "4"}, Kind::info, "run.map", 4},

      // Usage errors.
      {"unknown option",
       {"--bogus", "run.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "--bogus"},
      {"unknown option with a value",
       {"--bogus=1", "run.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "--bogus"},
      {"a short option other than -h is a file, a long one is not",
       {"-x", "--x"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "--x"},
      {"unknown option after a good one",
       {"--quiet", "--lays=3", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "--lays"},
      {"a prefix is no abbreviation",
       {"--out=d", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "--out"},
      {"--layers without its value",
       {"r.map", "--layers"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "--layers"},
      {"--lay without its value",
       {"--layers=2", "r.map", "--lay"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "--lay"},
      {"--output-dir without its value",
       {"r.map", "--output-dir"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "--output-dir"},
      {"--output-dir empty",
       {"r.map", "--output-dir="},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "--output-dir"},
      {"--quiet takes no value",
       {"--quiet=1", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "--quiet"},
      {"--help takes no value", {"--help=yes"}, Kind::usage_error, "", {}, {}, {}, false, "--help"},
      {"--layers x", {"--layers=x", "r.map"}, Kind::usage_error, "", {}, {}, {}, false, "'x'"},
      {"--layers empty", {"--layers=", "r.map"}, Kind::usage_error, "", {}, {}, {}, false, "''"},
      {"--layers with a fraction",
       {"--layers=2.5", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "'2.5'"},
      {"--layers with a trailing blank",
       {"--layers=2 ", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "'2 '"},
      {"--layers with two signs",
       {"--layers=+-2", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "'+-2'"},
      {"--layers beyond 32 bits",
       {"--layers=2147483648", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "'2147483648'"},
      {"--lay x",
       {"--layers=9", "--lay=x", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "'x'"},
      {"--lay empty",
       {"--layers=9", "--lay=", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "''"},
      {"--lay open range",
       {"--layers=9", "--lay=3-", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "'3-'"},
      {"--lay range without start",
       {"--layers=9", "--lay=-3", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "'-3'"},
      {"--lay falling range",
       {"--layers=9", "--lay=6-2", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "'6-2'"},
      {"--lay empty item",
       {"--layers=9", "--lay=1,,2", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "'1,,2'"},
      {"--lay trailing comma",
       {"--layers=9", "--lay=1,", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "'1,'"},
      {"--lay double range",
       {"--layers=9", "--lay=1-2-3", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "'1-2-3'"},
      {"--lay with a sign",
       {"--layers=9", "--lay=+2", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "'+2'"},
      {"--lay beyond 32 bits",
       {"--layers=9", "--lay=2147483648", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "'2147483648'"},
      {"--lay ALL",
       {"--layers=9", "--lay=ALL", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "'ALL'"},
      {"--lay without --layers",
       {"--lay=2", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "--layers"},
      {"no file with options", {"--quiet"}, Kind::usage_error, "", {}, {}, {}, false, "map file"},
      {"only -- after options",
       {"--quiet", "--"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "map file"},
      {"an empty file name with options",
       {"--quiet", ""},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "map file"},
      {"a blank file name with options",
       {"--quiet", "   "},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "map file"},
      {"a second file with options",
       {"a.map", "--quiet", "b.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "b.map"},
      {"a second file after --",
       {"--quiet", "a.map", "--", "b.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "b.map"},
      {"a missing value takes the file",
       {"--output-dir", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "map file"},
      {"--info without a file", {"--info"}, Kind::usage_error, "", {}, {}, {}, false, "map file"},
      {"--info with --lay",
       {"--info", "--layers=2", "--lay=1", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "--info"},
      {"--info with --quiet",
       {"--info", "--quiet", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "--info"},
      {"--info with --output-dir",
       {"--info", "--output-dir=d", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "--info"},
      {"--info takes no value",
       {"--info=1", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "--info"},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.what) + ":" + printable(row.args));
    const Invocation got = parse(row.args);
    ASSERT_EQ(got.kind, row.kind) << got.error;
    if (row.kind == Kind::usage_error) {
      // One line: "plysect: " is put before it, the hint after it.
      EXPECT_FALSE(got.error.empty());
      EXPECT_EQ(got.error.find('\n'), std::string::npos) << got.error;
      EXPECT_NE(got.error.find(row.error_names), std::string::npos) << got.error;
      continue;
    }
    EXPECT_EQ(got.error, "");
    if (row.kind == Kind::help || row.kind == Kind::version) continue;
    EXPECT_EQ(got.input, row.input);
    EXPECT_EQ(got.nlay, row.nlay);
    ASSERT_EQ(got.layers.has_value(), row.lay.has_value());
    if (row.lay) {
      EXPECT_EQ(expanded(*got.layers, *row.nlay), *row.lay);
    }
    EXPECT_EQ(got.output_dir, row.output_dir);
    EXPECT_EQ(got.quiet, row.quiet);
  }
}

TEST(Invocation, ArgumentsStopAtANullPointer) {
  // argv[argc] is a null pointer; a span that reaches it must stop there.
  std::string program = "plysect", quiet = "--quiet", file = "run.map";
  char* args[] = {program.data(), quiet.data(), file.data(), nullptr};
  const Invocation got = parse_invocation(args);
  EXPECT_EQ(got.kind, Kind::options);
  EXPECT_EQ(got.input, "run.map");

  char* missing_value[] = {program.data(), file.data(), const_cast<char*>("--layers"), nullptr};
  EXPECT_EQ(parse_invocation(missing_value).kind, Kind::usage_error);
}

TEST(LayerList, CountAndAtFollowTheListInItsOrder) {
  std::string program = "plysect", layers = "--layers=12", file = "run.map";
  struct Case {
    std::string lay;
    std::int32_t nlay;
    std::vector<std::int32_t> expected;
  };
  const std::vector<Case> cases = {
      {"1,4-6,9", 12, {1, 4, 5, 6, 9}},
      {"9,4-6,1", 12, {9, 4, 5, 6, 1}},
      {"all", 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"all", 1, {1}},
      {"all", 0, {}},
      {"all", -3, {}},
      // A list that reaches past the model: the dialogue refuses it, with the
      // whole list counted.
      {"11-14", 12, {11, 12, 13, 14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lay + " of " + std::to_string(c.nlay));
    std::string lay = "--lay=" + c.lay;
    char* args[] = {program.data(), layers.data(), lay.data(), file.data(), nullptr};
    const Invocation got = parse_invocation(args);
    ASSERT_EQ(got.kind, Kind::options) << got.error;
    ASSERT_TRUE(got.layers.has_value());
    ASSERT_EQ(got.layers->count(c.nlay), static_cast<std::int64_t>(c.expected.size()));
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(got.layers->at(static_cast<std::int64_t>(i)), c.expected[i]) << i;
    }
  }

  // The count of a list of ranges as wide as 32 bits allow does not overflow.
  std::string wide = "--lay=1-2147483647,1-2147483647";
  char* args[] = {program.data(), layers.data(), wide.data(), file.data(), nullptr};
  const Invocation got = parse_invocation(args);
  ASSERT_EQ(got.kind, Kind::options) << got.error;
  EXPECT_EQ(got.layers->count(12), std::int64_t{2} * 2147483647);
  EXPECT_EQ(got.layers->at(2147483647), 1);
}

}  // namespace
}  // namespace plysect
