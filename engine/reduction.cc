#include "engine/reduction.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "mapfile/map_layout.h"

namespace plysect {

std::string_view statistic_name(Statistic statistic) {
  switch (statistic) {
    case Statistic::mean:
      return "mean";
    case Statistic::min:
      return "min";
    case Statistic::max:
      return "max";
    case Statistic::sum:
      return "sum";
  }
  return "mean";
}

std::optional<Statistic> statistic_named(std::string_view name) {
  for (const Statistic statistic : k_statistics) {
    if (statistic_name(statistic) == name) return statistic;
  }
  return std::nullopt;
}

bool uses_weights(Statistic statistic) {
  return statistic == Statistic::mean || statistic == Statistic::sum;
}

namespace {

// A row goes out in pieces of this many bytes.
constexpr std::size_t k_row_piece = std::size_t{64} << 10;

// The value of the 4 little-endian bytes at `bytes`: a copy, inlined, as
// each value of every layer goes through it.
inline float value_at(const std::byte* bytes) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, bytes, sizeof bits);
  if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
  return std::bit_cast<float>(bits);
}

inline void put_value(std::byte* bytes, float value) {
  auto bits = std::bit_cast<std::uint32_t>(value);
  if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
  std::memcpy(bytes, &bits, sizeof bits);
}

// Where the values of a stretch go: each accumulator from the stretch's first
// value on, none for a statistic not asked (or a layer that adds nothing).
struct Accumulators {
  double* sum;
  double* weight;
  float* least;
  float* most;
};

// Folds `count` values at `in` into `into`. Without a missing value NaN
// stands in: no value is unequal to it. A comparison with NaN is false, so
// the first value present takes an extreme's place. The loop chooses rather
// than branches, so that the compiler may vectorize it. Without k_weights the
// weights of the values present are not summed (into.weight is unused): it
// returns how many values are missing instead.
template <bool k_sums, bool k_min, bool k_max, bool k_weights>
std::size_t fold_values(const std::byte* in, std::size_t count, double weight, float missing,
                        const Accumulators& into) {
  std::size_t absent = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const float x = value_at(in + k * k_value_size);
    const bool here = !std::isnan(x) && x != missing;
    if constexpr (k_sums) {
      into.sum[k] += here ? weight * static_cast<double>(x) : 0.0;
      if constexpr (k_weights) {
        into.weight[k] += here ? weight : 0.0;
      } else {
        absent += here ? 0 : 1;
      }
    }
    if constexpr (k_min) into.least[k] = here && !(into.least[k] <= x) ? x : into.least[k];
    if constexpr (k_max) into.most[k] = here && !(into.most[k] >= x) ? x : into.most[k];
  }
  return absent;
}

template <bool k_weights>
std::size_t fold_asked(int asked, const std::byte* in, std::size_t count, double weight,
                       float missing, const Accumulators& into) {
  switch (asked) {
    case 1:
      return fold_values<false, false, true, k_weights>(in, count, weight, missing, into);
    case 2:
      return fold_values<false, true, false, k_weights>(in, count, weight, missing, into);
    case 3:
      return fold_values<false, true, true, k_weights>(in, count, weight, missing, into);
    case 4:
      return fold_values<true, false, false, k_weights>(in, count, weight, missing, into);
    case 5:
      return fold_values<true, false, true, k_weights>(in, count, weight, missing, into);
    case 6:
      return fold_values<true, true, false, k_weights>(in, count, weight, missing, into);
    case 7:
      return fold_values<true, true, true, k_weights>(in, count, weight, missing, into);
    default:
      return 0;
  }
}

// Fed by layers, the weight of the values present is kept in pages of this
// many values, a page only where some layer that weighs misses a value;
// elsewhere it is the weight of every layer fed.
constexpr std::size_t k_weight_page = 4096;

// Fed by tiles, the values at the same place in every layer are folded
// together, a group of this many at a time whose accumulators stay in
// registers.
constexpr std::size_t k_lanes = 16;

// A tile's layers, in the order they are folded (file order).
struct TileLayers {
  const std::byte* const* values;  // each layer's tile
  const double* weights;           // each layer's; 0 adds nothing to a sum
  std::size_t count;
  float missing;  // NaN: none given
};

// Where a group's statistics go (none where not asked).
struct TileRows {
  std::byte* mean;
  std::byte* sum;
  std::byte* least;
  std::byte* most;
};

// Folds the `n` values from value `at` of every layer, k_lanes of them when
// `k_full`, and puts each statistic asked at the start of its row. Folds in
// the order and with the operations of fold_values(), so that both ways of
// feeding give the same bytes.
template <bool k_sums, bool k_min, bool k_max, bool k_full>
[[gnu::always_inline]] inline void fold_group(const TileLayers& in, std::size_t at, std::size_t n,
                                              const TileRows& out) {
  const std::size_t lanes = k_full ? k_lanes : n;
  constexpr float k_none = std::numeric_limits<float>::quiet_NaN();
  double sum[k_lanes] = {};
  double weight[k_lanes] = {};
  float least[k_lanes];
  float most[k_lanes];
  std::fill_n(least, k_lanes, k_none);
  std::fill_n(most, k_lanes, k_none);
  for (std::size_t l = 0; l < in.count; ++l) {
    const std::byte* values = in.values[l] + at * k_value_size;
    const double w = in.weights[l];
    const bool adds = w > 0;  // a layer that weighs zero adds nothing (not even 0 * inf)
    for (std::size_t k = 0; k < lanes; ++k) {
      const float x = value_at(values + k * k_value_size);
      const bool here = !std::isnan(x) && x != in.missing;
      if constexpr (k_sums) {
        const bool add = here && adds;
        sum[k] += add ? w * static_cast<double>(x) : 0.0;
        weight[k] += add ? w : 0.0;
      }
      if constexpr (k_min) least[k] = here && !(least[k] <= x) ? x : least[k];
      if constexpr (k_max) most[k] = here && !(most[k] >= x) ? x : most[k];
    }
  }
  for (std::size_t k = 0; k < lanes; ++k) {
    const std::size_t byte = k * k_value_size;
    if constexpr (k_sums) {
      const bool some = weight[k] > 0;
      if (out.mean)
        put_value(out.mean + byte, some ? static_cast<float>(sum[k] / weight[k]) : in.missing);
      if (out.sum) put_value(out.sum + byte, some ? static_cast<float>(sum[k]) : in.missing);
    }
    if constexpr (k_min) put_value(out.least + byte, std::isnan(least[k]) ? in.missing : least[k]);
    if constexpr (k_max) put_value(out.most + byte, std::isnan(most[k]) ? in.missing : most[k]);
  }
}

// Eight floats, their comparisons' masks, four doubles and the masks that
// choose among them: the fold of a full group written for vector registers
// (the compiler does not find it in the scalar loop).
using Floats = float __attribute__((vector_size(32)));
using Masks = std::int32_t __attribute__((vector_size(32)));
using Doubles = double __attribute__((vector_size(32)));
using Wide = std::int64_t __attribute__((vector_size(32)));

// The group of eight values at `at` of every layer, folded as fold_group()
// does, value for value the same operations.
template <bool k_sums, bool k_min, bool k_max>
[[gnu::always_inline]] inline void fold_eight(const TileLayers& in, std::size_t at,
                                              const TileRows& out) {
  constexpr float k_none = std::numeric_limits<float>::quiet_NaN();
  const Floats missing = Floats{} + in.missing;
  Doubles sum_low{}, sum_high{}, weight_low{}, weight_high{};
  Floats least = Floats{} + k_none;
  Floats most = least;
  for (std::size_t l = 0; l < in.count; ++l) {
    Floats x;
    std::memcpy(&x, in.values[l] + at * k_value_size, sizeof x);
    const Masks here = (x == x) & (x != missing);
    if constexpr (k_sums) {
      const double w = in.weights[l];
      if (w > 0) {  // a layer that weighs zero adds nothing (not even 0 * inf)
        const Doubles weight = Doubles{} + w;
        const Doubles low =
            __builtin_convertvector(__builtin_shufflevector(x, x, 0, 1, 2, 3), Doubles);
        const Doubles high =
            __builtin_convertvector(__builtin_shufflevector(x, x, 4, 5, 6, 7), Doubles);
        const Wide add_low =
            __builtin_convertvector(__builtin_shufflevector(here, here, 0, 1, 2, 3), Wide);
        const Wide add_high =
            __builtin_convertvector(__builtin_shufflevector(here, here, 4, 5, 6, 7), Wide);
        sum_low += add_low ? weight * low : Doubles{};
        sum_high += add_high ? weight * high : Doubles{};
        weight_low += add_low ? weight : Doubles{};
        weight_high += add_high ? weight : Doubles{};
      }
    }
    if constexpr (k_min) least = (here & ~(least <= x)) ? x : least;
    if constexpr (k_max) most = (here & ~(most >= x)) ? x : most;
  }
  for (std::size_t k = 0; k < 8; ++k) {
    const std::size_t byte = k * k_value_size;
    if constexpr (k_sums) {
      const double sum = k < 4 ? sum_low[k] : sum_high[k - 4];
      const double weight = k < 4 ? weight_low[k] : weight_high[k - 4];
      const bool some = weight > 0;
      if (out.mean)
        put_value(out.mean + byte, some ? static_cast<float>(sum / weight) : in.missing);
      if (out.sum) put_value(out.sum + byte, some ? static_cast<float>(sum) : in.missing);
    }
    if constexpr (k_min) put_value(out.least + byte, std::isnan(least[k]) ? in.missing : least[k]);
    if constexpr (k_max) put_value(out.most + byte, std::isnan(most[k]) ? in.missing : most[k]);
  }
}

template <bool k_sums, bool k_min, bool k_max>
[[gnu::always_inline]] inline void fold_groups(const TileLayers& in, std::size_t count,
                                               TileRows out) {
  const auto step = [&out](std::size_t n) {
    const std::size_t bytes = n * k_value_size;
    for (std::byte** row : {&out.mean, &out.sum, &out.least, &out.most}) {
      if (*row != nullptr) *row += bytes;
    }
  };
  std::size_t at = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; at + 8 <= count; at += 8) {
      fold_eight<k_sums, k_min, k_max>(in, at, out);
      step(8);
    }
  }
  for (; at + k_lanes <= count; at += k_lanes) {
    fold_group<k_sums, k_min, k_max, true>(in, at, k_lanes, out);
    step(k_lanes);
  }
  if (at < count) fold_group<k_sums, k_min, k_max, false>(in, at, count - at, out);
}

// Folds `count` values of every layer of a tile into the rows. Built for the
// wider vectors as well, where the processor has them.
[[gnu::target_clones("avx2", "default")]] void fold_tile(bool sums, bool min, bool max,
                                                         const TileLayers& in, std::size_t count,
                                                         const TileRows& out) {
  const int asked = (sums ? 4 : 0) | (min ? 2 : 0) | (max ? 1 : 0);
  switch (asked) {
    case 1:
      return fold_groups<false, false, true>(in, count, out);
    case 2:
      return fold_groups<false, true, false>(in, count, out);
    case 3:
      return fold_groups<false, true, true>(in, count, out);
    case 4:
      return fold_groups<true, false, false>(in, count, out);
    case 5:
      return fold_groups<true, false, true>(in, count, out);
    case 6:
      return fold_groups<true, true, false>(in, count, out);
    case 7:
      return fold_groups<true, true, true>(in, count, out);
    default:
      return;
  }
}

}  // namespace

// The writer of every reduced layer at once, tile by tile.
class Reducer::TileInput final : public TileWriter {
 public:
  explicit TileInput(Reducer& reducer) : m_reducer(reducer) {}

  void begin_block(std::int32_t itime) override { m_reducer.begin_tiled_block(itime); }
  void append_tiles(std::uint64_t /*first*/, std::span<const LayerTile> tiles) override {
    m_reducer.fold_tiles(tiles);
  }
  void end_block() override { m_reducer.end_tiled_block(); }
  void abandon_block() override { m_reducer.abandon_tiled_block(); }

 private:
  Reducer& m_reducer;
};

// The writer of one reduced layer: hands the reducer the layer's values as
// whole values, whatever the pieces the engine cuts them into.
class Reducer::LayerInput final : public LayerWriter {
 public:
  LayerInput(Reducer& reducer, std::size_t index) : m_reducer(reducer), m_index(index) {}

  void begin(const LayerHeader& /*header*/) override {}
  void begin_block(std::int32_t itime) override {
    m_reducer.open_block(itime);
    m_reducer.start_layer(m_index);
    m_at = 0;
    m_carried = 0;
  }
  void append_values(std::span<const std::byte> values) override {
    // A value split between two pieces is put together first.
    if (m_carried > 0) {
      const std::size_t take = std::min(k_value_size - m_carried, values.size());
      std::memcpy(m_carry + m_carried, values.data(), take);
      m_carried += take;
      values = values.subspan(take);
      if (m_carried < k_value_size) return;
      m_reducer.fold(m_index, m_at++, std::span<const std::byte>(m_carry, k_value_size));
      m_carried = 0;
    }
    const std::size_t whole = values.size() - values.size() % k_value_size;
    if (whole > 0) {
      m_reducer.fold(m_index, m_at, values.first(whole));
      m_at += whole / k_value_size;
    }
    m_carried = values.size() - whole;
    std::memcpy(m_carry, values.data() + whole, m_carried);
  }
  void end_block() override { m_reducer.close_block(); }
  void abandon_block() override { m_reducer.abandon_block(); }
  void finish() override { m_reducer.finish(); }
  // The statistics' writers leave their own files whole.
  void leave_whole() noexcept override {}

 private:
  Reducer& m_reducer;
  std::size_t m_index;
  std::uint64_t m_at = 0;  // values of the block folded
  std::byte m_carry[k_value_size] = {};
  std::size_t m_carried = 0;
};

Reducer::Reducer(const Reduction& reduction, std::size_t layers, std::uint64_t values,
                 std::vector<Output> outputs)
    : m_outputs(std::move(outputs)),
      m_missing(reduction.missing_value),
      m_values(values),
      m_row(k_row_piece) {
  m_weights = reduction.weights;
  m_weights.resize(layers, 1.0);
  for (const Statistic statistic : reduction.statistics) {
    m_sums = m_sums || uses_weights(statistic);
    m_min = m_min || statistic == Statistic::min;
    m_max = m_max || statistic == Statistic::max;
  }
  for (std::size_t i = 0; i < layers; ++i)
    m_inputs.push_back(std::make_unique<LayerInput>(*this, i));
  m_tile_input = std::make_unique<TileInput>(*this);
}

Reducer::~Reducer() = default;

LayerWriter& Reducer::layer_input(std::size_t index) { return *m_inputs[index]; }

TileWriter& Reducer::tile_input() { return *m_tile_input; }

void Reducer::allocate_accumulators() {
  m_allocated = true;
  const auto n = static_cast<std::size_t>(m_values);
  if (m_sums) {
    m_sum = std::make_unique_for_overwrite<double[]>(n);
    m_weight_pages.resize((n + k_weight_page - 1) / k_weight_page);
  }
  if (m_min) m_least = std::make_unique_for_overwrite<float[]>(n);
  if (m_max) m_most = std::make_unique_for_overwrite<float[]>(n);
}

std::uint64_t Reducer::least_held() const {
  std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
  for (const Output& output : m_outputs) least = std::min(least, output.holds);
  return m_outputs.empty() ? 0 : least;
}

void Reducer::open_block(std::int32_t itime) {
  if (m_open) return;
  m_open = true;
  m_itime = itime;
  if (!m_allocated) allocate_accumulators();
  const auto n = static_cast<std::size_t>(m_values);
  constexpr float k_none = std::numeric_limits<float>::quiet_NaN();
  if (m_sums) {
    std::fill_n(m_sum.get(), n, 0.0);
    for (auto& page : m_weight_pages) page.reset();
  }
  m_weight_fed = 0.0;
  if (m_min) std::fill_n(m_least.get(), n, k_none);
  if (m_max) std::fill_n(m_most.get(), n, k_none);
}

void Reducer::start_layer(std::size_t layer) {
  m_layer_prefix = m_weight_fed;
  if (m_weights[layer] > 0) m_weight_fed += m_weights[layer];
}

void Reducer::fold(std::size_t layer, std::uint64_t first, std::span<const std::byte> values) {
  const std::size_t count = values.size() / k_value_size;
  const auto at = static_cast<std::size_t>(first);
  if (first + count > m_values) return;  // more than a layer holds: the engine never gives it
  // A layer that weighs zero adds nothing to a sum (not even 0 * inf).
  const bool sums = m_sums && m_weights[layer] > 0;
  const float missing = m_missing.value_or(std::numeric_limits<float>::quiet_NaN());
  const double weight = m_weights[layer];
  // One pass over the values whatever is asked: each combination its own loop.
  const int asked = (sums ? 4 : 0) | (m_min ? 2 : 0) | (m_max ? 1 : 0);
  for (std::size_t from = at; from < at + count;) {
    const std::size_t page = from / k_weight_page;
    const std::size_t page_start = page * k_weight_page;
    const std::size_t n = std::min(at + count, page_start + k_weight_page) - from;
    const std::byte* in = values.data() + (from - at) * k_value_size;
    double* weights = sums ? m_weight_pages[page].get() : nullptr;
    const Accumulators into{.sum = sums ? m_sum.get() + from : nullptr,
                            .weight = weights ? weights + (from - page_start) : nullptr,
                            .least = m_min ? m_least.get() + from : nullptr,
                            .most = m_max ? m_most.get() + from : nullptr};
    if (weights != nullptr) {
      fold_asked<true>(asked, in, n, weight, missing, into);
    } else if (fold_asked<false>(asked, in, n, weight, missing, into) > 0) {
      // The page's first values missed none of this layer's, those from here
      // on none of the layers before it.
      weights =
          (m_weight_pages[page] = std::make_unique_for_overwrite<double[]>(k_weight_page)).get();
      std::fill_n(weights, from - page_start, m_layer_prefix + weight);
      std::fill_n(weights + (from - page_start), k_weight_page - (from - page_start),
                  m_layer_prefix);
      for (std::size_t k = 0; k < n; ++k) {
        const float x = value_at(in + k * k_value_size);
        weights[from - page_start + k] += !std::isnan(x) && x != missing ? weight : 0.0;
      }
    }
    from += n;
  }
}

void Reducer::close_block() {
  if (!m_open) return;
  m_open = false;
  ++m_blocks;
  const std::uint64_t number = least_held() + m_blocks;  // of the kept blocks
  for (const Output& output : m_outputs) {
    if (number <= output.holds) continue;
    output.writer->begin_block(m_itime);
    write_row(output);
    output.writer->end_block();
  }
}

void Reducer::write_row(const Output& output) {
  const float missing = m_missing.value_or(std::numeric_limits<float>::quiet_NaN());
  const std::size_t per_piece = m_row.size() / k_value_size;
  for (std::size_t at = 0; at < m_values; at += per_piece) {
    const std::size_t count = std::min<std::size_t>(per_piece, m_values - at);
    std::byte* out = m_row.data();
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = at + k;
      float y = missing;
      const double* page = m_sums ? m_weight_pages[i / k_weight_page].get() : nullptr;
      const double weight = page ? page[i % k_weight_page] : m_weight_fed;
      switch (output.statistic) {
        case Statistic::mean:
          if (weight > 0) y = static_cast<float>(m_sum[i] / weight);
          break;
        case Statistic::sum:
          if (weight > 0) y = static_cast<float>(m_sum[i]);
          break;
        case Statistic::min:
          if (!std::isnan(m_least[i])) y = m_least[i];
          break;
        case Statistic::max:
          if (!std::isnan(m_most[i])) y = m_most[i];
          break;
      }
      put_value(out + k * k_value_size, y);
    }
    output.writer->append_values(std::span<const std::byte>(m_row).first(count * k_value_size));
  }
}

void Reducer::abandon_block() { m_open = false; }

void Reducer::begin_tiled_block(std::int32_t itime) {
  if (m_pieces.empty()) {
    m_pieces.assign(m_outputs.size(), std::vector<std::byte>(k_row_piece));
    m_active.assign(m_outputs.size(), false);
    m_tile_values.resize(m_inputs.size());
    m_tile_weights.resize(m_inputs.size());
  }
  m_open = true;
  m_piece_used = 0;
  const std::uint64_t number = least_held() + m_blocks + 1;  // of the kept blocks
  for (std::size_t i = 0; i < m_outputs.size(); ++i) {
    m_active[i] = number > m_outputs[i].holds;
    if (m_active[i]) m_outputs[i].writer->begin_block(itime);
  }
}

void Reducer::fold_tiles(std::span<const LayerTile> tiles) {
  if (tiles.empty() || tiles.size() > m_tile_values.size()) return;
  const std::size_t count = tiles.front().values.size() / k_value_size;
  for (std::size_t l = 0; l < tiles.size(); ++l) m_tile_weights[l] = m_weights[tiles[l].output];
  const TileLayers layers{.values = m_tile_values.data(),
                          .weights = m_tile_weights.data(),
                          .count = tiles.size(),
                          .missing = m_missing.value_or(std::numeric_limits<float>::quiet_NaN())};
  const std::size_t per_piece = k_row_piece / k_value_size;
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(count - done, per_piece - m_piece_used / k_value_size);
    TileRows rows{.mean = nullptr, .sum = nullptr, .least = nullptr, .most = nullptr};
    for (std::size_t i = 0; i < m_outputs.size(); ++i) {
      std::byte* row = m_pieces[i].data() + m_piece_used;
      switch (m_outputs[i].statistic) {
        case Statistic::mean:
          rows.mean = row;
          break;
        case Statistic::sum:
          rows.sum = row;
          break;
        case Statistic::min:
          rows.least = row;
          break;
        case Statistic::max:
          rows.most = row;
          break;
      }
    }
    // Each layer from the piece's first value on.
    for (std::size_t l = 0; l < tiles.size(); ++l) {
      m_tile_values[l] = tiles[l].values.data() + done * k_value_size;
    }
    fold_tile(m_sums, m_min, m_max, layers, n, rows);
    m_piece_used += n * k_value_size;
    done += n;
    if (m_piece_used == k_row_piece) hand_out_pieces();
  }
}

void Reducer::hand_out_pieces() {
  for (std::size_t i = 0; i < m_outputs.size(); ++i) {
    if (m_active[i]) {
      m_outputs[i].writer->append_values(
          std::span<const std::byte>(m_pieces[i]).first(m_piece_used));
    }
  }
  m_piece_used = 0;
}

void Reducer::end_tiled_block() {
  if (!m_open) return;
  hand_out_pieces();
  for (std::size_t i = 0; i < m_outputs.size(); ++i) {
    if (m_active[i]) m_outputs[i].writer->end_block();
  }
  m_open = false;
  ++m_blocks;
}

void Reducer::abandon_tiled_block() {
  if (!m_open) return;
  for (std::size_t i = 0; i < m_outputs.size(); ++i) {
    if (m_active[i]) m_outputs[i].writer->abandon_block();
  }
  m_open = false;
  m_piece_used = 0;
}

void Reducer::finish() {
  if (m_finished) return;
  m_finished = true;
  for (const Output& output : m_outputs) output.writer->finish();
}

}  // namespace plysect
