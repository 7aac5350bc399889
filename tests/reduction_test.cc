// The reducer in the test process: values handed in pieces of any length
// (split values too), missing values, weights, infinities, blocks abandoned
// and blocks that some outputs hold already; and the statistic files' titles.
#include "engine/reduction.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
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
