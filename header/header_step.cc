/*
 * Builds the header step and the title text of the output maps. read_input_header opens the input,
 * reads the counts, checks the substance count, reads the names, then works out the segments per
 * layer, prints both totals and refuses a segment count that the layers do not divide. The
 * returned stream is left at the first time block. The title helpers copy the input's titles and
 * overwrite only the fourth 40-character line, so the other three lines pass through unchanged.
 */
#include "header/header_step.h"

#include <algorithm>

#include "console/console_output.h"
#include "runtime/system_io.h"
#include "runtime/termination.h"

namespace plysect {

namespace {

using namespace std::string_view_literals;

}  // namespace

InputHeader read_input_header(std::string_view input_name, std::int32_t nlay, const Limits& limits,
                              StreamStyle style, EmptyNames empty_names) {
  InputHeader read;
  read.input = open_map_stream(k_input_unit, input_name, OpenRule::existing_only, style);
  read.header = read_header_counts(*read.input);
  // The substance count is checked before any name is read, so a refused count ends the run before
  // the name list is touched.
  check_substance_count(read.header.notot, limits.max_notot);
  // With options, a name list past the end of the file is said in words
  // before the end-of-file diagnostic; the classic call keeps its own.
  if (style == StreamStyle::options) {
    const std::string beyond = header_beyond_file(*read.input, read.header);
    if (!beyond.empty()) write_all(2, beyond);  // the diagnostic follows whatever this does
  }
  read_header_names(*read.input, read.header, empty_names);

  read.nsegl = read.header.noseg / nlay;
  write_free_line({" Total nr of segments "sv, read.header.noseg});
  write_free_line({" Segment each layers  "sv, read.nsegl});
  check_segment_count(read.header.noseg, limits.max_noseg);
  // Unequal layers would shift every segment after the first block.
  if (read.header.noseg % nlay != 0) end_run_with_message(" noseg not a multiple of Nr layers !");
  return read;
}

std::string layer_title(std::int32_t layer) {
  return format_fixed_text({{FieldKind::text, 4}, {FieldKind::integer, widened_width(3, layer)}},
                           {"Lay "sv, layer}, k_title_length);
}

std::array<char, k_titles_size> layer_titles(const std::array<char, k_titles_size>& titles,
                                             std::int32_t layer) {
  std::array<char, k_titles_size> layer_titles = titles;
  const std::string fourth = layer_title(layer);
  // The fourth title starts at byte 3 * k_title_length of the packed titles.
  std::copy(fourth.begin(), fourth.end(), layer_titles.begin() + 3 * k_title_length);
  return layer_titles;
}

std::string layer_list_text(std::span<const std::int32_t> layers) {
  std::string list;
  for (std::size_t i = 0; i < layers.size();) {
    std::size_t j = i;
    while (j + 1 < layers.size() && layers[j + 1] == layers[j] + 1) ++j;
    if (!list.empty()) list += ',';
    list += std::to_string(layers[i]);
    if (j > i) list.append("-").append(std::to_string(layers[j]));
    i = j + 1;
  }
  return list;
}

std::string reduction_title(std::string_view statistic, std::span<const std::int32_t> layers) {
  const std::string list = layer_list_text(layers);
  std::string title(statistic);
  title.append(layers.size() == 1 ? " of layer " : " of layers ").append(list);
  // When the list makes the title too long, the count replaces it, as in "mean of 25 layers";
  // resize then pads to 40 or cuts a title that is still longer.
  if (title.size() > k_title_length) {
    title = std::string(statistic);
    title.append(" of ").append(std::to_string(layers.size())).append(" layers");
  }
  title.resize(k_title_length, ' ');
  return title;
}

std::array<char, k_titles_size> titles_with_fourth(const std::array<char, k_titles_size>& titles,
                                                   std::string_view fourth) {
  std::array<char, k_titles_size> changed = titles;
  // At most 40 characters are copied, and the other three title lines are kept.
  std::copy(fourth.begin(),
            fourth.begin() +
                static_cast<std::ptrdiff_t>(std::min<std::size_t>(fourth.size(), k_title_length)),
            changed.begin() + 3 * k_title_length);
  return changed;
}

// A substance number past 999 widens its field, as a layer number does.
void list_substances(std::int32_t notot, std::span<const char> names) {
  write_free_line({" "sv});
  write_free_line({" "sv});
  write_free_line({" TOLVAN substances :"sv});
  write_free_line();
  for (std::int32_t k = 1; k <= notot; ++k) {
    // The names are packed with a stride of k_name_size, so `names` must hold notot * k_name_size
    // bytes.
    const std::string_view name(names.data() + (k - 1) * k_name_size, k_name_size);
    write_field_line({{FieldKind::integer, widened_width(3, k)},
                      {FieldKind::natural_text},
                      {FieldKind::natural_text}},
                     {k, ": "sv, name});
  }
}

}  // namespace plysect
