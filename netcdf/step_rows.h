// A time step of a layer as the NetCDF variables take it: the map file holds
// a block's values segment by segment (each segment's substances in turn),
// a variable holds one substance's values of all segments, a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace plysect {

// Arranges `segments` whole segments at `from` (each `substances` values, one
// substance after another) into the rows at `rows` (each substance's values
// in segment order, `row_bytes` from one row to the next); returns how many.
// Four segments of four substances at a time where the machine can turn a
// 4 x 4 block of values in registers (SSE2), the rest one by one.
std::size_t arrange_segments(const std::byte* from, std::size_t segments, std::size_t substances,
                             std::byte* rows, std::size_t row_bytes);

// The same for segments of `notot` values of which the rows take
// `substances` (0-based, each below notot, in the order of the rows; empty:
// every one, in order).
void gather_segments(const std::byte* from, std::size_t segments, std::size_t notot,
                     std::span<const std::int32_t> substances, std::byte* rows,
                     std::size_t row_bytes);

}  // namespace plysect
