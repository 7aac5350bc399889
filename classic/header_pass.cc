#include "classic/header_pass.h"

#include <array>

#include "header/header_step.h"
#include "mapfile/map_header.h"
#include "mapfile/map_layout.h"
#include "mapfile/map_names.h"
#include "runtime/termination.h"
#include "settings/run_settings.h"

namespace plysect {

namespace {

// A layer map's header in three writes, as the classic call always wrote it:
// the titles, the counts, the names.
void write_layer_header(MapStream& stream, const MapHeader& header, std::int32_t layer,
                        std::int32_t nsegl) {
  const std::vector<std::byte> bytes =
      encode_map_header(layer_titles(header.titles, layer), header.notot, nsegl, header.names);
  const std::span<const std::byte> all(bytes);
  write_map_items(stream, {all.first(k_titles_size)});
  write_map_items(stream, {all.subspan(k_titles_size, k_counts_size)});
  write_map_items(stream, {all.subspan(k_names_offset)});
  stream.mark_whole();
}

}  // namespace

SplitRun run_header_pass(std::string_view input_name, std::int32_t nlay,
                         std::span<const std::int32_t> ilay, std::string_view map_prefix) {
  InputHeader read =
      read_input_header(input_name, nlay, k_classic_limits, StreamStyle::classic, EmptyNames::ask);
  SplitRun run;
  run.input = std::move(read.input);
  run.notot = read.header.notot;
  run.noseg = read.header.noseg;
  run.nsegl = read.nsegl;
  run.conc =
      std::make_unique_for_overwrite<std::byte[]>(block_size(run.notot, run.noseg) - k_itime_size);

  for (std::size_t i = 0; i < ilay.size(); ++i) {
    LayerMap map;
    map.layer = ilay[i];
    map.stream = open_map_stream(k_input_unit + 1 + static_cast<int>(i),
                                 layer_map_name(map_prefix, map.layer), OpenRule::open_or_create,
                                 StreamStyle::classic);
    map.stream->track_whole_items();
    write_layer_header(*map.stream, read.header, map.layer, run.nsegl);
    run.maps.push_back(std::move(map));
  }
  // Every file of the run is open: a file system that could not lock them
  // is said now.
  say_held_warning();
  list_substances(run.notot, read.header.names);
  return run;
}

}  // namespace plysect
