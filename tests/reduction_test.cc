// The reducer in the test process: values handed in pieces of any length
// (split values too), missing values, weights, infinities, blocks abandoned
// and blocks that some outputs hold already, fed layer by layer and tile by
// tile; and the statistic files' titles.
#include "engine/reduction.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "header/header_step.h"

namespace plysect {
namespace {

constexpr float k_nan = std::numeric_limits<float>::quiet_NaN();
constexpr float k_inf = std::numeric_limits<float>::infinity();

// A writer that keeps what it is handed: each block's time and values.
class KeepingWriter final : public LayerWriter {
 public:
  struct Block {
    std::int32_t itime = 0;
    std::vector<float> values;
  };
  std::vector<Block> blocks;
  bool finished = false;

  void begin(const LayerHeader&) override {}
  void begin_block(std::int32_t itime) override {
    blocks.push_back({itime, {}});
    m_bytes.clear();
  }
  void append_values(std::span<const std::byte> values) override {
    m_bytes.insert(m_bytes.end(), values.begin(), values.end());
  }
  void end_block() override {
    blocks.back().values.resize(m_bytes.size() / 4);
    std::memcpy(blocks.back().values.data(), m_bytes.data(), m_bytes.size());
  }
  void abandon_block() override { blocks.pop_back(); }
  void finish() override { finished = true; }
  void leave_whole() noexcept override {}

 private:
  std::vector<std::byte> m_bytes;
};

std::vector<std::byte> bytes_of(const std::vector<float>& values) {
  std::vector<std::byte> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Feeds each layer's values in pieces of `piece` bytes.
void feed(Reducer& reducer, std::int32_t itime, const std::vector<std::vector<float>>& layers,
          std::size_t piece) {
  for (std::size_t l = 0; l < layers.size(); ++l) {
    LayerWriter& input = reducer.layer_input(l);
    input.begin_block(itime);
    const std::vector<std::byte> bytes = bytes_of(layers[l]);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      input.append_values(
          std::span<const std::byte>(bytes).subspan(at, std::min(piece, bytes.size() - at)));
    }
  }
  for (std::size_t l = 0; l < layers.size(); ++l) reducer.layer_input(l).end_block();
}

bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

TEST(Reducer, StatisticsOfEachValueWhateverThePieces) {
  // Three layers of five values: plain, a NaN, the missing value, every
  // layer missing, and infinities (which are values).
  const std::vector<std::vector<float>> layers = {
      {1.0F, k_nan, -999.0F, k_nan, k_inf},
      {2.0F, 4.0F, 6.0F, -999.0F, 1.0F},
      {6.0F, 8.0F, 10.0F, k_nan, -k_inf},
  };
  const std::vector<double> weights = {1.0, 3.0, 0.0};
  struct Case {
    const char* what;
    std::vector<double> weights;
    std::vector<float> mean, min, max, sum;
  };
  const Case cases[] = {
      {"the same weights",
       {},
       {3.0F, 6.0F, 8.0F, -999.0F, k_nan},
       {1.0F, 4.0F, 6.0F, -999.0F, -k_inf},
       {6.0F, 8.0F, 10.0F, -999.0F, k_inf},
       {9.0F, 12.0F, 16.0F, -999.0F, k_nan}},
      // The third layer weighs nothing: where it alone is present the mean
      // and the sum are missing; min and max take no weights.
      {"weights 1, 3, 0",
       weights,
       {1.75F, 4.0F, 6.0F, -999.0F, k_inf},
       {1.0F, 4.0F, 6.0F, -999.0F, -k_inf},
       {6.0F, 8.0F, 10.0F, -999.0F, k_inf},
       {7.0F, 12.0F, 18.0F, -999.0F, k_inf}},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{7}, std::size_t{64}}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      KeepingWriter mean, min, max, sum;
      Reduction reduction{
          .statistics = {Statistic::mean, Statistic::min, Statistic::max, Statistic::sum},
          .weights = c.weights,
          .missing_value = -999.0F};
      Reducer reducer(reduction, 3, 5,
                      {{Statistic::mean, &mean},
                       {Statistic::min, &min},
                       {Statistic::max, &max},
                       {Statistic::sum, &sum}});
      feed(reducer, 3600, layers, piece);
      // A second block, which the input cuts short: it reaches no output.
      reducer.layer_input(0).begin_block(7200);
      reducer.layer_input(0).append_values(bytes_of({1.0F, 2.0F}));
      reducer.layer_input(0).abandon_block();
      for (std::size_t l = 0; l < 3; ++l) reducer.layer_input(l).finish();
      const std::pair<const KeepingWriter*, const std::vector<float>*> outputs[] = {
          {&mean, &c.mean}, {&min, &c.min}, {&max, &c.max}, {&sum, &c.sum}};
      for (const auto& [writer, expected] : outputs) {
        ASSERT_EQ(writer->blocks.size(), 1U);
        EXPECT_TRUE(writer->finished);
        EXPECT_EQ(writer->blocks[0].itime, 3600);
        ASSERT_EQ(writer->blocks[0].values.size(), 5U);
        for (std::size_t k = 0; k < 5; ++k) {
          const float got = writer->blocks[0].values[k];
          const float want = (*expected)[k];
          EXPECT_TRUE(std::isnan(want) ? std::isnan(got) : same_bits(got, want))
              << "value " << k << ": " << got << ", not " << want;
        }
      }
    }
  }
}

TEST(Reducer, AllMissingIsNanWithoutAMissingValue) {
  KeepingWriter mean, max;
  const Reduction reduction{
      .statistics = {Statistic::mean, Statistic::max}, .weights = {}, .missing_value = {}};
  Reducer reducer(reduction, 2, 2, {{Statistic::mean, &mean}, {Statistic::max, &max}});
  // -999 is a value here: no missing value was given.
  feed(reducer, 0, {{k_nan, -999.0F}, {k_nan, 1.0F}}, 8);
  for (const KeepingWriter* writer : {&mean, &max}) {
    ASSERT_EQ(writer->blocks.size(), 1U);
    EXPECT_TRUE(std::isnan(writer->blocks[0].values[0]));
  }
  EXPECT_EQ(mean.blocks[0].values[1], -499.0F);
  EXPECT_EQ(max.blocks[0].values[1], 1.0F);
}

// A resumed run: each output skips the kept blocks its file holds.
TEST(Reducer, OutputsThatHoldBlocksSkipThem) {
  KeepingWriter min, max;
  const Reduction reduction{
      .statistics = {Statistic::min, Statistic::max}, .weights = {}, .missing_value = {}};
  Reducer reducer(reduction, 1, 1, {{Statistic::min, &min, 2}, {Statistic::max, &max, 1}});
  EXPECT_EQ(reducer.least_held(), 1U);
  // The engine starts after the first block, which both hold.
  feed(reducer, 20, {{2.0F}}, 4);
  feed(reducer, 30, {{3.0F}}, 4);
  ASSERT_EQ(min.blocks.size(), 1U);
  EXPECT_EQ(min.blocks[0].itime, 30);
  ASSERT_EQ(max.blocks.size(), 2U);
  EXPECT_EQ(max.blocks[0].itime, 20);
}

// Values of every kind that a fold must tell apart: many magnitudes and
// signs, NaN, the missing value -999, infinities, zeros of both signs.
std::vector<std::vector<float>> mixed_layers(std::size_t layers, std::size_t values,
                                             unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> mantissa(-1.0F, 1.0F);
  std::uniform_int_distribution<int> exponent(-20, 30);
  std::uniform_int_distribution<int> kind(0, 99);
  const float specials[] = {k_nan, -999.0F, k_inf, -k_inf, 0.0F, -0.0F};
  std::vector<std::vector<float>> out(layers, std::vector<float>(values));
  for (auto& layer : out) {
    for (float& value : layer) {
      const int roll = kind(random);
      value = roll < 18 ? specials[roll / 3] : std::ldexp(mantissa(random), exponent(random));
    }
  }
  // The first values: every layer missing, and one layer alone present.
  for (std::size_t l = 0; l < layers; ++l) {
    out[l][0] = l % 2 == 0 ? k_nan : -999.0F;
    out[l][1] = l == 1 ? 5.0F : k_nan;
  }
  return out;
}

// The same layers fed tile by tile, `tile` values of each layer at a time,
// the layers in the order `order` (their indices among the reducer's inputs).
void feed_tiles(Reducer& reducer, std::int32_t itime, const std::vector<std::vector<float>>& layers,
                const std::vector<std::size_t>& order, std::size_t tile) {
  TileWriter& input = reducer.tile_input();
  input.begin_block(itime);
  std::vector<std::vector<std::byte>> bytes;
  for (const auto& layer : layers) bytes.push_back(bytes_of(layer));
  const std::size_t values = layers.front().size();
  for (std::size_t first = 0; first < values; first += tile) {
    const std::size_t count = std::min(tile, values - first);
    std::vector<LayerTile> tiles;
    for (const std::size_t l : order) {
      tiles.push_back({l, std::span<const std::byte>(bytes[l]).subspan(first * 4, count * 4)});
    }
    input.append_tiles(first, tiles);
  }
  input.end_block();
}

// Fed by tiles of any size (shorter than a group of the fold, straddling a
// piece of the rows out, a tile for the whole layer), the reducer writes the
// bytes that it writes fed layer by layer: the same order of the folds, the
// weights of the right layers.
TEST(Reducer, TilesGiveTheBytesOfLayers) {
  constexpr std::size_t k_layers = 5;
  constexpr std::size_t k_values = 40007;
  const std::vector<std::vector<float>> layers = mixed_layers(k_layers, k_values, 99);
  const std::vector<std::size_t> order = {2, 0, 1, 4, 3};
  struct Case {
    const char* what;
    std::vector<Statistic> statistics;
    std::vector<double> weights;
    std::optional<float> missing;
  };
  const Case cases[] = {
      {"every statistic",
       {Statistic::mean, Statistic::min, Statistic::max, Statistic::sum},
       {},
       {}},
      {"weights, one 0, a missing value",
       {Statistic::sum, Statistic::mean, Statistic::max},
       {1.0, 0.0, 2.5, 0.1, 3.0},
       -999.0F},
      {"min alone", {Statistic::min}, {}, -999.0F},
      {"mean and min", {Statistic::min, Statistic::mean}, {0.5, 0.25, 0.0, 0.125, 2.0}, {}},
  };
  for (const Case& c : cases) {
    const Reduction reduction{
        .statistics = c.statistics, .weights = c.weights, .missing_value = c.missing};
    // By layer: the reference.
    std::vector<KeepingWriter> by_layer(c.statistics.size());
    std::vector<Reducer::Output> outputs;
    for (std::size_t i = 0; i < c.statistics.size(); ++i)
      outputs.push_back({c.statistics[i], &by_layer[i]});
    {
      Reducer reducer(reduction, k_layers, k_values, outputs);
      std::vector<std::vector<float>> in_order;
      for (const std::size_t l : order) in_order.push_back(layers[l]);
      for (std::size_t i = 0; i < k_layers; ++i) {
        LayerWriter& input = reducer.layer_input(order[i]);
        input.begin_block(60);
        input.append_values(bytes_of(in_order[i]));
      }
      for (std::size_t i = 0; i < k_layers; ++i) reducer.layer_input(i).end_block();
    }
    for (const std::size_t tile : {std::size_t{1}, std::size_t{5}, std::size_t{16}, std::size_t{17},
                                   std::size_t{4099}, k_values}) {
      SCOPED_TRACE(std::string(c.what) + ", tiles of " + std::to_string(tile));
      std::vector<KeepingWriter> by_tile(c.statistics.size());
      for (std::size_t i = 0; i < c.statistics.size(); ++i) outputs[i].writer = &by_tile[i];
      Reducer reducer(reduction, k_layers, k_values, outputs);
      feed_tiles(reducer, 60, layers, order, tile);
      for (std::size_t i = 0; i < c.statistics.size(); ++i) {
        ASSERT_EQ(by_tile[i].blocks.size(), 1U);
        EXPECT_EQ(by_tile[i].blocks[0].itime, 60);
        EXPECT_TRUE(bytes_of(by_tile[i].blocks[0].values) == bytes_of(by_layer[i].blocks[0].values))
            << statistic_name(c.statistics[i]);
      }
    }
  }
}

// Fed by tiles, a block cut short reaches no output, and each output skips
// the kept blocks its file holds.
TEST(Reducer, TiledBlocksAbandonedOrHeld) {
  KeepingWriter min, max;
  const Reduction reduction{
      .statistics = {Statistic::min, Statistic::max}, .weights = {}, .missing_value = {}};
  Reducer reducer(reduction, 2, 3, {{Statistic::min, &min, 1}, {Statistic::max, &max, 0}});
  // The first block goes to max only.
  feed_tiles(reducer, 10, {{1.0F, 2.0F, 3.0F}, {4.0F, 0.5F, k_nan}}, {0, 1}, 2);
  TileWriter& input = reducer.tile_input();
  input.begin_block(20);
  const std::vector<std::byte> part = bytes_of({7.0F, 8.0F});
  const LayerTile tiles[] = {{0, part}, {1, part}};
  input.append_tiles(0, tiles);
  input.abandon_block();
  feed_tiles(reducer, 30, {{1.0F, 2.0F, 3.0F}, {4.0F, 0.5F, k_nan}}, {0, 1}, 3);
  ASSERT_EQ(min.blocks.size(), 1U);
  EXPECT_EQ(min.blocks[0].itime, 30);
  EXPECT_EQ(min.blocks[0].values, (std::vector<float>{1.0F, 0.5F, 3.0F}));
  ASSERT_EQ(max.blocks.size(), 2U);
  EXPECT_EQ(max.blocks[0].itime, 10);
  EXPECT_EQ(max.blocks[1].itime, 30);
  EXPECT_EQ(max.blocks[1].values, (std::vector<float>{4.0F, 2.0F, 3.0F}));
}

TEST(ReductionTitle, NamesTheStatisticAndLayersWithinFortyCharacters) {
  const struct {
    std::vector<std::int32_t> layers;
    const char* title;
  } cases[] = {
      {{3}, "mean of layer 3"},
      {{1, 2, 3, 4, 5, 8, 10, 11}, "mean of layers 1-5,8,10-11"},
      {{5, 4, 3}, "mean of layers 5,4,3"},
      {{1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23}, "mean of 12 layers"},
  };
  for (const auto& c : cases) {
    const std::string title = reduction_title("mean", c.layers);
    ASSERT_EQ(title.size(), 40U);
    EXPECT_EQ(title.substr(0, title.find_last_not_of(' ') + 1), c.title);
  }
}

}  // namespace
}  // namespace plysect
