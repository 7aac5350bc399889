/*
 * Builds small map files in memory and works out, from the raw bytes of any map file, what each
 * layer map of a correct run must hold. A map file is a header (four 40-byte titles, notot at 160,
 * noseg at 164, then one 20-byte name per substance) followed by blocks of a 4-byte itime and
 * notot values per segment, substance varying fastest. layer_map_of and selected_layer_map_of read
 * only those bytes, so the corpus replay can use them on arbitrary input. MapFixture writes its
 * fields into that layout and then hands its own bytes to the same functions.
 */
#include "tests/map_fixture.h"

#include <algorithm>

namespace plysect::testing {

namespace {

// resize both pads with spaces and cuts longer text to exactly width, so each title or name keeps
// its fixed slot.
std::string padded(std::string text, std::size_t width) {
  text.resize(width, ' ');
  return text;
}

std::string title_bytes(const std::array<std::string, 4>& titles) {
  std::string out;
  for (const auto& title : titles) out += padded(title, 40);
  return out;
}

}  // namespace

// Lowest byte first, e.g. 0x01020304 becomes bytes 04 03 02 01.
std::string le32(std::uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// The unsigned result is reinterpreted as signed, so bytes FF FF FF FF read as -1 and negative
// counts in a header stay visible to the range checks.
std::int32_t le32_at(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return static_cast<std::int32_t>(value);
}

// E.g. notot 2 gives 168 + 40 = 208 bytes.
std::size_t map_header_size(std::int32_t notot) {
  return k_map_counts_end + 20 * static_cast<std::size_t>(notot);
}

// The itime plus one 4-byte value per substance and segment, e.g. notot 2 and 3 segments give 4 +
// 24 = 28.
std::size_t map_block_size(std::int32_t notot, std::int32_t segments) {
  return 4 + 4 * static_cast<std::size_t>(notot) * static_cast<std::size_t>(segments);
}

std::string layer_map_header(std::string_view input, std::int32_t nlay, std::int32_t layer) {
  const std::int32_t notot = le32_at(input, 160);
  const std::string digits = std::to_string(layer);
  // Keeps the first three titles unchanged; the fourth is replaced below.
  std::string out(input.substr(0, 120));
  out +=
      padded("Lay " + std::string(3 - std::min<std::size_t>(3, digits.size()), ' ') + digits, 40);
  out += input.substr(160, 4);
  // Integer division, so this holds only the segments per layer.
  out += le32(static_cast<std::uint32_t>(le32_at(input, 164) / nlay));
  out += input.substr(k_map_counts_end, map_header_size(notot) - k_map_counts_end);
  return out;
}

LayerValues layer_values(std::string_view input, std::int32_t nlay, std::int32_t layer) {
  const std::int32_t notot = le32_at(input, 160);
  // A layer's segments lie together in a block, layer 1 first. E.g. notot 2, noseg 6, nlay 2: 3
  // segments per layer, size 24, and layer 2 starts at 4 + 24 = 28.
  const std::size_t size = map_block_size(notot, le32_at(input, 164) / nlay) - 4;
  return {4 + static_cast<std::size_t>(layer - 1) * size, size};
}

std::string layer_map_of(std::string_view input, std::int32_t nlay, std::int32_t layer,
                         std::size_t blocks) {
  const std::int32_t notot = le32_at(input, 160);
  const std::size_t block_size = map_block_size(notot, le32_at(input, 164));
  const LayerValues values = layer_values(input, nlay, layer);
  std::string map = layer_map_header(input, nlay, layer);
  for (std::size_t b = 0; b < blocks; ++b) {
    // Open-ended view of block b; the itime and layer slices are cut from its start.
    const std::string_view block = input.substr(map_header_size(notot) + b * block_size);
    map += block.substr(0, 4);
    map += block.substr(values.offset, values.size);
  }
  return map;
}

std::string selected_layer_map_of(std::string_view input, std::int32_t nlay, std::int32_t layer,
                                  const std::vector<std::int32_t>& substances,
                                  const std::vector<std::size_t>& blocks) {
  const std::int32_t notot = le32_at(input, 160);
  const std::int32_t noseg = le32_at(input, 164);
  const auto nsegl = static_cast<std::size_t>(noseg / nlay);
  const std::size_t block_size = map_block_size(notot, noseg);
  // Only the titles and the layer label are kept; the counts and names are rewritten for the
  // chosen substances.
  std::string map = layer_map_header(input, nlay, layer).substr(0, 160);
  map += le32(static_cast<std::uint32_t>(substances.size()));
  map += le32(static_cast<std::uint32_t>(nsegl));
  for (const std::int32_t k : substances) {
    map += input.substr(k_map_counts_end + 20 * static_cast<std::size_t>(k), 20);
  }
  for (const std::size_t b : blocks) {
    const std::string_view block = input.substr(map_header_size(notot) + b * block_size);
    map += block.substr(0, 4);
    for (std::size_t g = 0; g < nsegl; ++g) {
      // Global index of the layer's g-th segment; its value of substance k lies at 4 + 4 *
      // (segment * notot + k).
      const std::size_t segment = static_cast<std::size_t>(layer - 1) * nsegl + g;
      for (const std::int32_t k : substances) {
        map += block.substr(
            4 + 4 * (segment * static_cast<std::size_t>(notot) + static_cast<std::size_t>(k)), 4);
      }
    }
  }
  return map;
}

std::string MapFixture::header() const {
  std::string out = title_bytes(titles);
  // notot is taken from names.size(), so the header count always matches the names written.
  out += le32(static_cast<std::uint32_t>(notot()));
  out += le32(static_cast<std::uint32_t>(noseg));
  for (const auto& name : names) out += padded(name, 20);
  return out;
}

std::string MapFixture::block(std::size_t b) const {
  std::string out = le32(static_cast<std::uint32_t>(itimes[b]));
  for (std::uint32_t v : values[b]) out += le32(v);
  return out;
}

std::string MapFixture::bytes() const {
  std::string out = header();
  for (std::size_t b = 0; b < itimes.size(); ++b) out += block(b);
  return out;
}

std::string MapFixture::layer_header(std::int32_t nlay, std::int32_t layer) const {
  return layer_map_header(header(), nlay, layer);
}

std::string MapFixture::layer_map(std::int32_t nlay, std::int32_t layer, std::size_t blocks) const {
  return layer_map_of(bytes(), nlay, layer, blocks);
}

MapFixture make_fixture(std::int32_t notot, std::int32_t noseg, std::size_t blocks) {
  MapFixture fixture;
  for (std::int32_t s = 1; s <= notot; ++s)
    fixture.names.push_back("Substance " + std::to_string(s));
  fixture.noseg = noseg;
  for (std::size_t b = 0; b < blocks; ++b) {
    // Block b is stamped b hours after the start.
    fixture.itimes.push_back(static_cast<std::int32_t>(b * 3600));
    std::vector<std::uint32_t> block;
    for (std::int32_t g = 0; g < noseg; ++g) {
      for (std::int32_t s = 0; s < notot; ++s) {
        // Distinct per block, segment and substance; every seventh value is a
        // NaN pattern (signalling or quiet) that must pass bit for bit.
        const std::uint32_t index = static_cast<std::uint32_t>(
            (b * 1000 + static_cast<std::size_t>(g)) * 131 + static_cast<std::size_t>(s));
        // 0x3F800000 is the bit pattern of 1.0f, so the plain values are distinct floats just
        // above 1.
        std::uint32_t value = 0x3F800000u + index;
        // E.g. b 0, g 0, s 3 gives index 3 and the value 0x7F800004.
        if (index % 7 == 3) value = 0x7F800001u + index % 5;  // signalling NaN
        if (index % 7 == 5) value = 0xFFC00000u | index;      // quiet NaN with payload
        block.push_back(value);
      }
    }
    fixture.values.push_back(std::move(block));
  }
  return fixture;
}

}  // namespace plysect::testing
