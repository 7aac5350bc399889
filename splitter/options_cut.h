// The cut with options: the header pass as the classic call runs it (the
// same console lines, refusals and order), then the layer maps made through
// the engine: each opened and given its header in one write, and every time
// block moved by reading only what the layer maps need.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/selection.h"
#include "splitter/dialogue.h"
#include "splitter/header_pass.h"
#include "splitter/layer_format.h"

namespace plysect {

struct OptionsCut {
  std::string_view input_name;
  const RunSettings* settings = nullptr;
  std::string_view map_prefix;  // layer map i is layer_map_name(map_prefix, ilay(i))
  const Limits* limits = nullptr;
  FileOpening opening;
  // None: all substances in file order, all blocks.
  const SubstanceSelection* substances = nullptr;
  const BlockSelection* blocks = nullptr;
  // None: map files.
  const LayerFormat* format = nullptr;
};

// Runs the cut and ends the run at the end of the input, through the
// end-of-run close. Refusals and failures end the run where they happen.
[[noreturn]] void cut_with_options(const OptionsCut& cut);

}  // namespace plysect
