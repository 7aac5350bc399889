/*
 * Parses the comma-separated layer, block and substance lists, refusing a bad list with one reason
 * that quotes the whole list or the faulty item. All three share the item splitter and a bounded
 * decimal parser, and take 'all' only as the sole item. Block runs may carry a step and stay
 * open-ended, so duplicates are found by sorting runs on their first block and solving for the
 * first block two runs share. Numeric substance overlaps are refused while parsing, names only
 * once resolve_substances meets the header. blocks_present and missing_blocks_warning measure a
 * block selection against an input's length.
 */
#include "selection/selection_list.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include "mapfile/map_layout.h"
#include "runtime/message_text.h"

namespace plysect {

namespace {

// Both limits as int64_t, so parse_number can take either one as its bound.
constexpr std::int64_t k_int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t k_int64_max = std::numeric_limits<std::int64_t>::max();

// An item without the blanks (spaces, tabs) around it.
std::string_view trimmed_item(std::string_view text) { return trimmed(text, " \t"); }

// Empty text is not digits, so an empty side of a layer range such as '5-' is not a number, and a
// substance item like '-5' becomes a name.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The items of a list without the blanks around them, or what is wrong with
// its shape: nothing in it, or an empty item.
Result<std::vector<std::string_view>> split_items(std::string_view text) {
  // Only a list of blanks is refused as empty here; ',' or '1,,2' gets past and fails on its empty
  // item.
  if (trimmed_item(text).empty()) return Failed("the list is empty");
  std::vector<std::string_view> items;
  for (;;) {
    const std::size_t comma = text.find(',');
    // With no comma left, substr(0, npos) takes the rest as the last item; a trailing comma such
    // as '1,' leaves an empty last item.
    const std::string_view item = trimmed_item(text.substr(0, comma));
    if (item.empty()) return Failed("an empty item");
    items.push_back(item);
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

// A number of the list: decimal digits only, at most `max`.
struct Number {
  // The default kind makes a bare {} mean not a number.
  enum class Kind { not_a_number, too_large, number } kind = Kind::not_a_number;
  std::int64_t value = 0;
};

Number parse_number(std::string_view text, std::int64_t max) {
  if (!all_digits(text)) return {};
  std::int64_t value = 0;
  for (const char c : text) {
    const int digit = c - '0';
    // Rejects before multiplying: value * 10 + digit fits within max exactly when value <= (max -
    // digit) / 10. With max 2147483647, 214748364 then 7 gives 2147483647, while 8 is too large.
    // Leading zeros pass, so '007' is 7.
    if (value > (max - digit) / 10) return {Number::Kind::too_large, 0};
    value = value * 10 + digit;
  }
  return {Number::Kind::number, value};
}

// '1 block', but '0 blocks' and '2 blocks'.
std::string plural(std::int64_t count, std::string_view word) {
  return joined(std::to_string(count), " ", word, count == 1 ? "" : "s");
}

// ---------------------------------------------------------------------------
// Blocks: arithmetic runs, and the first block that two of them share.
// ---------------------------------------------------------------------------

using Wide = __int128;

// x with (a * x) % m == 1, for a and m coprime, m >= 1.
Wide inverse_modulo(Wide a, Wide m) {
  // Extended Euclid keeping only the coefficient of a. For a = 3, m = 5 it ends with old_s = 2,
  // and 3 * 2 = 6 is 1 mod 5; for m = 1 it gives 0.
  Wide old_r = a % m, r = m, old_s = 1, s = 0;
  while (r != 0) {
    const Wide q = old_r / r;
    old_r = std::exchange(r, old_r - q * r);
    old_s = std::exchange(s, old_s - q * s);
  }
  // old_s can be negative; this brings it into 0 to m - 1.
  return ((old_s % m) + m) % m;
}

// An open run counts as reaching the largest block number.
std::int64_t last_or_end(const BlockSelection::Run& run) { return run.last.value_or(k_int64_max); }

// The first block that both runs keep, if any: the smallest x within both
// runs with x = a.first (mod a.step) and x = b.first (mod b.step), by the
// Chinese remainder theorem, in 128 bits so that nothing overflows.
std::optional<std::int64_t> first_common_block(const BlockSelection::Run& a,
                                               const BlockSelection::Run& b) {
  // Only blocks in the overlap of the two spans count; disjoint spans share none.
  const std::int64_t low = std::max(a.first, b.first);
  const std::int64_t high = std::min(last_or_end(a), last_or_end(b));
  if (low > high) return std::nullopt;
  const std::int64_t g = std::gcd(a.step, b.step);
  const Wide difference = Wide{b.first} - a.first;
  // Residues that differ modulo the gcd never meet, as with 1-/2 and 2-/2 (odd and even blocks).
  if (difference % g != 0) return std::nullopt;
  // a.first + k * a.step hits b's residue for k = difference/g * inverse, mod m.
  const Wide m = b.step / g;
  // Example: a = 1-/4 and b = 3-/6 give g = 2, difference 2, m = 3, inverse of 2 mod 3 = 2, so k =
  // 2 and x = 9.
  const Wide k = (((difference / g) % m + m) % m) * inverse_modulo(a.step / g, m) % m;
  const Wide x = Wide{a.first} + k * a.step;
  // The lcm of the steps; in the example 12, and the smallest block at or after low = 3 that is 9
  // mod 12 is 9, which both runs keep.
  const Wide period = Wide{a.step / g} * b.step;
  // Moves x into the first period at or after low, on whichever side of low x lies.
  const Wide first = low + (((x - low) % period) + period) % period;
  // That smallest candidate can still lie past the shorter run's end.
  if (first > high) return std::nullopt;
  return static_cast<std::int64_t>(first);
}

// A parsed run with its item's text and list position, so a duplicate is reported with both items
// in the order they were written even after sorting.
struct ListedRun {
  BlockSelection::Run run;
  std::string_view text;
  std::size_t position = 0;  // in the list as given
};

// Nothing, or the first block named twice, as "block 7 is named twice
// ('1-10/3' and '7')". `runs` are sorted by their first block.
Result<void> each_block_once(const std::vector<ListedRun>& runs) {
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::int64_t end = last_or_end(runs[i].run);
    // Runs are sorted by first block, so once one starts past run i's end no later one can meet
    // it; an open run i is compared with every run after it.
    for (std::size_t j = i + 1; j < runs.size() && runs[j].run.first <= end; ++j) {
      if (const auto block = first_common_block(runs[i].run, runs[j].run)) {
        const bool in_order = runs[i].position < runs[j].position;
        const std::string_view one = in_order ? runs[i].text : runs[j].text;
        const std::string_view other = in_order ? runs[j].text : runs[i].text;
        return Failed(joined("block ", std::to_string(*block), " is named twice (", quoted(one),
                             " and ", quoted(other), ")"));
      }
    }
  }
  return {};
}

// One item of --blocks as a run, or what is wrong with it.
Result<BlockSelection::Run> parse_block_item(std::string_view item) {
  // Accepted forms: 'N', 'N-M', 'N-' (open), the two ranges also with '/S' as a step; a step after
  // a single number, as in '7/2', is refused.
  const std::size_t slash = item.find('/');
  const std::string_view range = item.substr(0, slash);
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos && slash != std::string_view::npos) {
    return Failed("a step needs a range");
  }
  // A range that ends at its dash is open; its missing last takes first's value only to pass the
  // checks below and is dropped when the run is built.
  const bool open = dash != std::string_view::npos && dash + 1 == range.size();
  const Number first = parse_number(range.substr(0, dash), k_int64_max);
  const Number last = dash == std::string_view::npos || open
                          ? first
                          : parse_number(range.substr(dash + 1), k_int64_max);
  const Number step = slash == std::string_view::npos
                          ? Number{Number::Kind::number, 1}
                          : parse_number(item.substr(slash + 1), k_int64_max);
  // First, last and step are checked in turn, each for both faults, so the first faulty number
  // decides the message; '-5' fails as no block number.
  for (const Number& number : {first, last, step}) {
    if (number.kind == Number::Kind::not_a_number) return Failed("no block number or range");
    if (number.kind == Number::Kind::too_large) return Failed("a number too large");
  }
  // 0 is no block; '5-3' is descending, while '3-3' keeps block 3 only.
  if (first.value == 0 || last.value == 0) return Failed("blocks count from 1");
  if (step.value == 0) return Failed("a step of 0");
  if (last.value < first.value) return Failed("a descending range");
  BlockSelection::Run run;
  run.first = first.value;
  run.last = open ? std::nullopt : std::optional(last.value);
  run.step = step.value;
  return run;
}

// ---------------------------------------------------------------------------
// Substances.
// ---------------------------------------------------------------------------

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folding is ASCII only: bytes outside A to Z must match exactly.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_ascii(x) == lower_ascii(y);
         });
}

// A header's substance name as a user reads it: without the blanks (or NULs)
// that pad it, nor blanks before it.
std::string_view shown_name(std::string_view raw) {
  // The length 3 keeps the NUL in the set; a view built from the bare literal would stop at it.
  return trimmed(raw, " \t", std::string_view(" \0\t", 3));
}

// Nothing, or the first substance that the numeric items of a list name
// twice: "substance 3 is named twice ('1-5' and '3')".
Result<void> each_substance_number_once(const std::vector<SubstanceItem>& items) {
  // Only numeric items count here; names cannot be checked before the header is known.
  std::vector<std::size_t> numeric;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].first) numeric.push_back(i);
  }
  // Stable, so items starting at the same number keep their list order.
  std::stable_sort(numeric.begin(), numeric.end(),
                   [&](std::size_t x, std::size_t y) { return *items[x].first < *items[y].first; });
  // Sorted by first number, a range overlaps an earlier one exactly when it
  // starts at or before the furthest end so far.
  std::optional<std::size_t> furthest;
  for (const std::size_t i : numeric) {
    // Example: '1-5,3' sorts to 1-5 then 3; 3 is within 5, the furthest end so far, so substance 3
    // is reported with both items in list order.
    if (furthest && *items[i].first <= items[*furthest].last) {
      const std::size_t one = std::min(i, *furthest), other = std::max(i, *furthest);
      return Failed(joined("substance ", std::to_string(*items[i].first), " is named twice (",
                           quoted(items[one].text), " and ", quoted(items[other].text), ")"));
    }
    // Keeps the item with the largest last so far, so a range inside an earlier, longer one does
    // not shorten the end that later items are checked against.
    if (!furthest || items[i].last > items[*furthest].last) furthest = i;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Layers.
// ---------------------------------------------------------------------------

std::int64_t ListedLayers::count(std::int32_t nlay) const {
  // A negative layer count gives no layers.
  if (all) return nlay < 0 ? 0 : nlay;
  std::int64_t total = 0;
  // Taken in 64 bits, so neither a run's length nor the total can overflow int32.
  for (const Run& run : runs) total += std::int64_t{run.last} - run.first + 1;
  return total;
}

// Maps a zero-based position to a layer number in list order, walking the runs by length. With
// runs 3-5 and 9, position 2 gives 5 and position 3 gives 9; with all, position i is layer i + 1.
std::int32_t ListedLayers::at(std::int64_t i) const {
  if (all) return static_cast<std::int32_t>(i + 1);
  for (const Run& run : runs) {
    const std::int64_t length = std::int64_t{run.last} - run.first + 1;
    if (i < length) return static_cast<std::int32_t>(run.first + i);
    i -= length;
  }
  return 0;  // beyond the list: callers stay within count()
}

Result<ListedLayers> parse_layer_list(std::string_view text) {
  // Refusals of the whole list quote the list; those of one item quote just that item.
  auto refused = [&](std::string_view why) {
    return Failed(joined("invalid layer list ", quoted(text), ": ", why));
  };
  auto refused_item = [](std::string_view item, std::string_view why) {
    return Failed(joined("invalid layer list item ", quoted(item), ": ", why));
  };
  const Result<std::vector<std::string_view>> items = split_items(text);
  if (!items.ok()) return refused(items.error());
  ListedLayers layers;
  // 'all' counts only as the sole item; any other list keeps its runs in the order given.
  if (items.value().size() == 1 && items.value()[0] == "all") {
    layers.all = true;
    return layers;
  }
  std::int64_t total = 0;
  for (const std::string_view item : items.value()) {
    if (item == "all") return refused("'all' stands alone");
    const std::size_t dash = item.find('-');
    const Number first = parse_number(item.substr(0, dash), k_int32_max);
    // Without a dash the item is a single layer, first and last alike.
    const Number last =
        dash == std::string_view::npos ? first : parse_number(item.substr(dash + 1), k_int32_max);
    if (first.kind == Number::Kind::not_a_number || last.kind == Number::Kind::not_a_number) {
      return refused_item(item, "no layer number or range");
    }
    if (first.kind == Number::Kind::too_large || last.kind == Number::Kind::too_large) {
      return refused_item(item, "layers go up to 2147483647");
    }
    if (last.value < first.value) return refused_item(item, "a descending range");
    total += last.value - first.value + 1;  // at most 2^31 more: no overflow
    // Capping the total keeps count() within int32.
    if (total > k_int32_max) return refused("more than 2147483647 layers");
    layers.runs.push_back(
        {static_cast<std::int32_t>(first.value), static_cast<std::int32_t>(last.value)});
  }
  return layers;
}

// ---------------------------------------------------------------------------
// Blocks.
// ---------------------------------------------------------------------------

Result<BlockSelection> parse_block_list(std::string_view text) {
  auto refused = [&](std::string_view why) {
    return Failed(joined("invalid block list ", quoted(text), ": ", why));
  };
  auto refused_item = [](std::string_view item, std::string_view why) {
    return Failed(joined("invalid block list item ", quoted(item), ": ", why));
  };
  const Result<std::vector<std::string_view>> items = split_items(text);
  if (!items.ok()) return refused(items.error());
  BlockSelection blocks;
  // A default BlockSelection keeps every block; only the list path below clears all.
  if (items.value().size() == 1 && items.value()[0] == "all") return blocks;
  std::vector<ListedRun> runs;
  for (std::size_t i = 0; i < items.value().size(); ++i) {
    const std::string_view item = items.value()[i];
    if (item == "all") return refused("'all' stands alone");
    const Result<BlockSelection::Run> run = parse_block_item(item);
    if (!run.ok()) return refused_item(item, run.error());
    // Keeps position i so an overlap names its items in the order given.
    runs.push_back({run.value(), item, i});
  }
  // Runs with the same first block always share that block and are refused, so accepted runs are
  // stored in ascending first block, not in list order.
  std::stable_sort(runs.begin(), runs.end(), [](const ListedRun& a, const ListedRun& b) {
    return a.run.first < b.run.first;
  });
  if (const Result<void> once = each_block_once(runs); !once.ok()) return refused(once.error());
  blocks.all = false;
  for (const ListedRun& listed : runs) blocks.runs.push_back(listed.run);
  return blocks;
}

BlocksPresent blocks_present(const BlockSelection& blocks, std::int64_t input_blocks) {
  // A negative count of input blocks counts as none.
  const std::int64_t n = std::max<std::int64_t>(input_blocks, 0);
  BlocksPresent result;
  if (blocks.all) {
    result.present = n;
    return result;
  }
  std::int64_t asked = 0;
  bool open = false;
  for (const BlockSelection::Run& run : blocks.runs) {
    // A step below 1 is taken as 1, so the divisions below stay defined.
    const std::int64_t step = std::max<std::int64_t>(run.step, 1);
    std::int64_t kept_end = k_int64_max;  // the last block the run keeps
    if (run.last) {
      // Example: 1-10/4 keeps 3 blocks (1, 5, 9), so kept_end is 9, not 10; against 8 input blocks
      // that run misses one.
      const std::int64_t count = (*run.last - run.first) / step + 1;
      // The asked total saturates at the largest int64 instead of overflowing.
      asked = count > k_int64_max - asked ? k_int64_max : asked + count;
      kept_end = run.first + (count - 1) * step;
      result.missing = result.missing || kept_end > n;
    } else {
      open = true;
      // An open run misses only when it starts past the input; it asks an unbounded number, so
      // asked stays unset.
      result.missing = result.missing || run.first > n;
    }
    // Blocks of this run up to the input's end: with 8 blocks, 1-10/4 adds (8 - 1) / 4 + 1 = 2.
    // Runs from parse_block_list share no block, so the sum counts each block once.
    if (run.first <= n) result.present += (std::min(kept_end, n) - run.first) / step + 1;
  }
  if (!open) result.asked = asked;
  return result;
}

std::string missing_blocks_warning(const BlocksPresent& blocks, std::int64_t input_blocks) {
  // No line at all when every asked block is present.
  if (!blocks.missing) return {};
  // Example: 8 input blocks, 2 present and 3 asked give 'the input has 8 time blocks; it holds 2
  // of the 3 blocks asked for'; with an open run it reads 'of the blocks asked for'.
  return joined("plysect: warning: the input has ", plural(input_blocks, "time block"),
                "; it holds ", std::to_string(blocks.present), " of the ",
                blocks.asked ? plural(*blocks.asked, "block") : std::string("blocks"),
                " asked for\n");
}

// ---------------------------------------------------------------------------
// Substances.
// ---------------------------------------------------------------------------

Result<SubstanceList> parse_substance_list(std::string_view text) {
  auto refused = [&](std::string_view why) {
    return Failed(joined("invalid substance list ", quoted(text), ": ", why));
  };
  auto refused_item = [](std::string_view item, std::string_view why) {
    return Failed(joined("invalid substance list item ", quoted(item), ": ", why));
  };
  const Result<std::vector<std::string_view>> items = split_items(text);
  if (!items.ok()) return refused(items.error());
  SubstanceList list;
  if (items.value().size() == 1 && items.value()[0] == "all") {
    list.all = true;
    return list;
  }
  for (const std::string_view item : items.value()) {
    if (item == "all") return refused("'all' stands alone");
    // Starts as a name item: no first number, last 0.
    SubstanceItem parsed{std::string(item), std::nullopt, 0};
    const std::size_t dash = item.find('-');
    const std::string_view from = item.substr(0, dash);
    const std::string_view to = dash == std::string_view::npos ? from : item.substr(dash + 1);
    // An item is numeric only when both sides are all digits; '3' is the range 3-3, while 'a-b' or
    // '-5' falls through as a name.
    if (all_digits(from) && all_digits(to)) {
      const Number first = parse_number(from, k_int32_max);
      const Number last = parse_number(to, k_int32_max);
      if (first.kind == Number::Kind::too_large || last.kind == Number::Kind::too_large) {
        return refused_item(item, "substances go up to 2147483647");
      }
      if (first.value == 0 || last.value == 0) {
        return refused_item(item, "substances count from 1");
      }
      if (last.value < first.value) return refused_item(item, "a descending range");
      parsed.first = static_cast<std::int32_t>(first.value);
      parsed.last = static_cast<std::int32_t>(last.value);
    } else if (item.size() > k_name_size) {
      return refused_item(item, joined("a substance name has at most ", std::to_string(k_name_size),
                                       " characters"));
    }
    list.items.push_back(std::move(parsed));
  }
  // Numeric overlaps are caught now; a substance asked for through a name and another item waits
  // for resolve_substances.
  if (const Result<void> once = each_substance_number_once(list.items); !once.ok()) {
    return refused(once.error());
  }
  return list;
}

Result<SubstanceSelection> resolve_substances(const SubstanceList& list,
                                              std::span<const std::string> names) {
  const std::int64_t notot = static_cast<std::int64_t>(names.size());
  SubstanceSelection selection;
  // All substances in file order, as indices 0 to notot - 1.
  if (list.all) {
    selection.resize(names.size());
    std::iota(selection.begin(), selection.end(), 0);
    return selection;
  }
  std::vector<std::size_t> asked_by;  // the item that asked for each selected substance
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    const SubstanceItem& item = list.items[i];
    if (item.first) {
      // A range past the header's count refuses the run: '7' against 5 substances reports that the
      // map file has only 5 substances.
      if (item.last > notot) {
        return Failed(joined("plysect: substance ", quoted(item.text), ": the map file has ",
                             notot == 0 ? std::string("no substances")
                                        : joined("only ", plural(notot, "substance"))));
      }
      for (std::int64_t number = *item.first; number <= item.last; ++number) {
        // List numbers count from 1, selection indices from 0.
        selection.push_back(static_cast<std::int32_t>(number - 1));
        asked_by.push_back(i);
      }
      continue;
    }
    std::vector<std::int32_t> matches;
    for (std::int64_t s = 0; s < notot; ++s) {
      // Compares the trimmed header name with the item, already trimmed by split_items, ignoring
      // ASCII case.
      if (same_ignoring_case(shown_name(names[s]), item.text)) {
        matches.push_back(static_cast<std::int32_t>(s));
      }
    }
    if (matches.empty()) {
      return Failed(joined("plysect: no substance is named ", quoted(item.text)));
    }
    // An ambiguous name is refused, naming its first two matches by number.
    if (matches.size() > 1) {
      return Failed(joined("plysect: the name ", quoted(item.text), " fits substances ",
                           std::to_string(matches[0] + 1), " and ", std::to_string(matches[1] + 1),
                           "; give its number instead"));
    }
    selection.push_back(matches[0]);
    asked_by.push_back(i);
  }
  // A substance asked for twice: through two names, or a name and a number.
  std::vector<std::size_t> order(selection.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable, so equal substances keep their selection order and the error quotes the earlier item
  // first. Example: with substance 2 named Salt, 'salt,2' gives "substance 2 (Salt) is asked for
  // twice ('salt' and '2')".
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return selection[a] < selection[b]; });
  for (std::size_t k = 1; k < order.size(); ++k) {
    const std::size_t one = order[k - 1], other = order[k];
    if (selection[one] != selection[other]) continue;
    const std::int32_t s = selection[one];
    return Failed(joined("plysect: substance ", std::to_string(s + 1), " (", shown_name(names[s]),
                         ") is asked for twice (", quoted(list.items[asked_by[one]].text), " and ",
                         quoted(list.items[asked_by[other]].text), ")"));
  }
  return selection;
}

}  // namespace plysect
