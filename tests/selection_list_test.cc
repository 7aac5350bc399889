/*
 * Tests the parsers that turn layer, block and substance lists from the command line into
 * selections, and the checks made once an input is known. Each of parse_layer_list,
 * parse_block_list and parse_substance_list returns a result holding either a value or an error
 * string. Block selections are then measured with blocks_present and missing_blocks_warning
 * against an input's block count, and substance lists go through resolve_substances against a
 * header's 20-byte names. Most cases are tables compared against a printed form from the local
 * shown overloads or against exact error text, and one randomized test checks overlap detection
 * against brute-force enumeration.
 */
#include "selection/selection_list.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace plysect {
namespace {

// The largest input block count a case can give, used to reach the top block number.
constexpr std::int64_t k_max = INT64_MAX;

// ---------------------------------------------------------------------------
// --lay
// ---------------------------------------------------------------------------

// The runs of a layer list as "1-1,4-6", or "all".
std::string shown(const ListedLayers& layers) {
  // An all-list prints as "all" before any runs are read, so what its runs hold never shows.
  if (layers.all) return "all";
  std::string text;
  for (const auto& run : layers.runs) {
    if (!text.empty()) text += ',';
    // Every run prints as first-last even when it names a single layer, so "3" shows as "3-3" and
    // a one-layer item differs from a range only in its bounds.
    text += std::to_string(run.first) + "-" + std::to_string(run.last);
  }
  return text;
}

// Each text must parse and print as the expected runs. Runs keep the order and any repeats given,
// and leading zeros are read as decimal, so "007" is layer 7.
TEST(SelectionList, LayerListsAccepted) {
  struct Case {
    const char* text;
    const char* runs;
  };
  const Case cases[] = {
      {"3", "3-3"},
      {"1,5,10", "1-1,5-5,10-10"},
      {"2-6", "2-6"},
      {"9,1,4-6", "9-9,1-1,4-6"},  // in the order given
      {"all", "all"},
      {"2-2", "2-2"},
      {"007", "7-7"},
      // Layer 0 and a layer named twice are the dialogue's to refuse.
      {"0", "0-0"},
      {"2,2", "2-2,2-2"},
      {"2147483647", "2147483647-2147483647"},
      {"1-2147483647", "1-2147483647"},
      // Blanks around items.
      {"1, 5", "1-1,5-5"},
      {" 1 ,\t5-6\t, 9 ", "1-1,5-6,9-9"},
      {" all ", "all"},
  };
  for (const auto& c : cases) {
    // The trace tags any failure with the input text, since many cases share one test.
    SCOPED_TRACE(c.text);
    const auto result = parse_layer_list(c.text);
    // Stopping at a failed parse keeps value() from being read off an error result.
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(shown(result.value()), c.runs);
  }
}

TEST(SelectionList, LayerListsRefused) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"", "the list is empty"},
      {"  ", "the list is empty"},
      {"1,,2", "an empty item"},
      {"1,", "an empty item"},
      {",1", "an empty item"},
      {"1, ,2", "an empty item"},
      {"x", "item 'x': no layer number or range"},
      {"3-", "item '3-': no layer number or range"},
      {"-3", "item '-3': no layer number or range"},
      {"1-2-3", "item '1-2-3': no layer number or range"},
      {"+2", "item '+2': no layer number or range"},
      {"1 - 2", "item '1 - 2': no layer number or range"},
      {"ALL", "item 'ALL': no layer number or range"},
      {"1/2", "item '1/2': no layer number or range"},
      {"6-2", "item '6-2': a descending range"},
      {"1, 6-2 ,9", "item '6-2': a descending range"},  // the item, without blanks
      {"2147483648", "item '2147483648': layers go up to 2147483647"},
      {"1-99999999999999999999999", "item '1-99999999999999999999999': layers go up to 2147483647"},
      {"all,1", "'all' stands alone"},
      {"1,all", "'all' stands alone"},
      // A map count is a 32-bit answer: a longer list never wraps around.
      {"1-2147483647,1", "more than 2147483647 layers"},
      {"1-2147483647,1-2147483647,1-2147483647", "more than 2147483647 layers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = parse_layer_list(c.text);
    EXPECT_FALSE(result.ok());
    // The expected message is built here. Reasons beginning "item " already quote the offending
    // item, so only list-wide reasons get the whole text quoted: "" expects "invalid layer list
    // '': the list is empty", while "6-2" expects "invalid layer list item '6-2': a descending
    // range".
    const std::string why(c.why);
    EXPECT_EQ(result.error(),
              "invalid layer list " +
                  (why.starts_with("item ") ? why : "'" + std::string(c.text) + "': " + why));
  }
}

TEST(SelectionList, LayerListCountsAndIndexes) {
  const auto list = parse_layer_list("9, 1, 4-6");
  ASSERT_TRUE(list.ok());
  // For "9, 1, 4-6" the count sums the run lengths, 1 + 1 + 3 = 5, which is below the 10 passed
  // in.
  EXPECT_EQ(list.value().count(10), 5);
  std::vector<std::int32_t> layers;
  // at(i) walks the runs in the order given, so indexes 0 and 1 are layers 9 and 1, and indexes 2
  // to 4 are 4, 5 and 6.
  for (std::int64_t i = 0; i < list.value().count(10); ++i) layers.push_back(list.value().at(i));
  EXPECT_EQ(layers, (std::vector<std::int32_t>{9, 1, 4, 5, 6}));

  const auto all = parse_layer_list("all");
  ASSERT_TRUE(all.ok());
  // For "all" the count is the number passed in, and at(2) is layer 3: index i stands for layer i
  // + 1.
  EXPECT_EQ(all.value().count(3), 3);
  EXPECT_EQ(all.value().at(2), 3);

  const auto longest = parse_layer_list("1-2147483647");
  ASSERT_TRUE(longest.ok());
  // The count of a run list is not cut to the number passed in, here 1. The index 2147483646 must
  // reach layer 2147483647 without wrapping.
  EXPECT_EQ(longest.value().count(1), 2147483647);
  EXPECT_EQ(longest.value().at(2147483646), 2147483647);
}

// ---------------------------------------------------------------------------
// --blocks
// ---------------------------------------------------------------------------

std::string shown(const BlockSelection& blocks) {
  if (blocks.all) return "all";
  std::string text;
  for (const auto& run : blocks.runs) {
    if (!text.empty()) text += ',';
    // An open-ended run prints with nothing after the dash, and the step is always shown, so
    // "100-" prints as "100-/1".
    text += std::to_string(run.first) + "-" + (run.last ? std::to_string(*run.last) : "") + "/" +
            std::to_string(run.step);
  }
  return text;
}

// Accepted block lists come back sorted by first block, with step 1 where none is given. Runs may
// interleave as long as no block lies in both: "1-12/5, 12" keeps 1, 6 and 11, never 12.
TEST(SelectionList, BlockListsAccepted) {
  struct Case {
    const char* text;
    const char* runs;  // first-last/step, sorted
  };
  const Case cases[] = {
      {"all", "all"},
      {" all\t", "all"},
      {"5", "5-5/1"},
      {"1-24", "1-24/1"},
      {"1,10,20", "1-1/1,10-10/1,20-20/1"},
      {"1-8760/24", "1-8760/24"},
      {"100-", "100-/1"},
      {"100-/24", "100-/24"},
      {"1-/24", "1-/24"},
      // Always in file order.
      {"20, 1-5 ,10", "1-5/1,10-10/1,20-20/1"},
      // Ranges that interleave without sharing a block.
      {"2-10/2,1-10/2", "1-10/2,2-10/2"},
      {"1-/2, 2-/2", "1-/2,2-/2"},
      {"4-/6, 1-/6", "1-/6,4-/6"},
      {"1-/4, 2-/6", "1-/4,2-/6"},  // odd and even
      {"1-10/3, 11-", "1-10/3,11-/1"},
      {"1-12/5, 12", "1-12/5,12-12/1"},  // 1, 6, 11: the range's end is no block of it
      {"9223372036854775807", "9223372036854775807-9223372036854775807/1"},
      {"2-/2, 9223372036854775807", "2-/2,9223372036854775807-9223372036854775807/1"},
      // The first block both would keep is 2^63, past every block number.
      {"1-/9223372036854775807, 2-/9223372036854775806",
       "1-/9223372036854775807,2-/9223372036854775806"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = parse_block_list(c.text);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(shown(result.value()), c.runs);
  }
}

// Block numbers are 64-bit, so the limit differs from the layer one. A duplicate is reported by
// the smallest block both items keep, with the items quoted as written and in the order given. For
// "1-100/3, 50-60/4" the second keeps 50, 54 and 58, and only 58 = 1 + 19 × 3 lies in the first.
TEST(SelectionList, BlockListsRefused) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"", "the list is empty"},
      {"1,,2", "an empty item"},
      {"1,", "an empty item"},
      {"0", "item '0': blocks count from 1"},
      {"0-5", "item '0-5': blocks count from 1"},
      {"5-2", "item '5-2': a descending range"},
      {"1-8/0", "item '1-8/0': a step of 0"},
      {"1-8760/24, 1-8/0 ", "item '1-8/0': a step of 0"},
      {"1-/0", "item '1-/0': a step of 0"},
      {"5/2", "item '5/2': a step needs a range"},
      {"x", "item 'x': no block number or range"},
      {"-5", "item '-5': no block number or range"},
      {"1-2-3", "item '1-2-3': no block number or range"},
      {"+1", "item '+1': no block number or range"},
      {"1-5/", "item '1-5/': no block number or range"},
      {"1-5/x", "item '1-5/x': no block number or range"},
      {"1-5/2/2", "item '1-5/2/2': no block number or range"},
      {"1 - 5", "item '1 - 5': no block number or range"},
      {"ALL", "item 'ALL': no block number or range"},
      {"9223372036854775808", "item '9223372036854775808': a number too large"},
      {"1-/9223372036854775808", "item '1-/9223372036854775808': a number too large"},
      {"all,5", "'all' stands alone"},
      // Named twice, by the first block both name, the items in the order given.
      {"5,5", "block 5 is named twice ('5' and '5')"},
      {"1-10, 5", "block 5 is named twice ('1-10' and '5')"},
      {"5, 1-10", "block 5 is named twice ('5' and '1-10')"},
      {"1-10, 10-20", "block 10 is named twice ('1-10' and '10-20')"},
      {"3-, 1-/2", "block 3 is named twice ('3-' and '1-/2')"},
      {"1-100/3, 50-60/4", "block 58 is named twice ('1-100/3' and '50-60/4')"},
      {"1-/2, 9223372036854775807",
       "block 9223372036854775807 is named twice ('1-/2' and '9223372036854775807')"},
      {"1-, 9223372036854775807",
       "block 9223372036854775807 is named twice ('1-' and '9223372036854775807')"},
      // Far beyond what a list could be expanded to.
      {"1-/999999937, 5-/999999929",
       "block 499999933500002206 is named twice ('1-/999999937' and '5-/999999929')"},
      {"1-/4611686018427387904, 4611686018427387905",
       "block 4611686018427387905 is named twice ('1-/4611686018427387904' and "
       "'4611686018427387905')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = parse_block_list(c.text);
    EXPECT_FALSE(result.ok());
    const std::string why(c.why);
    EXPECT_EQ(result.error(),
              "invalid block list " +
                  (why.starts_with("item ") ? why : "'" + std::string(c.text) + "': " + why));
  }
}

// Two runs against every block they could share: a pair is refused exactly
// when some block lies in both, and the refusal names the first such block.
TEST(SelectionList, BlocksNamedTwiceAgreeWithEnumeration) {
  // A fixed seed makes all 3000 rounds draw the same pairs on every run.
  std::mt19937 random(18);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution(low, high)(random); };
  auto item = [&](int& first, int& last, int& step) {
    first = pick(1, 30);
    // About one draw in four leaves the run open, shown as 0; otherwise last lies between first
    // and first + 40.
    last = pick(0, 3) == 0 ? 0 : first + pick(0, 40);  // 0: open
    step = pick(1, 7);
    std::string text = std::to_string(first) + "-" + (last ? std::to_string(last) : "");
    // Step 1 is written out in about half the draws, so both "a-b" and "a-b/1" forms reach the
    // parser.
    if (step > 1 || pick(0, 1) == 0) text += "/" + std::to_string(step);
    return text;
  };
  // A block belongs to a run when it is at or after first, not past a closed last, and a whole
  // number of steps from first.
  auto keeps = [](int first, int last, int step, int block) {
    return block >= first && (last == 0 || block <= last) && (block - first) % step == 0;
  };
  for (int round = 0; round < 3000; ++round) {
    int f1, l1, s1, f2, l2, s2;
    const std::string a = item(f1, l1, s1), b = item(f2, l2, s2);
    const std::string text = a + "," + b;
    SCOPED_TRACE(text);
    // Steps up to 7 repeat within 420 blocks of the later first block.
    int common = 0;
    // The loop stops at the first shared block, which is the one the refusal must name.
    for (int block = 1; block < 500 && common == 0; ++block) {
      if (keeps(f1, l1, s1, block) && keeps(f2, l2, s2, block)) common = block;
    }
    // The items are joined in the order a, b, so the expected message quotes them in that order.
    const auto result = parse_block_list(text);
    if (common == 0) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      EXPECT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "invalid block list '" + text + "': block " +
                                    std::to_string(common) + " is named twice ('" + a + "' and '" +
                                    b + "')");
    }
  }
}

// present counts the listed blocks an input of input_blocks blocks holds. asked is the list's
// total when every run is closed, and is empty for "all" or any open run. For "1-8760/24" over 49
// blocks, blocks 1, 25 and 49 are present, and asked is (8760 − 1) / 24 + 1 = 365.
TEST(SelectionList, BlocksPresentInAnInput) {
  struct Case {
    const char* list;
    std::int64_t input_blocks;
    std::int64_t present;
    std::optional<std::int64_t> asked;
    const char* warning;  // "" for none
  };
  // An open list warns in some cases and not others: "1-/24" over 10 blocks holds block 1 and
  // stays quiet, but "5,100-/2" over 50 holds only block 5 and still warns. For
  // "3-9223372036854775807", asked is 9223372036854775807 − 3 + 1 without overflowing. The warning
  // switches to singular wording for a count of 1.
  const Case cases[] = {
      {"all", 10, 10, std::nullopt, ""},
      {"all", 0, 0, std::nullopt, ""},
      {"1-10", 10, 10, 10, ""},
      {"1-24", 10, 10, 24,
       "plysect: warning: the input has 10 time blocks; it holds 10 of the 24 blocks asked for\n"},
      {"1,10,20", 12, 2, 3,
       "plysect: warning: the input has 12 time blocks; it holds 2 of the 3 blocks asked for\n"},
      {"1-/24", 10, 1, std::nullopt, ""},
      {"1-/24", 49, 3, std::nullopt, ""},
      {"1-8760/24", 49, 3, 365,
       "plysect: warning: the input has 49 time blocks; it holds 3 of the 365 blocks asked for\n"},
      {"100-", 200, 101, std::nullopt, ""},
      {"100-", 50, 0, std::nullopt,
       "plysect: warning: the input has 50 time blocks; it holds 0 of the blocks asked for\n"},
      {"5,100-/2", 50, 1, std::nullopt,
       "plysect: warning: the input has 50 time blocks; it holds 1 of the blocks asked for\n"},
      // 1, 4, 7, 10: the range's end lies past the input, its last block does not.
      {"1-12/3", 10, 4, 4, ""},
      {"2", 1, 0, 1,
       "plysect: warning: the input has 1 time block; it holds 0 of the 1 block asked for\n"},
      {"1-", 0, 0, std::nullopt,
       "plysect: warning: the input has 0 time blocks; it holds 0 of the blocks asked for\n"},
      {"3-9223372036854775807", 5, 3, 9223372036854775805,
       "plysect: warning: the input has 5 time blocks; it holds 3 of the 9223372036854775805 "
       "blocks asked for\n"},
      {"9223372036854775807", k_max, 1, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " of " + std::to_string(c.input_blocks));
    const auto list = parse_block_list(c.list);
    ASSERT_TRUE(list.ok()) << list.error();
    const BlocksPresent present = blocks_present(list.value(), c.input_blocks);
    EXPECT_EQ(present.present, c.present);
    EXPECT_EQ(present.asked, c.asked);
    // The missing flag must be set exactly when a warning text is expected, so the flag and the
    // message cannot disagree.
    EXPECT_EQ(present.missing, *c.warning != '\0');
    EXPECT_EQ(missing_blocks_warning(present, c.input_blocks), c.warning);
  }
}

// ---------------------------------------------------------------------------
// --substances
// ---------------------------------------------------------------------------

// An item as "name:text" or "first-last".
std::string shown(const SubstanceList& list) {
  if (list.all) return "all";
  std::string text;
  for (const auto& item : list.items) {
    if (!text.empty()) text += ',';
    // A numbered item carries first and last, and a named item has no first and keeps its trimmed
    // text.
    text += item.first ? std::to_string(*item.first) + "-" + std::to_string(item.last)
                       : "name:" + item.text;
  }
  return text;
}

// Only digits or digits-digits become numbers, and anything else, such as "1-", "2e" or "All",
// stays a name. Names lose their outer blanks but keep inner ones, and may hold a dash.
TEST(SelectionList, SubstanceListsParsed) {
  struct Case {
    const char* text;
    const char* items;
  };
  const Case cases[] = {
      {"all", "all"},
      {"1", "1-1"},
      {"3,1", "3-3,1-1"},
      {"2-4", "2-4"},
      {"salinity, oxygen", "name:salinity,name:oxygen"},
      {" dissolved oxygen ", "name:dissolved oxygen"},
      {"NH4-N", "name:NH4-N"},  // a dash in a name
      {"2e", "name:2e"},
      {"1-", "name:1-"},  // not digits-digits: a name
      {"ABCDEFGHIJKLMNOPQRST", "name:ABCDEFGHIJKLMNOPQRST"},
      {"All", "name:All"},
      {"2147483647", "2147483647-2147483647"},
      {"1-3, oxy, 5", "1-3,name:oxy,5-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = parse_substance_list(c.text);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(shown(result.value()), c.items);
  }
}

// These refusals come before any header is seen. Overlapping numbered items are reported by the
// first substance both name, with the items quoted as written: "1-2, 7, 2-3" names substance 2.
// Names cannot clash yet, because only the header ties them to numbers.
TEST(SelectionList, SubstanceListsRefused) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"", "the list is empty"},
      {"oxy,,1", "an empty item"},
      {"0", "item '0': substances count from 1"},
      {"0-3", "item '0-3': substances count from 1"},
      {"3-1", "item '3-1': a descending range"},
      {"2147483648", "item '2147483648': substances go up to 2147483647"},
      {"ABCDEFGHIJKLMNOPQRSTU",
       "item 'ABCDEFGHIJKLMNOPQRSTU': a substance name has at most 20 characters"},
      {"all, 1", "'all' stands alone"},
      {"1,1", "substance 1 is named twice ('1' and '1')"},
      {"1-3, 2", "substance 2 is named twice ('1-3' and '2')"},
      {"4, 2-5", "substance 4 is named twice ('4' and '2-5')"},
      {"1-2, 7, 2-3", "substance 2 is named twice ('1-2' and '2-3')"},
      {"1-10, 3, 4", "substance 3 is named twice ('1-10' and '3')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = parse_substance_list(c.text);
    EXPECT_FALSE(result.ok());
    const std::string why(c.why);
    EXPECT_EQ(result.error(),
              "invalid substance list " +
                  (why.starts_with("item ") ? why : "'" + std::string(c.text) + "': " + why));
  }
}

// A header's substance name: 20 bytes, blank-padded.
std::string raw_name(std::string name, char pad = ' ') {
  // resize pads a short name out to 20 bytes with pad, and cuts a longer one down to 20.
  name.resize(20, pad);
  return name;
}

const std::vector<std::string>& header_names() {
  // Built once and shared by both header tests. A selection holds 0-based header positions, while
  // list numbers start at 1.
  static const std::vector<std::string> names = {
      raw_name("Salinity"),          // 1
      raw_name("Temperature"),       // 2
      raw_name("OXY"),               // 3
      raw_name("NH4-N"),             // 4
      raw_name("dissolved oxygen"),  // 5
      raw_name("Algae", '\0'),       // 6: padded with NULs
      raw_name("  Detritus"),        // 7: blanks before it
      raw_name("Chl a"),             // 8
      raw_name("chl A"),             // 9: differs from 8 only in case
      "ABCDEFGHIJKLMNOPQRST",        // 10: no padding
  };
  return names;
}

// Names match whole and regardless of case, after the header name's outer blanks and NUL padding
// are dropped. The selection keeps the order asked, so "3,1" gives {2, 0}.
TEST(SelectionList, SubstancesResolvedAgainstTheHeader) {
  struct Case {
    const char* text;
    SubstanceSelection selection;
  };
  const Case cases[] = {
      {"all", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"salinity, oxy", {0, 2}},
      {"3,1", {2, 0}},
      {"2-4", {1, 2, 3}},
      {"nh4-n", {3}},
      {"Dissolved Oxygen", {4}},
      {"algae", {5}},
      {"DETRITUS", {6}},
      {"abcdefghijklmnopqrst", {9}},
      {"10, salinity", {9, 0}},
      {"8, 9", {7, 8}},  // names that clash are chosen by number
      {"temperature, 1, 3-5", {1, 0, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto list = parse_substance_list(c.text);
    ASSERT_TRUE(list.ok()) << list.error();
    const auto result = resolve_substances(list.value(), header_names());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), c.selection);
  }
}

TEST(SelectionList, SubstancesRefusedByTheHeader) {
  struct Case {
    const char* text;
    const char* refusal;
  };
  // A prefix such as "sal" or a doubled inner blank matches nothing. A name that fits two entries
  // must be given by number. A repeat is found after resolving, by substance, so "OXY" and "oxy"
  // clash with each other, and the message shows the header name trimmed.
  const Case cases[] = {
      {"salnity", "plysect: no substance is named 'salnity'"},
      {"sal", "plysect: no substance is named 'sal'"},
      {"dissolved  oxygen", "plysect: no substance is named 'dissolved  oxygen'"},
      {"1-", "plysect: no substance is named '1-'"},
      {"chl a", "plysect: the name 'chl a' fits substances 8 and 9; give its number instead"},
      {"11", "plysect: substance '11': the map file has only 10 substances"},
      {"1, 9-11", "plysect: substance '9-11': the map file has only 10 substances"},
      {"oxy, 3", "plysect: substance 3 (OXY) is asked for twice ('oxy' and '3')"},
      {"1-3, OXY", "plysect: substance 3 (OXY) is asked for twice ('1-3' and 'OXY')"},
      {"OXY, 1, oxy", "plysect: substance 3 (OXY) is asked for twice ('OXY' and 'oxy')"},
      {"algae, 6", "plysect: substance 6 (Algae) is asked for twice ('algae' and '6')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto list = parse_substance_list(c.text);
    ASSERT_TRUE(list.ok()) << list.error();
    const auto result = resolve_substances(list.value(), header_names());
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.refusal);
  }

  const auto one = parse_substance_list("1");
  ASSERT_TRUE(one.ok());
  // An empty header gets its own wording, distinct from the "only N" message.
  EXPECT_EQ(resolve_substances(one.value(), {}).error(),
            "plysect: substance '1': the map file has no substances");
  const std::vector<std::string> single = {raw_name("OXY")};
  // With a one-name header, "1" resolves to position 0.
  EXPECT_EQ(resolve_substances(one.value(), single).value(), SubstanceSelection{0});
  const auto two = parse_substance_list("2");
  ASSERT_TRUE(two.ok());
  // A count of 1 uses the singular "substance".
  EXPECT_EQ(resolve_substances(two.value(), single).error(),
            "plysect: substance '2': the map file has only 1 substance");
}

}  // namespace
}  // namespace plysect
