/*
 * Turns a map-file block, laid out segment by segment with all of a segment's substances together,
 * into rows: one row per substance, with each segment's value side by side. arrange_segments
 * transposes the whole block, four segments by four substances at a time where SSE2 is present,
 * and value by value otherwise. gather_segments takes only the listed substances, one row each in
 * list order, and passes an empty list on to arrange_segments.
 */
#include "netcdf/step_rows.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mapfile/map_layout.h"

namespace plysect {

// Rows start row_bytes apart, and only the first `segments` values of each row are written. The
// result is always `segments`.
std::size_t arrange_segments(const std::byte* from, std::size_t segments, std::size_t substances,
                             std::byte* rows, std::size_t row_bytes) {
  const std::size_t segment_bytes = substances * k_value_size;
  std::size_t segment = 0;
#if defined(__SSE2__)
  // Four segments of four substances: four loads, a transpose in registers,
  // four stores, each into the row of its substance.
  const std::size_t by_four = substances - substances % 4;
  // Segments left over after the last full group of four (segments % 4) go to the plain loop
  // below, which picks up at `segment` and `from` where this loop stopped.
  for (; segment + 4 <= segments; segment += 4, from += 4 * segment_bytes) {
    std::byte* row = rows + segment * k_value_size;
    std::size_t s = 0;
    for (; s < by_four; s += 4, row += 4 * row_bytes) {
      const std::byte* at = from + s * k_value_size;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + segment_bytes));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2 * segment_bytes));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 3 * segment_bytes));
      const __m128i ab_low = _mm_unpacklo_epi32(a, b);
      const __m128i ab_high = _mm_unpackhi_epi32(a, b);
      const __m128i cd_low = _mm_unpacklo_epi32(c, d);
      const __m128i cd_high = _mm_unpackhi_epi32(c, d);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row), _mm_unpacklo_epi64(ab_low, cd_low));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + row_bytes),
                       _mm_unpackhi_epi64(ab_low, cd_low));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 2 * row_bytes),
                       _mm_unpacklo_epi64(ab_high, cd_high));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 3 * row_bytes),
                       _mm_unpackhi_epi64(ab_high, cd_high));
    }
    // Substances past the last multiple of four (with 6, the last two) are copied value by value
    // for the same four segments.
    for (; s < substances; ++s, row += row_bytes) {
      for (std::size_t k = 0; k < 4; ++k) {
        std::memcpy(row + k * k_value_size, from + k * segment_bytes + s * k_value_size,
                    k_value_size);
      }
    }
  }
#endif
  for (; segment < segments; ++segment, from += segment_bytes) {
    std::byte* row = rows + segment * k_value_size;
    for (std::size_t s = 0; s < substances; ++s, row += row_bytes) {
      std::memcpy(row, from + s * k_value_size, k_value_size);
    }
  }
  return segments;
}

void gather_segments(const std::byte* from, std::size_t segments, std::size_t notot,
                     std::span<const std::int32_t> substances, std::byte* rows,
                     std::size_t row_bytes) {
  // An empty list means every substance, in order, giving notot rows.
  if (substances.empty()) {
    arrange_segments(from, segments, notot, rows, row_bytes);
    return;
  }
  // Row after row: each substance's values lie a segment apart in the
  // input, and side by side in its row.
  const std::size_t segment_bytes = notot * k_value_size;
  for (const std::int32_t substance : substances) {
    // Each entry is a 0-based index among a segment's notot values. Output rows follow the list's
    // order, so with {2, 0} the first row holds substance 2.
    const std::byte* at = from + static_cast<std::size_t>(substance) * k_value_size;
    for (std::size_t segment = 0; segment < segments; ++segment, at += segment_bytes) {
      std::memcpy(rows + segment * k_value_size, at, k_value_size);
    }
    rows += row_bytes;
  }
}

}  // namespace plysect
