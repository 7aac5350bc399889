// --stats: a look at the values of a map file before it is cut. The kept
// values are read once, block by block, through the engine (its read buffer
// and a piece of a file's stretch, whatever the file's size), and a table
// goes to standard output: for each kept substance (and each layer of --lay)
// how many values there are, how many are NaN, infinite or the missing
// value, the minimum, mean and maximum of the others (the finite values),
// and the first block where a NaN appears. Nothing is written but standard
// output; the input is opened as a cut opens it (its shared lock).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/selection.h"
#include "selection/selection_list.h"

namespace plysect {

struct StatsRequest {
  std::string_view input_name;
  // --layers: the layer count, checked against the header's segment count.
  std::optional<std::int32_t> nlay;
  // --lay: a row per kept substance and layer, in this order; empty: a row
  // per kept substance over every segment.
  std::span<const std::int32_t> layers;
  const SubstanceList* substances = nullptr;  // none: all, in file order
  const BlockSelection* blocks = nullptr;     // none: all
  // --missing-value: values equal to it are counted apart, as missing, and
  // left out of the minimum, mean and maximum.
  std::optional<float> missing_value;
  bool json = false;           // the table as one JSON object (see doc/plysect.1)
  bool progress_line = false;  // standard output is a terminal
};

// Reads the values and prints the table; returns once it is out, and the
// caller ends the run. Refusals end the run as they do for a cut (a
// substance the header lacks, a segment count that the layers do not
// divide); a kept block that the input cuts short is left out and said in
// the cut's warning, blocks asked past the end in its other warning.
void print_value_stats(const StatsRequest& request);

}  // namespace plysect
