/*
 * Tests parse_invocation, which turns a command line into an Invocation: a kind (classic, options,
 * help, version, info, stats or usage_error) plus the map file, layer, substance and block lists,
 * output folder, flags and a LayerFormat. The local parse helper builds a real argv with "plysect"
 * in front, and most tests are tables of arguments and expected results walked by a loop under
 * SCOPED_TRACE. Usage errors are checked either by a fragment the message must contain or by its
 * exact text. The later tests check how ListedLayers counts and indexes a list, the shell-quoted
 * command line kept for the history, and that help_text and the man page both follow option_table.
 */
#include "cli/invocation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace plysect {
namespace {

using Kind = Invocation::Kind;

// parse_invocation on "plysect" and `args`.
Invocation parse(const std::vector<std::string>& args) {
  // argv[0] is the program's name, so the given arguments start at index 1, as they would on a
  // real command line.
  std::vector<std::string> texts{"plysect"};
  texts.insert(texts.end(), args.begin(), args.end());
  // The pointers point into `texts`, which must outlive the call; std::string::data gives a
  // writable char* here.
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  // The trailing null pointer plays argv[argc]; it is kept outside the span, whose length is
  // texts.size().
  argv.push_back(nullptr);
  return parse_invocation(std::span<char* const>(argv.data(), texts.size()));
}

// The layers of `list` for a model of `nlay` layers, as "1,4,5": what the run
// asks for, in order.
std::string expanded(const ListedLayers& list, std::int32_t nlay) {
  // count(nlay) and at(i) are read together because a list such as "all" only gets its length from
  // the model's layer count. Example: "2-6" with nlay 10 gives count 5 and at(0..4) = 2..6, so the
  // text is "2,3,4,5,6".
  std::string text;
  for (std::int64_t i = 0; i < list.count(nlay); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(list.at(i));
  }
  return text;
}

// One expected outcome. The fields are filled by position in aggregate initialisation, and every
// field after `kind` has a default, so a row can stop early or skip fields with {}. For example,
// {"--output-dir=DIR", ..., "r.map", {}, {}, "out"} leaves nlay and lay empty and sets output_dir.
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

// Each argument is put in brackets so that empty and blank arguments show up in a failure trace:
// {"", " a"} gives " [] [ a]".
std::string printable(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text.append(" [").append(arg).append("]");
  return text;
}

// Every row is parsed, and the fields that its kind defines are compared with the row. Errors are
// only checked for their shape and for a fragment, not for their full text.
TEST(Invocation, EveryRuleOfTheCommandLine) {
  // The rows come in four groups: the classic call with no option, options with values,
  // help/version/info, and usage errors. Rows marked "parses" show values that the parser accepts
  // and a later stage must refuse.
  const std::vector<Row> rows = {
      // The classic call: no option, whatever the arguments look like.
      {"no argument", {}, Kind::classic, ""},
      {"the map file alone", {"run.map"}, Kind::classic, "run.map"},
      {"an empty argument", {""}, Kind::classic, ""},
      {"blanks only", {"   "}, Kind::classic, ""},
      {"blanks around the name", {"  my run.map "}, Kind::classic, "my run.map"},
      {"only blanks are trimmed", {"\trun.map"}, Kind::classic, "\trun.map"},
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
      // With options a name is taken literally, blanks and all.
      {"blanks around the file with options",
       {"--quiet", " run.map  "},
       Kind::options,
       " run.map  ",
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
      {"a blank file name with options is a name",
       {"--quiet", "   "},
       Kind::options,
       "   ",
       {},
       {},
       {},
       true},
      {"a second -- is a file", {"--quiet", "--", "--"}, Kind::options, "--", {}, {}, {}, true},
      {"only -h itself is -h",
       {"--quiet", "-hot.map"},
       Kind::options,
       "-hot.map",
       {},
       {},
       {},
       true},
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
       Kind::info,
       "r.map",
       2,
       "1"},
      {"--info with --lay needs --layers",
       {"--info", "--lay=1", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "--layers"},
      {"--info with --quiet",
       {"--info", "--quiet", "r.map"},
       Kind::usage_error,
       "",
       {},
       {},
       {},
       false,
       "--info"},
      {"--info with --output-dir, where the layer maps would go",
       {"--info", "--output-dir=d", "r.map"},
       Kind::info,
       "r.map",
       {},
       {},
       "d"},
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

  // ASSERT_EQ inside this loop returns from the whole test, so a wrong kind stops the rows after
  // it as well.
  for (const Row& row : rows) {
    // The trace names the row and its bracketed arguments, so a failure can be found in the table.
    SCOPED_TRACE(std::string(row.what) + ":" + printable(row.args));
    const Invocation got = parse(row.args);
    // The parser's error text is streamed out so that an unexpected usage error explains itself.
    ASSERT_EQ(got.kind, row.kind) << got.error;
    // For usage errors only the message is checked; the input, layer and format fields are not
    // compared.
    if (row.kind == Kind::usage_error) {
      // One line: "plysect: " is put before it, the hint after it.
      EXPECT_FALSE(got.error.empty());
      EXPECT_EQ(got.error.find('\n'), std::string::npos) << got.error;
      // error_names is a part of the message, e.g. "'2.5'" for the bad value of --layers or "map
      // file" when no file was given.
      EXPECT_NE(got.error.find(row.error_names), std::string::npos) << got.error;
      continue;
    }
    // Every accepted kind carries an empty error.
    EXPECT_EQ(got.error, "");
    // Help and version carry no file or option fields to compare, so the row ends here.
    if (row.kind == Kind::help || row.kind == Kind::version) continue;
    EXPECT_EQ(got.input, row.input);
    // Both sides are optionals: a row without --layers expects nullopt, and --layers=0 or -4
    // expects that number.
    EXPECT_EQ(got.nlay, row.nlay);
    // The presence check is an ASSERT because the next lines dereference got.layers.
    ASSERT_EQ(got.layers.has_value(), row.lay.has_value());
    if (row.lay) {
      // Every row that sets `lay` also sets `nlay`, which this dereference needs. Example:
      // "9,1,4-6" with nlay 10 expands to "9,1,4,5,6", in the order given and not sorted.
      EXPECT_EQ(expanded(*got.layers, *row.nlay), *row.lay);
    }
    EXPECT_EQ(got.output_dir, row.output_dir);
    EXPECT_EQ(got.quiet, row.quiet);
  }
}

// Checks the three list options together: blanks around items are accepted, substance items may be
// names or numeric ranges, and blocks are probed through keeps().
TEST(Invocation, ListsOfLayersSubstancesAndBlocks) {
  // " 1 , 20" and "salinity, 3-4" show that blanks around list items are trimmed.
  const Invocation got = parse(
      {"--layers=20", "--lay= 1 , 20", "--substances=salinity, 3-4", "--blocks=1-/24, 5", "r.map"});
  ASSERT_EQ(got.kind, Kind::options) << got.error;
  EXPECT_EQ(expanded(*got.layers, 20), "1,20");
  ASSERT_TRUE(got.substances.has_value());
  // A named substance item keeps its text and has no `first`; a range item such as 3-4 has first 3
  // and last 4 instead.
  ASSERT_EQ(got.substances->items.size(), 2u);
  EXPECT_EQ(got.substances->items[0].text, "salinity");
  EXPECT_FALSE(got.substances->items[0].first.has_value());
  EXPECT_EQ(got.substances->items[1].first, 3);
  EXPECT_EQ(got.substances->items[1].last, 4);
  ASSERT_TRUE(got.blocks.has_value());
  std::vector<std::int64_t> kept;
  // The block list is probed over blocks 1 to 60. "1-/24" keeps 1, 25 and 49 within that span, and
  // the item "5" adds 5, which gives {1, 5, 25, 49}.
  for (std::int64_t b = 1; b <= 60; ++b) {
    if (got.blocks->keeps(b)) kept.push_back(b);
  }
  EXPECT_EQ(kept, (std::vector<std::int64_t>{1, 5, 25, 49}));

  // Not given: everything, decided later.
  const Invocation plain = parse({"--layers=2", "--lay=1", "r.map"});
  // Lists that are not given stay nullopt, so a later stage can tell "not given" from an empty
  // selection.
  EXPECT_FALSE(plain.substances.has_value());
  EXPECT_FALSE(plain.blocks.has_value());

  // With --info: a selection to describe.
  const Invocation info = parse({"--info", "--substances=1", "--blocks=2", "r.map"});
  // --info accepts a substance and a block selection, which --info then describes.
  EXPECT_EQ(info.kind, Kind::info) << info.error;
  EXPECT_TRUE(info.substances && info.blocks);

  // The first malformed list is the usage error, whatever follows.
  const Invocation bad = parse({"--blocks=3-1", "--substances=", "r.map"});
  EXPECT_EQ(bad.kind, Kind::usage_error);
  EXPECT_EQ(bad.error, "invalid block list item '3-1': a descending range");
}

// --overwrite is a plain flag of a cut; --info refuses it, with a message that lists every option
// --info takes.
TEST(Invocation, OverwriteIsAnOptionOfTheCut) {
  EXPECT_TRUE(parse({"--overwrite", "r.map"}).overwrite);
  EXPECT_EQ(parse({"--overwrite", "r.map"}).kind, Kind::options);
  EXPECT_FALSE(parse({"--quiet", "r.map"}).overwrite);
  // The exact text is compared, so any change to the list of options --info accepts must also
  // change this string.
  const Invocation info = parse({"--info", "--overwrite", "r.map"});
  EXPECT_EQ(info.kind, Kind::usage_error);
  EXPECT_EQ(info.error,
            "option '--info' takes only '--layers', '--lay', '--substances', '--blocks', "
            "'--output-dir' and '--json'");
}

// --resume is accepted here with --format=map given. The table below shows that the same message
// comes out whichever of two conflicting options comes first.
TEST(Invocation, ResumeIsForMapFilesWithoutOverwrite) {
  const Invocation resume = parse({"--resume", "--format=map", "r.map"});
  EXPECT_EQ(resume.kind, Kind::options) << resume.error;
  EXPECT_TRUE(resume.resume);
  EXPECT_FALSE(resume.overwrite);
  // --overwrite alone leaves resume false.
  EXPECT_FALSE(parse({"--overwrite", "r.map"}).resume);
  const struct {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      // Whichever comes first.
      {{"--resume", "--overwrite", "r.map"},
       "option '--resume' cannot be given with '--overwrite'"},
      {{"--overwrite", "--resume", "r.map"},
       "option '--resume' cannot be given with '--overwrite'"},
      {{"--format=netcdf", "--resume", "r.map"},
       "option '--resume' needs '--format=map': it resumes map files only, for now"},
      {{"--resume", "--format=netcdf", "r.map"},
       "option '--resume' needs '--format=map': it resumes map files only, for now"},
      {{"--resume=yes", "r.map"}, "option '--resume' takes no value"},
      {{"--info", "--resume", "r.map"},
       "option '--info' takes only '--layers', '--lay', '--substances', '--blocks', "
       "'--output-dir' and '--json'"},
  };
  // Each refused line must give a usage error with exactly its message.
  for (const auto& c : refused) {
    SCOPED_TRACE(printable(c.args));
    const Invocation got = parse(c.args);
    EXPECT_EQ(got.kind, Kind::usage_error);
    EXPECT_EQ(got.error, c.error);
  }
}

// Covers --format and the options that only NetCDF output takes. Accepted lines are compared field
// by field with the LayerFormat, and refused lines by their exact message.
TEST(Invocation, FormatAndTheNetcdfOptions) {
  // An empty error means the line is accepted. The other fields default to a map-format run with
  // no NetCDF settings, so accepted cases name only what they change.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
    LayerFormat::Kind kind = LayerFormat::Kind::map;
    std::optional<std::string> origin{};
    int deflate = 0;
    std::optional<float> missing{};
    bool one_file = false;
  };
  using enum LayerFormat::Kind;
  // The accepted cases come first. "--format=netcdf --format=map" ends as map, because the last
  // --format counts.
  const Case cases[] = {
      {{"--quiet", "r.map"}, "", map},
      {{"--format=map", "r.map"}, "", map},
      {{"--format", "netcdf", "r.map"}, "", netcdf},
      {{"--format=netcdf", "--format=map", "r.map"}, "", map},
      {{"--format=netcdf", "--time-origin=2024-02-29", "r.map"}, "", netcdf, "2024-02-29"},
      {{"--format=netcdf", "--time-origin=1999-12-31T23:59:59", "r.map"},
       "",
       netcdf,
       "1999-12-31T23:59:59"},
      {{"--format=netcdf", "--deflate=0", "r.map"}, "", netcdf, std::nullopt, 0},
      {{"--deflate", "9", "--format=netcdf", "r.map"}, "", netcdf, std::nullopt, 9},
      {{"--format=netcdf", "--missing-value=-999", "r.map"}, "", netcdf, std::nullopt, 0, -999.0f},
      {{"--format=netcdf", "--missing-value=+1.5e3", "r.map"},
       "",
       netcdf,
       std::nullopt,
       0,
       1500.0f},
      {{"--format=netcdf", "--missing-value=.25", "r.map"}, "", netcdf, std::nullopt, 0, 0.25f},
      {{"--format=netcdf", "--missing-value=0", "r.map"}, "", netcdf, std::nullopt, 0, 0.0f},
      {{"--one-file", "--format=netcdf", "r.map"}, "", netcdf, std::nullopt, 0, std::nullopt, true},
      // Malformed values.
      {{"--format=NetCDF", "r.map"}, "invalid format 'NetCDF' (map or netcdf)"},
      {{"--format=", "r.map"}, "invalid format '' (map or netcdf)"},
      {{"--format=netcdf", "--time-origin=2023-02-29", "r.map"},
       "invalid time origin '2023-02-29' (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)"},
      {{"--format=netcdf", "--time-origin=2024-01-01 00:00:00", "r.map"},
       "invalid time origin '2024-01-01 00:00:00' (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)"},
      {{"--format=netcdf", "--deflate=10", "r.map"}, "invalid deflate level '10' (0 to 9)"},
      {{"--format=netcdf", "--deflate=-1", "r.map"}, "invalid deflate level '-1' (0 to 9)"},
      {{"--format=netcdf", "--deflate=", "r.map"}, "invalid deflate level '' (0 to 9)"},
      {{"--format=netcdf", "--missing-value=abc", "r.map"},
       "invalid missing value 'abc' (a finite number)"},
      {{"--format=netcdf", "--missing-value=nan", "r.map"},
       "invalid missing value 'nan' (a finite number)"},
      {{"--format=netcdf", "--missing-value=inf", "r.map"},
       "invalid missing value 'inf' (a finite number)"},
      {{"--format=netcdf", "--missing-value=1e39", "r.map"},
       "invalid missing value '1e39' (a finite number)"},
      {{"--format=netcdf", "--missing-value=-999 ", "r.map"},
       "invalid missing value '-999 ' (a finite number)"},
      {{"--format=netcdf", "--missing-value=+-1", "r.map"},
       "invalid missing value '+-1' (a finite number)"},
      {{"--format=netcdf", "--missing-value=", "r.map"},
       "invalid missing value '' (a finite number)"},
      // Minus zero, however written, equals zero: every 0 would be masked.
      {{"--format=netcdf", "--missing-value=-0", "r.map"},
       "invalid missing value '-0' (-0 equals 0: tools would mask every 0; give 0 to mean it)"},
      {{"--format=netcdf", "--missing-value=-0.0e5", "r.map"},
       "invalid missing value '-0.0e5' (-0 equals 0: tools would mask every 0; give 0 to mean "
       "it)"},
      // The NetCDF options without NetCDF: the first one given is named.
      {{"--deflate=1", "r.map"}, "option '--deflate' needs '--format=netcdf'"},
      {{"--format=map", "--missing-value=1", "--time-origin=2024-01-01", "r.map"},
       "option '--missing-value' needs '--format=netcdf'"},
      {{"--format=netcdf", "--time-origin=2024-01-01", "--format=map", "r.map"},
       "option '--time-origin' needs '--format=netcdf'"},
      {{"--one-file", "r.map"}, "option '--one-file' needs '--format=netcdf'"},
      {{"--format=netcdf", "--one-file", "--resume", "r.map"},
       "option '--resume' needs '--format=map': it resumes map files only, for now"},
      {{"--info", "--format=netcdf", "r.map"},
       "option '--info' takes only '--layers', '--lay', '--substances', '--blocks', "
       "'--output-dir' and '--json'"},
  };
  // A refused case compares only the kind and the text; the format fields of a usage error are not
  // looked at.
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.args));
    const Invocation got = parse(c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(got.kind, Kind::usage_error);
      EXPECT_EQ(got.error, c.error);
      continue;
    }
    ASSERT_EQ(got.kind, Kind::options) << got.error;
    EXPECT_EQ(got.format.kind, c.kind);
    // The time origin is kept as the text given ("2024-02-29" stays "2024-02-29"); a leap day is
    // accepted only in a leap year, as 2023-02-29 is refused below.
    EXPECT_EQ(got.format.time_origin, c.origin);
    EXPECT_EQ(got.format.deflate_level, c.deflate);
    // The missing value is compared as a float: "+1.5e3" must give 1500.0f and ".25" must give
    // 0.25f, while "1e39", beyond float's range, is refused.
    EXPECT_EQ(got.format.missing_value, c.missing);
    EXPECT_EQ(got.format.one_file, c.one_file);
  }
}

// Options that break their rules: the first one given is named, whichever
// rule it breaks (another option, the format, the mode).
// --reduce records its statistics in the order given, --weights its weights
// whether it comes before or after; --missing-value needs no NetCDF then.
TEST(Invocation, ReduceRecordsStatisticsAndWeights) {
  // The same options in two orders must give the same reduction, which shows that --weights is
  // taken whether it comes before or after --reduce.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--layers=3", "--reduce=sum, max,mean", "--weights=1,0,2.5",
                                 "--missing-value=-999", "r.map"},
        std::vector<std::string>{"--weights=1,0,2.5", "--missing-value=-999", "--layers=3",
                                 "--reduce=sum, max,mean", "r.map"}}) {
    const Invocation got = parse(args);
    ASSERT_EQ(got.kind, Kind::options) << got.error;
    ASSERT_TRUE(got.reduction);
    // The statistics keep their order, and the blank in "sum, max,mean" does not matter.
    EXPECT_EQ(got.reduction->statistics,
              (std::vector<Statistic>{Statistic::sum, Statistic::max, Statistic::mean}));
    // The weights are parsed as doubles and zero is allowed: "1,0,2.5" gives {1.0, 0.0, 2.5}.
    EXPECT_EQ(got.reduction->weights, (std::vector<double>{1.0, 0.0, 2.5}));
    EXPECT_EQ(got.format.missing_value, -999.0F);
  }
  // Without --reduce the reduction is empty.
  EXPECT_FALSE(parse({"--layers=3", "r.map"}).reduction);
  // Not in --info, whose options are its own.
  EXPECT_EQ(parse({"--info", "--layers=3", "--reduce=mean", "r.map"}).kind, Kind::usage_error);
}

// When several options break rules, the message names the option that comes first on the line.
// --info, however, sets the mode wherever it stands, so options before it are still judged by the
// --info rules.
TEST(Invocation, TheFirstOptionThatBreaksARuleIsNamed) {
  // The message is shared by several cases and compared exactly.
  const std::string info_takes_only =
      "option '--info' takes only '--layers', '--lay', '--substances', '--blocks', "
      "'--output-dir' and '--json'";
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--lay=1", "--deflate=1", "r.map"}, "option '--lay' needs '--layers'"},
      {{"--deflate=1", "--lay=1", "r.map"}, "option '--deflate' needs '--format=netcdf'"},
      {{"--info", "--quiet", "--lay=1", "r.map"}, info_takes_only},
      {{"--lay=1", "--info", "--quiet", "r.map"}, "option '--lay' needs '--layers'"},
      // --info decides the mode wherever it stands.
      {{"--overwrite", "--layers=2", "--info", "r.map"}, info_takes_only},
      {{"--info", "--deflate=1", "r.map"}, "option '--deflate' needs '--format=netcdf'"},
      {{"--info", "--info", "--layers=2", "--format=map", "r.map"}, info_takes_only},
  };
  // Each case must give a usage error with exactly the expected message.
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.args));
    const Invocation got = parse(c.args);
    EXPECT_EQ(got.kind, Kind::usage_error);
    EXPECT_EQ(got.error, c.error);
  }
}

// format.command_line keeps the call for the history, with each argument quoted for a POSIX shell
// only where needed.
TEST(Invocation, TheCommandLineForTheHistoryIsQuotedForAShell) {
  // Plain words stay bare. "my run's.map" is wrapped in single quotes, and its apostrophe becomes
  // '\'' (close the quote, an escaped quote, open it again).
  EXPECT_EQ(
      parse({"--format=netcdf", "--lay=1,2", "--layers", "2", "my run's.map"}).format.command_line,
      "plysect --format=netcdf --lay=1,2 --layers 2 'my run'\\''s.map'");
  // An empty argument becomes '' so that it is not lost, and "a*b.map" is quoted because the shell
  // would expand the star.
  EXPECT_EQ(parse({"--quiet", "", "a*b.map"}).format.command_line, "plysect --quiet '' 'a*b.map'");
}

TEST(Invocation, ArgumentsStopAtANullPointer) {
  // argv[argc] is a null pointer; a span that reaches it must stop there.
  std::string program = "plysect", quiet = "--quiet", file = "run.map";
  // This array goes to parse_invocation directly, so its span has four entries with the null
  // pointer inside it, unlike the parse helper, whose span stops before the null.
  char* args[] = {program.data(), quiet.data(), file.data(), nullptr};
  const Invocation got = parse_invocation(args);
  EXPECT_EQ(got.kind, Kind::options);
  EXPECT_EQ(got.input, "run.map");

  // const_cast is needed because a string literal is const. "--layers" is the last argument before
  // the null, so it has no value and the line is a usage error.
  char* missing_value[] = {program.data(), file.data(), const_cast<char*>("--layers"), nullptr};
  EXPECT_EQ(parse_invocation(missing_value).kind, Kind::usage_error);
}

// ListedLayers is checked through count(nlay) and at(i): both follow the list in the order given,
// and only "all" depends on nlay.
TEST(LayerList, CountAndAtFollowTheListInItsOrder) {
  // The parsed --layers=12 is fixed; each case passes its own nlay to count, which is the value
  // that decides the length of "all".
  std::string program = "plysect", layers = "--layers=12", file = "run.map";
  struct Case {
    std::string lay;
    std::int32_t nlay;
    std::vector<std::int32_t> expected;
  };
  // "all" gives 1..nlay, so nlay 0 or -3 gives an empty list, while explicit items do not depend
  // on nlay.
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
    // The count is asserted first so that the at() loop never indexes past the list.
    ASSERT_EQ(got.layers->count(c.nlay), static_cast<std::int64_t>(c.expected.size()));
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(got.layers->at(static_cast<std::int64_t>(i)), c.expected[i]) << i;
    }
  }

  // A list of more layers than a map count holds is refused as it is
  // read: counted in 32 bits, 2^32 + 1 layers would be one map.
  {
    // 2147483647 + 2147483647 + 3 = 4294967297 = 2^32 + 1 entries, more than a 32-bit count holds,
    // so the list is refused as it is read.
    std::string wider = "--lay=1-2147483647,1-2147483647,1-3";
    char* wider_args[] = {program.data(), layers.data(), wider.data(), file.data(), nullptr};
    const Invocation wide_list = parse_invocation(wider_args);
    ASSERT_EQ(wide_list.kind, Kind::usage_error);
    EXPECT_EQ(wide_list.error,
              "invalid layer list '1-2147483647,1-2147483647,1-3': more than 2147483647 layers");
  }

  // The widest list that a map count holds.
  std::string wide = "--lay=1-2147483646,1";
  char* args[] = {program.data(), layers.data(), wide.data(), file.data(), nullptr};
  const Invocation got = parse_invocation(args);
  ASSERT_EQ(got.kind, Kind::options) << got.error;
  // The count ignores nlay 12 because the list has no "all"; index 2147483646 is the last entry,
  // the trailing "1".
  EXPECT_EQ(got.layers->count(12), 2147483647);
  EXPECT_EQ(got.layers->at(2147483646), 1);
}

// --stats takes the selection, --missing-value (in no format) and --json;
// --json goes with --stats or --info only; nothing that writes goes with it.
TEST(Invocation, StatsTakesTheSelectionAndJsonAndNothingThatWrites) {
  // --stats takes the selection options, --missing-value without any format, and --json, and gives
  // its own kind, stats.
  const Invocation stats = parse({"--stats", "--layers=4", "--lay=2,1", "--substances=1",
                                  "--blocks=2-", "--missing-value=-999", "--json", "r.map"});
  ASSERT_EQ(stats.kind, Kind::stats) << stats.error;
  EXPECT_EQ(stats.input, "r.map");
  EXPECT_EQ(stats.nlay, 4);
  EXPECT_TRUE(stats.layers && stats.substances && stats.blocks);
  EXPECT_EQ(stats.format.missing_value, -999.0F);
  EXPECT_TRUE(stats.json);
  // --json is off unless given.
  EXPECT_FALSE(parse({"--stats", "r.map"}).json);
  // --json may come before --info; the mode is still info.
  const Invocation info = parse({"--json", "--info", "r.map"});
  EXPECT_EQ(info.kind, Kind::info) << info.error;
  EXPECT_TRUE(info.json);

  // The list of options --stats takes is compared exactly, so it must change along with the
  // parser.
  const std::string stats_takes_only =
      "option '--stats' takes only '--layers', '--lay', '--substances', '--blocks', "
      "'--missing-value' and '--json'";
  // Options that write output are refused with --stats, and --json alone needs --info or --stats;
  // the rules that --lay needs --layers and --deflate needs NetCDF still apply first where their
  // option comes first.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"--json", "r.map"}, "option '--json' needs '--info' or '--stats'"},
      {{"--layers=2", "--json", "r.map"}, "option '--json' needs '--info' or '--stats'"},
      {{"--stats", "--format=map", "r.map"}, stats_takes_only},
      {{"--stats", "--format=netcdf", "r.map"}, stats_takes_only},
      {{"--output-dir=.", "--stats", "r.map"}, stats_takes_only},
      {{"--stats", "--overwrite", "r.map"}, stats_takes_only},
      {{"--stats", "--resume", "r.map"}, stats_takes_only},
      {{"--stats", "--quiet", "r.map"}, stats_takes_only},
      {{"--stats", "--deflate=1", "r.map"}, "option '--deflate' needs '--format=netcdf'"},
      {{"--stats", "--info", "r.map"}, stats_takes_only},
      {{"--info", "--stats", "r.map"},
       "option '--info' takes only '--layers', '--lay', '--substances', '--blocks', "
       "'--output-dir' and '--json'"},
      {{"--stats", "--lay=1", "r.map"}, "option '--lay' needs '--layers'"},
      {{"--stats", "--json=yes", "r.map"}, "option '--json' takes no value"},
      {{"--stats", "--missing-value=nan", "r.map"},
       "invalid missing value 'nan' (a finite number)"},
      // A cut and --info keep the missing value's format rule.
      {{"--missing-value=1", "r.map"}, "option '--missing-value' needs '--format=netcdf'"},
      {{"--info", "--missing-value=1", "r.map"},
       "option '--missing-value' needs '--format=netcdf'"},
      {{"--stats"}, "missing map file"},
  };
  // Each refused line must give a usage error with exactly its message.
  for (const auto& c : refused) {
    SCOPED_TRACE(printable(c.args));
    const Invocation got = parse(c.args);
    EXPECT_EQ(got.kind, Kind::usage_error);
    EXPECT_EQ(got.error, c.error);
  }
}

}  // namespace
}  // namespace plysect

namespace plysect {
namespace {

// ---------------------------------------------------------------------------
// The table of options is the one list: --help, the completion and the man
// page follow it.

std::string long_form(const OptionRow& row) { return "--" + std::string(row.name); }

// Each row of option_table must show up in help_text as a label at the start of an indented line,
// and every line of the row's help must show up too.
TEST(OptionTable, HelpListsEveryOptionWithItsValue) {
  const std::string help = help_text();
  for (const OptionRow& row : option_table()) {
    SCOPED_TRACE(row.name);
    // The label is "--name", then "=value_name" if the option takes a value, with "-c, " in front
    // when there is a short name; the short name 'h' on "help" gives "-h, --help".
    std::string label = long_form(row);
    if (!row.value_name.empty()) label.append("=").append(row.value_name);
    if (row.short_name != '\0') label = "-" + std::string(1, row.short_name) + ", " + label;
    // A label too long for its column has its help on the next line.
    EXPECT_TRUE(help.find("\n  " + label + " ") != std::string::npos ||
                help.find("\n  " + label + "\n" + std::string(20, ' ')) != std::string::npos)
        << help;
    // Every line of its help text is shown.
    std::size_t start = 0;
    // Iterating while start <= size also checks the piece after a final newline. With help "a\nb"
    // the pieces are "a" (end 1) and "b" (end 3); then start 4 ends the loop.
    for (std::size_t end; start <= row.help.size(); start = end + 1) {
      end = row.help.find('\n', start);
      // The last line has no newline, so its end is the end of the text.
      if (end == std::string_view::npos) end = row.help.size();
      EXPECT_NE(help.find(std::string(row.help.substr(start, end - start)) + "\n"),
                std::string::npos);
    }
  }
}

// --format offers, takes and refuses with the names of the formats.
TEST(OptionTable, FormatWordsAreTheFormatsNames) {
  // The row is looked up by name; the ASSERT keeps `row` from being dereferenced at end().
  const auto row = std::find_if(option_table().begin(), option_table().end(),
                                [](const OptionRow& option) { return option.name == "format"; });
  ASSERT_NE(row, option_table().end());
  std::string names;
  // For every entry of k_layer_formats, its name must parse to its kind and appear in the --format
  // help. value_words must be the names joined by single blanks in table order, which is also what
  // the completion offers.
  for (const LayerFormatDescription& format : k_layer_formats) {
    if (!names.empty()) names += ' ';
    names += format.name;
    EXPECT_EQ(parse({"--format", std::string(format.name), "r.map"}).format.kind, format.kind);
    EXPECT_NE(row->help.find(format.name), std::string_view::npos) << format.name;
  }
  EXPECT_EQ(row->value_words, names);
}

// The man page's source with its escaped dashes ("\-") as plain dashes.
std::string man_page_text() {
  // PLYSECT_SOURCE_DIR is joined to the path as adjacent string literals.
  std::string text = testing::read_file(PLYSECT_SOURCE_DIR "/doc/plysect.1");
  // Roff writes a dash as "\-". Each search restarts from the front and erases only the backslash,
  // so "\-\-quiet" becomes "--quiet".
  for (std::size_t at; (at = text.find("\\-")) != std::string::npos;) text.erase(at, 1);
  return text;
}

// The heading lines of the man page's tagged paragraphs (the line after
// ".TP"), where the options are described.
std::vector<std::string> man_page_headings() {
  // The page is split into lines first so that a ".TP" line can be paired with the line after it.
  std::vector<std::string> lines;
  std::istringstream page(man_page_text());
  for (std::string line; std::getline(page, line);) lines.push_back(line);
  std::vector<std::string> headings;
  // i + 1 < size keeps lines[i + 1] in range. Only a line that starts with ".B" (which also
  // matches ".BI" or ".BR") right after ".TP" counts as a heading.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == ".TP" && lines[i + 1].starts_with(".B")) headings.push_back(lines[i + 1]);
  }
  return headings;
}

// Each option in option_table must be named in some heading of the man page.
TEST(OptionTable, ManPageNamesEveryOption) {
  const std::vector<std::string> headings = man_page_headings();
  for (const OptionRow& row : option_table()) {
    SCOPED_TRACE(row.name);
    // "--layers=" for an option with a value; "--quiet" followed by no more
    // of a name for one without.
    const std::string form = long_form(row) + (row.value_name.empty() ? "" : "=");
    // For an option with a value, the "=" ends the form, so "--lay=" is not found inside
    // "--layers=". For a flag, the character after it must not be a letter, digit, '-' or '=', so
    // "--info" matches at the end of a line or before a blank but not inside a longer name.
    const bool described = std::any_of(headings.begin(), headings.end(), [&](const auto& line) {
      const std::size_t at = line.find(form);
      if (at == std::string::npos) return false;
      const std::size_t after = at + form.size();
      return !row.value_name.empty() || after == line.size() ||
             !(std::isalnum(static_cast<unsigned char>(line[after])) || line[after] == '-' ||
               line[after] == '=');
    });
    EXPECT_TRUE(described) << "no paragraph of the man page describes " << form;
  }
}

}  // namespace
}  // namespace plysect
