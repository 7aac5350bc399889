#include "classic/header_pass.h"

#include <algorithm>
#include <string_view>

#include "console/console_output.h"
#include "mapfile/map_header.h"
#include "mapfile/map_layout.h"
#include "mapfile/map_names.h"
#include "runtime/termination.h"

namespace plysect {

namespace {

using namespace std::string_view_literals;

constexpr std::size_t k_titles_length = k_title_lines * k_title_length;

std::span<const std::byte> bytes_of(std::span<const char> text) { return std::as_bytes(text); }

void write_layer_header(MapStream& stream, std::span<const char> titles, std::int32_t layer,
                        std::int32_t notot, std::int32_t nsegl, std::span<const char> subnam) {
  std::array<char, k_titles_length> layer_titles;
  std::copy(titles.begin(), titles.end(), layer_titles.begin());
  const std::string fourth = layer_title(layer);
  std::copy(fourth.begin(), fourth.end(), layer_titles.begin() + 3 * k_title_length);
  std::array<std::byte, 8> counts;
  encode_fixed32(counts.data(), notot);
  encode_fixed32(counts.data() + 4, nsegl);
  write_map_items(stream, {bytes_of(std::span<const char>(layer_titles))});
  write_map_items(stream, {counts});
  write_map_items(stream, {bytes_of(subnam)});
  stream.mark_whole();
}

}  // namespace

// The fourth title line of a layer map names its layer: "Lay" and the layer
// right-aligned in 3 columns, blank-filled to 40. A layer past 999 (only a
// call with options gets there) widens its field rather than show asterisks;
// so does a substance number in the listing.
std::string layer_title(std::int32_t layer) {
  return format_fixed_text({{FieldKind::text, 4}, {FieldKind::integer, widened_width(3, layer)}},
                           {"Lay "sv, layer}, k_title_length);
}

void check_layer_segments(std::int32_t noseg, std::int32_t nlay, const Limits& limits) {
  check_segment_count(noseg, limits.max_noseg);
  // Unequal layers would shift every segment after the first block.
  if (noseg % nlay != 0) end_run_with_message(" noseg not a multiple of Nr layers !");
}

void list_substances(std::int32_t notot, std::span<const char> subnam) {
  write_free_line({" "sv});
  write_free_line({" "sv});
  write_free_line({" TOLVAN substances :"sv});
  write_free_line();
  for (std::int32_t k = 1; k <= notot; ++k) {
    const std::string_view name(subnam.data() + (k - 1) * k_substance_name_length,
                                k_substance_name_length);
    write_field_line({{FieldKind::integer, widened_width(3, k)},
                      {FieldKind::natural_text},
                      {FieldKind::natural_text}},
                     {k, ": "sv, name});
  }
}

SplitRun run_header_pass(std::string_view input_name, std::int32_t nlay,
                         std::span<const std::int32_t> ilay, std::string_view map_prefix,
                         const Limits& limits, const FileOpening& opening) {
  SplitRun run;
  run.input = open_map_stream(k_input_unit, input_name, OpenRule::existing_only, opening.style);

  MapHeader header = read_header_counts(*run.input);
  run.notot = header.notot;
  run.noseg = header.noseg;
  check_substance_count(run.notot, limits.max_notot);
  read_header_names(*run.input, header, EmptyNames::ask);
  const std::span<const char> titles(header.titles);
  const std::vector<char>& subnam = header.names;

  run.nsegl = run.noseg / nlay;
  write_free_line({" Total nr of segments "sv, run.noseg});
  write_free_line({" Segment each layers  "sv, run.nsegl});
  check_layer_segments(run.noseg, nlay, limits);
  run.conc =
      std::make_unique_for_overwrite<std::byte[]>(block_size(run.notot, run.noseg) - k_itime_size);

  for (std::size_t i = 0; i < ilay.size(); ++i) {
    LayerMap map;
    map.layer = ilay[i];
    map.stream =
        open_map_stream(k_input_unit + 1 + static_cast<int>(i),
                        layer_map_name(map_prefix, map.layer), opening.map_rule, opening.style);
    map.stream->track_whole_items();
    write_layer_header(*map.stream, titles, map.layer, run.notot, run.nsegl, subnam);
    run.maps.push_back(std::move(map));
  }
  list_substances(run.notot, subnam);
  return run;
}

}  // namespace plysect
