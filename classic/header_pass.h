// The header pass: opens the 3D map file, reads its header, prints the
// segment totals, enforces the tool's limits, creates one layer map per
// requested layer under a name derived from the input name, writes each layer
// map's header and lists the substances. Afterwards the input stands at its
// first time block.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "mapfile/map_header.h"
#include "mapfile/map_stream.h"
#include "settings/run_settings.h"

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

// How the header pass opens its files: the classic call's way, or with
// options (names as given, reasons for every failure, and layer maps created
// new unless --overwrite).
struct FileOpening {
  StreamStyle style = StreamStyle::classic;
  OpenRule map_rule = OpenRule::open_or_create;
};

// Runs the header pass for `nlay` layers and one layer map per entry of
// `ilay`, each named layer_map_name(map_prefix, layer), within `limits`.
// Refusals end the run with a termination message; failed transfers with a
// fatal diagnostic.
SplitRun run_header_pass(std::string_view input_name, std::int32_t nlay,
                         std::span<const std::int32_t> ilay, std::string_view map_prefix,
                         const Limits& limits = k_classic_limits, const FileOpening& opening = {});

// The header pass's steps that the cut with options shares: the fourth title
// line of the layer map of `layer` (40 characters), the refusals of a segment
// count that the run cannot cut into `nlay` layers, and the listing of the
// substances on the console.
std::string layer_title(std::int32_t layer);
void check_layer_segments(std::int32_t noseg, std::int32_t nlay, const Limits& limits);
void list_substances(std::int32_t notot, std::span<const char> subnam);

}  // namespace plysect
