#include "classic/relay.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "console/console_output.h"
#include "mapfile/map_layout.h"
#include "runtime/console_stream.h"
#include "runtime/system_io.h"

namespace plysect {

namespace {

using namespace std::string_view_literals;

}  // namespace

void relay_time_blocks(SplitRun& run) {
  // The one block in memory, sized for this input. A layer's segments lie
  // contiguous in it, so each layer map block is written straight from here.
  const std::size_t layer_bytes = layer_values_size(run.notot, run.nsegl);
  // Every byte of it is read before it is written out.
  const std::span<std::byte> conc(run.conc.get(), block_size(run.notot, run.noseg) - k_itime_size);
  std::array<std::byte, 4> itime_bytes;
  // Where each layer map's values lie in the block: behind the block's itime,
  // the same place for every block.
  std::vector<std::span<const std::byte>> layer_values;
  layer_values.reserve(run.maps.size());
  for (const LayerMap& map : run.maps) {
    layer_values.push_back(
        conc.subspan(layer_offset(run.notot, run.nsegl, map.layer) - k_itime_size, layer_bytes));
  }

  // The end of the input, after the last whole block or part-way through
  // one, is the end of the run.
  for (;;) {
    if (read_map_items(*run.input, {itime_bytes, conc}, EndOfFile::report) != 0) return;
    const DayHour time = day_and_hour(decode_fixed32(itime_bytes.data()));
    write_free_line({" D :"sv, time.day, "  H :"sv, time.hour});
    for (std::size_t i = 0; i < run.maps.size(); ++i) {
      write_map_items(*run.maps[i].stream, {itime_bytes, layer_values[i]});
      run.maps[i].stream->mark_whole();
    }
  }
}

}  // namespace plysect
