/*
 * Checks console formatting against exact expected text: free-format lines built from text and
 * integer items by render_free_line, fixed field layouts by render_fields, and padded fixed-length
 * text by format_fixed_text. Each table-driven test labels its row with SCOPED_TRACE and compares
 * through visible, so a mismatch shows where the blanks are. Free-format lines end in CR LF; field
 * layouts carry no line end.
 */
#include "console/console_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plysect {
namespace {

using namespace std::string_view_literals;

std::string free_line(std::vector<Item> items) { return render_free_line(items); }

// Shows a blank as '_' so a failing row shows where the blanks are.
std::string visible(std::string text) {
  // Both sides of every comparison pass through here, so the marking can show blanks in a failure
  // but never cause one.
  for (char& c : text) {
    if (c == ' ') c = '_';
  }
  return text;
}

struct FreeLineCase {
  const char* what;
  std::vector<Item> items;
  std::string shown;  // without the line end
};

TEST(ConsoleOutput, FreeFormatLinesOfTheTool) {
  // These rows set the free-format rules: one blank starts a line before leading text, each
  // integer takes a right-aligned field of 12 columns, text after an integer gets its own blank,
  // and text after text joins it directly. For example, ' Total nr of segments ' is 22 characters,
  // so with the leading blank the 1000 ends at column 35.
  const std::vector<FreeLineCase> cases = {
      {"usage line", {" Use: plysect <3D-map filename>"sv}, "  Use: plysect <3D-map filename>"},
      {"empty line", {}, " "},
      {"segment total 1000",
       {" Total nr of segments "sv, 1000},
       "  Total nr of segments         1000"},
      {"segment total -5", {" Total nr of segments "sv, -5}, "  Total nr of segments           -5"},
      {"segments per layer",
       {" Segment each layers  "sv, 333},
       "  Segment each layers           333"},
      {"single blank text", {" "sv}, "  "},
      {"substance head", {" TOLVAN substances :"sv}, "  TOLVAN substances :"},
      {"progress 3 7", {" D :"sv, 3, "  H :"sv, 7}, "  D :           3   H :           7"},
      {"progress -1 -1", {" D :"sv, -1, "  H :"sv, -1}, "  D :          -1   H :          -1"},
      {"integer 0", {0}, "           0"},
      {"integer max", {2147483647}, "  2147483647"},
      {"integer min", {-2147483647 - 1}, " -2147483648"},
      {"text joins text", {"ab"sv, "cd"sv}, " abcd"},
      {"text after integer", {1, "x"sv}, "           1 x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The line end is added here, so each row's shown text holds only the visible columns.
    EXPECT_EQ(visible(free_line(c.items)), visible(c.shown + "\r\n"));
  }
}

TEST(ConsoleOutput, FreeFormatLineWrapsAtEightyColumns) {
  // Six integers fill 72 columns; the seventh does not fit and begins a line.
  std::vector<Item> integers(7, Item{1});
  const std::string field = "           1";
  std::string six;
  for (int i = 0; i < 6; ++i) six += field;
  EXPECT_EQ(free_line(integers), six + "\r\n" + field + "\r\n");

  // A long text is carried on to lines that begin with a blank.
  const std::string long_text(100, 'x');
  // The first line is the blank plus 79 characters, which makes 80 columns; the other 21
  // characters follow a new leading blank.
  EXPECT_EQ(free_line({std::string_view(long_text)}),
            " " + std::string(79, 'x') + "\r\n " + std::string(21, 'x') + "\r\n");
}

struct FieldCase {
  const char* what;
  std::vector<Field> layout;
  std::vector<Item> items;
  std::string shown;
};

TEST(ConsoleOutput, FieldLayoutsOfTheTool) {
  const Field per_map_text{FieldKind::text, 30};
  // The 30-column text field keeps the leftmost 30 of the prompt's 31 characters and drops the
  // final '.'. The 3-column text field puts a blank before ': ', which gives ' : '.
  const std::vector<Field> per_map = {per_map_text, {FieldKind::integer, 2}, {FieldKind::text, 3}};
  const std::vector<Field> substance = {
      {FieldKind::integer, 3}, {FieldKind::natural_text}, {FieldKind::natural_text}};
  const auto salinity = "Salinity            "sv;
  // An integer wider than its field fills the field with '*'. 100 needs 3 columns, and -1 needs 2
  // because of its sign.
  const std::vector<FieldCase> cases = {
      {"layer-count prompt",
       {{FieldKind::text, 34}},
       {" Give total number of WQ layers : "sv},
       " Give total number of WQ layers : "},
      {"map-count prompt",
       {{FieldKind::text, 40}},
       {" Give  number of desired 2D map files : "sv},
       " Give  number of desired 2D map files : "},
      {"per-map prompt 1",
       per_map,
       {" Give lay number for 2D map no."sv, 1, ": "sv},
       " Give lay number for 2D map no 1 : "},
      {"per-map prompt 9",
       per_map,
       {" Give lay number for 2D map no."sv, 9, ": "sv},
       " Give lay number for 2D map no 9 : "},
      {"per-map prompt 10",
       per_map,
       {" Give lay number for 2D map no."sv, 10, ": "sv},
       " Give lay number for 2D map no10 : "},
      {"per-map prompt 20",
       per_map,
       {" Give lay number for 2D map no."sv, 20, ": "sv},
       " Give lay number for 2D map no20 : "},
      {"substance 1", substance, {1, ": "sv, salinity}, "  1: Salinity            "},
      {"substance 99", substance, {99, ": "sv, salinity}, " 99: Salinity            "},
      {"substance 100", substance, {100, ": "sv, salinity}, "100: Salinity            "},
      {"substance 120", substance, {120, ": "sv, salinity}, "120: Salinity            "},
      {"integer too wide", {{FieldKind::integer, 2}}, {100}, "**"},
      {"negative too wide", {{FieldKind::integer, 1}}, {-1}, "*"},
      {"text cut", {{FieldKind::text, 3}}, {"abcdef"sv}, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(visible(render_fields(c.layout, c.items)), visible(c.shown));
  }
}

TEST(ConsoleOutput, LayerTagsAndFourthTitleLines) {
  struct Row {
    int layer;
    std::string tag;
    std::string title_start;  // followed by 33 blanks
  };
  const std::vector<Row> rows = {
      {0, "-lay-0", "Lay   0"},    {3, "-lay-3", "Lay   3"},   {9, "-lay-9", "Lay   9"},
      {10, "-lay-10", "Lay  10"},  {20, "-lay-20", "Lay  20"}, {-1, "-lay-*", "Lay  -1"},
      {-100, "-lay-*", "Lay ***"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.layer);
    // Tags use one digit below 10 and two from 10 up. So -1 and -100 overflow a width of 1 and
    // give '*'. The title's 3-column field holds -1 but not -100, which gives '***'.
    const int digits = row.layer >= 10 ? 2 : 1;
    const std::size_t tag_length = digits == 2 ? 7 : 6;
    EXPECT_EQ(format_fixed_text({{FieldKind::text, 5}, {FieldKind::integer, digits}},
                                {"-lay-"sv, row.layer}, tag_length),
              row.tag);
    // The fields take 4 + 3 columns, and format_fixed_text pads them with blanks to the 40 asked
    // for, hence the 33 blanks.
    EXPECT_EQ(format_fixed_text({{FieldKind::text, 4}, {FieldKind::integer, 3}},
                                {"Lay "sv, row.layer}, 40),
              row.title_start + std::string(33, ' '));
  }
}

}  // namespace
}  // namespace plysect
