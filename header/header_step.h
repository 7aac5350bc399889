// The header step that both interfaces take before they cut: open the input,
// read its header, check its counts against the run's limits, print the
// segment totals and check that the segments divide into the layers. Then
// the caller makes its layer maps, each headed by the input's titles with
// the fourth naming its layer, and lists the substances. The console lines,
// the refusals and their order are the same in both interfaces.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "mapfile/map_header.h"
#include "mapfile/map_layout.h"
#include "mapfile/map_stream.h"
#include "settings/run_settings.h"

namespace plysect {

struct InputHeader {
  std::unique_ptr<MapStream> input;  // unit 10, standing at the first time block
  MapHeader header;                  // titles, counts and names
  std::int32_t nsegl = 0;            // segments per layer
};

// Opens `input_name` as the input (`style` says how it tells its failures),
// reads and checks its header for a model of `nlay` layers within `limits`,
// and prints " Total nr of segments" and " Segment each layers". The classic
// call reads an empty name list as it always did (`EmptyNames::ask`: a file
// that ends right after its counts is error 24); with options nothing is
// read for no names. Refusals end the run with their termination message.
InputHeader read_input_header(std::string_view input_name, std::int32_t nlay, const Limits& limits,
                              StreamStyle style, EmptyNames empty_names);

// The fourth title line of a layer map: "Lay" and the layer right-aligned in
// 3 columns, blank-filled to 40. A layer past 999 (only a call with options
// gets there) widens its field rather than show asterisks.
std::string layer_title(std::int32_t layer);

// The titles of the layer map of `layer`: the input's, its fourth line
// replaced by layer_title(layer).
std::array<char, k_titles_size> layer_titles(const std::array<char, k_titles_size>& titles,
                                             std::int32_t layer);

// "1-3,7,9-10": `layers` in their order, runs of consecutive ones as ranges.
std::string layer_list_text(std::span<const std::int32_t> layers);

// The fourth title line of the file of a statistic over `layers` (in the
// order reduced): "mean of layers 1-5,8" (runs of consecutive layers as
// ranges), "max of layer 3", or where that passes 40 characters "mean of 25
// layers"; blank-filled to 40.
std::string reduction_title(std::string_view statistic, std::span<const std::int32_t> layers);

// The input's `titles` with the fourth line replaced by `fourth` (40 characters).
std::array<char, k_titles_size> titles_with_fourth(const std::array<char, k_titles_size>& titles,
                                                   std::string_view fourth);

// Lists the `notot` substances of `names` (20 bytes each) on the console,
// under " TOLVAN substances :".
void list_substances(std::int32_t notot, std::span<const char> names);

}  // namespace plysect
