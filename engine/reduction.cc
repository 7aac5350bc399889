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
// than branches, so that the compiler may vectorize it.
template <bool k_sums, bool k_min, bool k_max>
void fold_values(const std::byte* in, std::size_t count, double weight, float missing,
                 const Accumulators& into) {
  for (std::size_t k = 0; k < count; ++k) {
    const float x = value_at(in + k * k_value_size);
    const bool here = !std::isnan(x) && x != missing;
    if constexpr (k_sums) {
      into.sum[k] += here ? weight * static_cast<double>(x) : 0.0;
      into.weight[k] += here ? weight : 0.0;
    }
    if constexpr (k_min) into.least[k] = here && !(into.least[k] <= x) ? x : into.least[k];
    if constexpr (k_max) into.most[k] = here && !(into.most[k] >= x) ? x : into.most[k];
  }
}

}  // namespace

// The writer of one reduced layer: hands the reducer the layer's values as
// whole values, whatever the pieces the engine cuts them into.
class Reducer::LayerInput final : public LayerWriter {
 public:
  LayerInput(Reducer& reducer, std::size_t index) : m_reducer(reducer), m_index(index) {}

  void begin(const LayerHeader& /*header*/) override {}
  void begin_block(std::int32_t itime) override {
    m_reducer.open_block(itime);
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
  const auto n = static_cast<std::size_t>(values);
  if (m_sums) {
    m_sum = std::make_unique_for_overwrite<double[]>(n);
    m_weight = std::make_unique_for_overwrite<double[]>(n);
  }
  if (m_min) m_least = std::make_unique_for_overwrite<float[]>(n);
  if (m_max) m_most = std::make_unique_for_overwrite<float[]>(n);
  for (std::size_t i = 0; i < layers; ++i)
    m_inputs.push_back(std::make_unique<LayerInput>(*this, i));
}

Reducer::~Reducer() = default;

LayerWriter& Reducer::layer_input(std::size_t index) { return *m_inputs[index]; }

std::uint64_t Reducer::least_held() const {
  std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
  for (const Output& output : m_outputs) least = std::min(least, output.holds);
  return m_outputs.empty() ? 0 : least;
}

void Reducer::open_block(std::int32_t itime) {
  if (m_open) return;
  m_open = true;
  m_itime = itime;
  const auto n = static_cast<std::size_t>(m_values);
  constexpr float k_none = std::numeric_limits<float>::quiet_NaN();
  if (m_sums) {
    std::fill_n(m_sum.get(), n, 0.0);
    std::fill_n(m_weight.get(), n, 0.0);
  }
  if (m_min) std::fill_n(m_least.get(), n, k_none);
  if (m_max) std::fill_n(m_most.get(), n, k_none);
}

void Reducer::fold(std::size_t layer, std::uint64_t first, std::span<const std::byte> values) {
  const std::size_t count = values.size() / k_value_size;
  const auto at = static_cast<std::size_t>(first);
  if (first + count > m_values) return;  // more than a layer holds: the engine never gives it
  // A layer that weighs zero adds nothing to a sum (not even 0 * inf).
  const bool sums = m_sums && m_weights[layer] > 0;
  const Accumulators into{.sum = sums ? m_sum.get() + at : nullptr,
                          .weight = sums ? m_weight.get() + at : nullptr,
                          .least = m_min ? m_least.get() + at : nullptr,
                          .most = m_max ? m_most.get() + at : nullptr};
  const float missing = m_missing.value_or(std::numeric_limits<float>::quiet_NaN());
  const double weight = m_weights[layer];
  // One pass over the values whatever is asked: each combination its own loop.
  const int asked = (sums ? 4 : 0) | (m_min ? 2 : 0) | (m_max ? 1 : 0);
  switch (asked) {
    case 1:
      return fold_values<false, false, true>(values.data(), count, weight, missing, into);
    case 2:
      return fold_values<false, true, false>(values.data(), count, weight, missing, into);
    case 3:
      return fold_values<false, true, true>(values.data(), count, weight, missing, into);
    case 4:
      return fold_values<true, false, false>(values.data(), count, weight, missing, into);
    case 5:
      return fold_values<true, false, true>(values.data(), count, weight, missing, into);
    case 6:
      return fold_values<true, true, false>(values.data(), count, weight, missing, into);
    case 7:
      return fold_values<true, true, true>(values.data(), count, weight, missing, into);
    default:
      return;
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
      switch (output.statistic) {
        case Statistic::mean:
          if (m_weight[i] > 0) y = static_cast<float>(m_sum[i] / m_weight[i]);
          break;
        case Statistic::sum:
          if (m_weight[i] > 0) y = static_cast<float>(m_sum[i]);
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

void Reducer::finish() {
  if (m_finished) return;
  m_finished = true;
  for (const Output& output : m_outputs) output.writer->finish();
}

}  // namespace plysect
