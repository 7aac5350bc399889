// The header pass of the classic call: the header step (the input opened,
// its header read and checked, the segment totals printed), the room for one
// time block, one layer map per requested layer created under a name derived
// from the input name and given its header, and the substances listed.
// Afterwards the input stands at its first time block.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "mapfile/map_stream.h"

namespace plysect {

struct LayerMap {
  std::int32_t layer = 0;  // 1-based layer number of the 3D model
  std::unique_ptr<MapStream> stream;
};

struct SplitRun {
  std::unique_ptr<MapStream> input;
  std::int32_t notot = 0;
  std::int32_t noseg = 0;
  std::int32_t nsegl = 0;  // segments per layer
  // Room for the values of one time block (notot * noseg reals), taken before
  // any layer map is created, so that a run without the memory for it leaves
  // none behind. Left uninitialised: memory is touched only as blocks arrive.
  std::unique_ptr<std::byte[]> conc;
  std::vector<LayerMap> maps;
};

// Runs the header pass for `nlay` layers and one layer map per entry of
// `ilay`, each named layer_map_name(map_prefix, layer), within the classic
// limits. Refusals end the run with a termination message; failed transfers
// with a fatal diagnostic.
SplitRun run_header_pass(std::string_view input_name, std::int32_t nlay,
                         std::span<const std::int32_t> ilay, std::string_view map_prefix);

}  // namespace plysect
