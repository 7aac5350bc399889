// The header of a map file as one value, and its one reader. The reader works
// in stages so that each caller keeps its own order of checks and output:
// first the titles and the counts, then (after the caller's checks) the
// substance names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mapfile/map_layout.h"
#include "mapfile/map_stream.h"

namespace plysect {

// The input map file's unit number; layer map i is unit k_input_unit + i.
inline constexpr int k_input_unit = 10;

struct MapHeader {
  std::array<char, k_titles_size> titles{};
  std::int32_t notot = 0;
  std::int32_t noseg = 0;
  std::vector<char> names;  // notot names of k_name_size bytes, once read

  // Title line i (0-based) and substance name k (0-based), as in the file.
  std::string_view title(std::size_t i) const {
    return {titles.data() + i * k_title_length, k_title_length};
  }
  std::string_view name(std::size_t k) const {
    return {names.data() + k * k_name_size, k_name_size};
  }
};

// The bytes of a map file's header: the titles, the counts and the notot
// names of 20 bytes each.
std::vector<std::byte> encode_map_header(std::span<const char> titles, std::int32_t notot,
                                         std::int32_t noseg, std::span<const char> names);

// Reads the titles and the counts; the end of the input is error 24.
MapHeader read_header_counts(MapStream& input);

// The refusals of the counts, each a termination message (status 1): a
// substance count above `max_notot` (" notot too large !") or below 0
// (" notot too small !"), a segment count above `max_noseg`
// (" noseg too large !") or below 0 (" noseg too small !").
void check_substance_count(std::int32_t notot, std::int32_t max_notot);
void check_segment_count(std::int32_t noseg, std::int32_t max_noseg);

// For a regular file whose header, by its counts (notot checked, 0 or more),
// needs more bytes than the file holds: a line that says what the header
// claims and what the file holds, to stand before the end-of-file
// diagnostic that reading the names then meets. Empty otherwise.
std::string header_beyond_file(const MapStream& input, const MapHeader& header);

enum class EmptyNames {
  ask,   // no names still asks for bytes, and meets the end of a file that
         // stops right after its counts (the classic header pass)
  skip,  // no names reads nothing
};

// Reads the notot names (notot checked, 0 or more) into `header`, in pieces
// as they arrive, so that a header that claims more names than its file
// holds ends with error 24 at the end of the file instead of first asking
// for memory for all of them.
void read_header_names(MapStream& input, MapHeader& header, EmptyNames empty = EmptyNames::skip);

}  // namespace plysect
