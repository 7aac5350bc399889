// The lists of --lay, --substances and --blocks: one grammar, three meanings.
//
//   LIST  = "all" | ITEM ("," ITEM)*      blanks (space, tab) around an item
//                                         are ignored
//   --lay         ITEM = N | N-M          layers, in the order given
//   --substances  ITEM = N | N-M | NAME   substances, in the order given; an
//                                         item that is not digits or
//                                         digits-digits is a name
//   --blocks      ITEM = N | N-M | N-M/S | N- | N-/S
//                                         time blocks, kept in file order
//
// Numbers are decimal digits only (no sign), counted from 1. Parsing needs no
// file: what is wrong here is a usage error, and the texts returned say what
// in words that follow "plysect: ". What needs the map file's header (a
// substance name, a substance number past notot) is checked by
// resolve_substances once the header is read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/selection.h"
#include "runtime/result.h"

namespace plysect {

// --lay: runs of consecutive layers in the order given, or every layer of
// the model. Layer 0 and a layer named twice parse: the dialogue refuses them
// with its own texts, as it refuses typed answers.
struct ListedLayers {
  struct Run {
    std::int32_t first = 0;
    std::int32_t last = 0;  // first <= last
  };
  bool all = false;
  std::vector<Run> runs;

  // The number of layers listed, for a model of `nlay` layers. A parsed list
  // counts at most 2147483647 layers (a map count is a 32-bit answer).
  std::int64_t count(std::int32_t nlay) const;
  // Layer `i` (0-based, below count()) of the list.
  std::int32_t at(std::int64_t i) const;
};

// The layers of `text`, or what is wrong: "invalid layer list '...': <why>"
// for the list's shape (empty, an empty item, more layers than a map count
// holds), "invalid layer list item '...': <why>" for one item.
Result<ListedLayers> parse_layer_list(std::string_view text);

// The time blocks of `text` as sorted runs that never keep a block twice, or
// what is wrong: "invalid block list item '...': <why>" (block 0, a
// descending range, a step of 0, no number), "invalid block list '...':
// <why>" (its shape, a block named twice, also through overlapping ranges).
Result<BlockSelection> parse_block_list(std::string_view text);

// One item of --substances, as given.
struct SubstanceItem {
  std::string text;  // without blanks around it; names the item in a refusal
  // A number (first == last) or a range of numbers, 1-based; none for a name.
  std::optional<std::int32_t> first;
  std::int32_t last = 0;
};

struct SubstanceList {
  bool all = false;
  std::vector<SubstanceItem> items;  // all == false only
};

// The items of `text`, or what is wrong, as for blocks: an empty item,
// substance 0, a descending range, a name longer than a substance name can
// be, a number named twice.
Result<SubstanceList> parse_substance_list(std::string_view text);

// The substances of `list` as 0-based indices into the header's `names` (raw
// 20-byte names, blank-padded), in the order asked. A name matches without
// regard to ASCII case and to blanks (and NULs) that pad the header's name.
// Or one line that names the offending item, "plysect: ..." (no substance of
// that name, a name of two substances, a number past the last substance, a
// substance asked for twice), for the refusal of the run.
Result<SubstanceSelection> resolve_substances(const SubstanceList& list,
                                              std::span<const std::string> names);

// How the asked blocks met an input of `input_blocks` whole blocks.
struct BlocksPresent {
  std::int64_t present = 0;           // asked blocks that the input has
  std::optional<std::int64_t> asked;  // none when a run is open-ended
  bool missing = false;               // some asked block lies past the input's end
};
BlocksPresent blocks_present(const BlockSelection& blocks, std::int64_t input_blocks);

// The warning line (with its line feed) for standard error when blocks are
// missing, e.g. "plysect: warning: the input has 12 time blocks; 3 of the 5
// blocks asked for are in it"; empty when none is missing.
std::string missing_blocks_warning(const BlocksPresent& blocks, std::int64_t input_blocks);

}  // namespace plysect
