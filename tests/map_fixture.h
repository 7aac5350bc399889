// Small map files built in memory, and the layer maps a correct run makes of
// them (or of any map file's bytes), computed independently of the tool's
// code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plysect::testing {

struct MapFixture {
  std::array<std::string, 4> titles{"Test run", "Second title line", "Third title line",
                                    "Fourth title line"};
  std::vector<std::string> names;  // notot substance names
  std::int32_t noseg = 0;
  std::vector<std::int32_t> itimes;                // one per block
  std::vector<std::vector<std::uint32_t>> values;  // per block: notot * noseg raw values

  std::int32_t notot() const { return static_cast<std::int32_t>(names.size()); }
  // The whole input file.
  std::string bytes() const;
  // The header alone.
  std::string header() const;
  // Block b alone (itime and values).
  std::string block(std::size_t b) const;
  // What the layer map of `layer` (of `nlay`) holds after relaying `blocks` blocks.
  std::string layer_map(std::int32_t nlay, std::int32_t layer, std::size_t blocks) const;
  // The header of that layer map.
  std::string layer_header(std::int32_t nlay, std::int32_t layer) const;
};

// A fixture of `notot` substances, `noseg` segments and `blocks` blocks an hour
// apart, with distinct values that include signalling and quiet NaN patterns.
MapFixture make_fixture(std::int32_t notot, std::int32_t noseg, std::size_t blocks);

// The 4 little-endian bytes of `value`.
std::string le32(std::uint32_t value);
// The 32-bit little-endian integer at `offset` of `bytes`.
std::int32_t le32_at(std::string_view bytes, std::size_t offset);

// A map file's parts: the header (titles, notot, noseg at 164, the names)
// and each block (itime and notot values per segment).
inline constexpr std::size_t k_map_counts_end = 168;
std::size_t map_header_size(std::int32_t notot);
std::size_t map_block_size(std::int32_t notot, std::int32_t segments);

// The layer map oracle, read from the bytes of a map file `input`. The header
// of the layer map of `layer` (of `nlay`): the input's titles with the fourth
// naming the layer, the segments per layer in place of noseg, the names.
std::string layer_map_header(std::string_view input, std::int32_t nlay, std::int32_t layer);
// Where the values of `layer` lie in each block of `input`, counted from the
// block's start (its itime comes first).
struct LayerValues {
  std::size_t offset = 0;
  std::size_t size = 0;
};
LayerValues layer_values(std::string_view input, std::int32_t nlay, std::int32_t layer);
// The whole layer map after relaying the first `blocks` blocks of `input`.
std::string layer_map_of(std::string_view input, std::int32_t nlay, std::int32_t layer,
                         std::size_t blocks);

// The layer map of a cut that keeps substances `substances` (0-based, in
// this order) of blocks `blocks` (0-based, in this order) of `input`: the
// header with their count and names, then each block's time and, for each
// segment of the layer, the values of those substances.
std::string selected_layer_map_of(std::string_view input, std::int32_t nlay, std::int32_t layer,
                                  const std::vector<std::int32_t>& substances,
                                  const std::vector<std::size_t>& blocks);

}  // namespace plysect::testing
