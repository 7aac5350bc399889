// The cut with options: the header pass as the classic call runs it (the
// same console lines, refusals and order), then the layer maps made through
// the engine: each opened and given its header in one write, and every kept
// time block moved by reading only what the layer maps need, with the chosen
// substances of each segment.
//
// The substances asked for are checked against the header before any layer
// map is made (a refusal: one line, status 1). Blocks asked for past the end
// of the input are said in a warning at the end; the run still ends with 0.
// With a reduction the layers asked for go into a Reducer, whose statistics
// are the files written; everything else is as for layer maps.
// On a terminal (standard output one, not quiet) one progress line, rewritten
// in place, stands for the line per time block.
#pragma once

#include <cstdint>
#include <string_view>

#include "cli/layer_format.h"
#include "cut/layer_writers.h"
#include "engine/reduction.h"
#include "engine/selection.h"
#include "mapfile/map_header.h"
#include "selection/selection_list.h"
#include "settings/run_settings.h"

namespace plysect {

struct OptionsCut {
  std::string_view input_name;
  const RunSettings* settings = nullptr;
  std::string_view map_prefix;  // layer map i is layer_map_name(map_prefix, ilay(i))
  const Limits* limits = nullptr;
  FileOpening opening;
  // None: all substances in file order, all blocks.
  const SubstanceList* substances = nullptr;
  const BlockSelection* blocks = nullptr;
  // Whether the progress goes on one line rewritten in place.
  bool progress_line = false;
  // None: map files.
  const LayerFormat* format = nullptr;
  // --resume: layer maps that exist keep their whole blocks (cut/resume.h).
  bool resume = false;
  // --reduce: instead of the layer maps, one file per statistic over the
  // layers of `settings` (its weights in their order), named
  // statistic_map_name(map_prefix, ...).
  const Reduction* reduction = nullptr;
};

// Runs the cut and ends the run at the end of the input, through the
// end-of-run close. Refusals and failures end the run where they happen.
[[noreturn]] void cut_with_options(const OptionsCut& cut);

}  // namespace plysect
