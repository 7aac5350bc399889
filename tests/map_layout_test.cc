#include "mapfile/map_layout.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

namespace plysect {
namespace {

constexpr std::int32_t k_max = INT32_MAX;
constexpr std::uint64_t k_max64 = static_cast<std::uint64_t>(k_max);

TEST(MapLayout, SizesHoldEveryThirtyTwoBitCount) {
  struct Row {
    std::int32_t notot;
    std::int32_t noseg;
    std::uint64_t header;
    std::uint64_t block;
  };
  const std::vector<Row> rows = {
      {0, 0, 168, 4},
      {0, k_max, 168, 4},  // no substances: a block is its itime alone
      {1, 0, 188, 4},
      {1, 1, 188, 8},
      {2, 6, 208, 52},
      {120, 235000, 2568, 112800004},  // the classic interface's largest file
      {k_max, 1, 168 + 20 * k_max64, 4 + 4 * k_max64},
      // 4 * (2^31 - 1)^2 + 4 = 2^64 - 2^34 + 8: beyond a signed 64-bit integer.
      {k_max, k_max, 42949673108ull, 18446744056529682440ull},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.notot << " x " << row.noseg);
    EXPECT_EQ(header_size(row.notot), row.header);
    EXPECT_EQ(block_size(row.notot, row.noseg), row.block);
  }
}

TEST(MapLayout, LayersLieOneAfterTheOtherBehindTheTime) {
  struct Row {
    std::int32_t notot;
    std::int32_t nsegl;
    std::int32_t layer;
    std::uint64_t values;
    std::uint64_t offset;
  };
  const std::vector<Row> rows = {
      {2, 2, 1, 16, 4},
      {2, 2, 3, 16, 36},  // the last of three layers ends where the block does
      {0, 5, 7, 0, 4},
      {3, 0, 2, 0, 4},
      {1, 1, k_max, 4, 4 + 4 * (k_max64 - 1)},
      // One layer of every segment, and the last one-segment layer of
      // 2^31 - 1: both end at the end of the largest block.
      {k_max, k_max, 1, 4 * k_max64 * k_max64, 4},
      {k_max, 1, k_max, 4 * k_max64, 4 + 4 * k_max64 * (k_max64 - 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << row.notot << " x " << row.nsegl << ", layer " << row.layer);
    EXPECT_EQ(layer_values_size(row.notot, row.nsegl), row.values);
    EXPECT_EQ(layer_offset(row.notot, row.nsegl, row.layer), row.offset);
  }
  // The last layer's values end exactly at the end of the block.
  EXPECT_EQ(layer_offset(k_max, 1, k_max) + layer_values_size(k_max, 1), block_size(k_max, k_max));
  EXPECT_EQ(layer_offset(2, 2, 3) + layer_values_size(2, 2), block_size(2, 6));
}

TEST(MapLayout, WholeBlocksAndTheBytesOfOneCutShort) {
  struct Row {
    std::uint64_t length;
    std::uint64_t header;
    std::uint64_t block;
    BlockCount expected;
  };
  const std::uint64_t largest = block_size(k_max, k_max);
  const std::vector<Row> rows = {
      {0, 0, 4, {0, 0}},  // header only
      {3, 0, 4, {0, 3}},  // cut inside the first itime
      {4, 0, 4, {1, 0}},
      {156, 0, 52, {3, 0}},
      {157, 0, 52, {3, 1}},
      {207, 0, 52, {3, 51}},                            // one byte short of the fourth block
      {(5ull << 32) + 7, 0, 4194308, {5119, 4173835}},  // over 4 GiB of 4 MiB blocks
      {UINT64_MAX, 0, 4, {UINT64_MAX / 4, 3}},
      {largest - 1, 0, largest, {0, largest - 1}},
      {largest, 0, largest, {1, 0}},
      {UINT64_MAX, 0, largest, {1, 17179869175}},
      {100, 168, 52, {0, 0}},  // a file that ends within its header
      {168, 168, 52, {0, 0}},
      {168 + 157, 168, 52, {3, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << row.length << " bytes after " << row.header << " in blocks of " << row.block);
    EXPECT_EQ(count_blocks(row.length, row.header, row.block), row.expected);
  }
}

}  // namespace
}  // namespace plysect
