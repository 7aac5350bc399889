// The geometry of a map file: where the header ends, how long a time block
// is, where a layer's values lie in a block and how many whole blocks a
// stretch of data holds. Pure functions over the header's counts; the byte
// layout itself is described once, in map_stream.h.
//
// Sizes and offsets are 64-bit unsigned: a block of notot * noseg values
// reaches 4 * (2^31 - 1)^2 + 4 bytes, which no signed 64-bit integer holds.
// The counts are those of a header that was accepted, so 0 or more; a
// negative count is refused before any of these functions sees it.
#pragma once

#include <cstdint>

namespace plysect {

inline constexpr std::uint64_t k_title_length = 40;  // one title line
inline constexpr std::uint64_t k_title_lines = 4;
inline constexpr std::uint64_t k_titles_size = k_title_lines * k_title_length;
inline constexpr std::uint64_t k_counts_size = 8;  // notot and noseg
inline constexpr std::uint64_t k_name_size = 20;   // one substance name
inline constexpr std::uint64_t k_itime_size = 4;   // a block's time stamp
inline constexpr std::uint64_t k_value_size = 4;   // one value
inline constexpr std::uint64_t k_names_offset = k_titles_size + k_counts_size;  // 168

// The header's length: titles, counts and the notot substance names.
constexpr std::uint64_t header_size(std::int32_t notot) {
  return k_names_offset + k_name_size * static_cast<std::uint64_t>(notot);
}

// The length of one time block: itime and notot values for each of noseg
// segments.
constexpr std::uint64_t block_size(std::int32_t notot, std::int32_t noseg) {
  return k_itime_size +
         k_value_size * static_cast<std::uint64_t>(notot) * static_cast<std::uint64_t>(noseg);
}

// The length of one layer's values in a block, nsegl segments of notot values
// each: what a layer map's block holds after its itime.
constexpr std::uint64_t layer_values_size(std::int32_t notot, std::int32_t nsegl) {
  return k_value_size * static_cast<std::uint64_t>(notot) * static_cast<std::uint64_t>(nsegl);
}

// Where the values of `layer` (1-based, 1 or more) begin, counted from the
// start of a block, its itime included: the layers lie one after the other
// behind the itime.
constexpr std::uint64_t layer_offset(std::int32_t notot, std::int32_t nsegl, std::int32_t layer) {
  return k_itime_size + static_cast<std::uint64_t>(layer - 1) * layer_values_size(notot, nsegl);
}

// What a file of `length` bytes holds after its header of `header` bytes:
// whole blocks, and the bytes of a block cut short after the last whole one
// (0 when the data ends on a block boundary). A file that ends within its
// header holds none.
struct BlockCount {
  std::uint64_t whole = 0;
  std::uint64_t leftover = 0;

  friend constexpr bool operator==(const BlockCount&, const BlockCount&) = default;
};

// `block` is a block_size(), so never 0.
constexpr BlockCount count_blocks(std::uint64_t length, std::uint64_t header, std::uint64_t block) {
  if (length <= header) return {};
  return {(length - header) / block, (length - header) % block};
}

// The day and hour of a block's time in seconds, as the progress lines and the
// summary show them: integer division truncates toward zero and the remainder
// takes the sign of itime, so a negative time gives a day and an hour of zero
// or below.
struct DayHour {
  std::int32_t day = 0;
  std::int32_t hour = 0;
};

constexpr DayHour day_and_hour(std::int32_t itime) {
  constexpr std::int32_t k_seconds_per_day = 86400;
  constexpr std::int32_t k_seconds_per_hour = 3600;
  return {itime / k_seconds_per_day, (itime % k_seconds_per_day) / k_seconds_per_hour};
}

}  // namespace plysect
