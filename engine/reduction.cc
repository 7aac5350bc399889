#include "engine/reduction.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "mapfile/map_layout.h"
#include "mapfile/map_stream.h"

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

float value_at(const std::byte* bytes) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(decode_fixed32(bytes)));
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
  const std::byte* in = values.data();
  const double weight = m_weights[layer];
  const bool has_missing = m_missing.has_value();
  const float missing = m_missing.value_or(0.0F);
  // A layer that weighs zero adds nothing to a sum (not even 0 * inf).
  if (m_sums && weight > 0) {
    double* sum = m_sum.get() + at;
    double* total = m_weight.get() + at;
    for (std::size_t k = 0; k < count; ++k) {
      const float x = value_at(in + k * k_value_size);
      if (std::isnan(x) || (has_missing && x == missing)) continue;
      sum[k] += weight * static_cast<double>(x);
      total[k] += weight;
    }
  }
  // A comparison with NaN is false: the first value present takes the place.
  if (m_min) {
    float* least = m_least.get() + at;
    for (std::size_t k = 0; k < count; ++k) {
      const float x = value_at(in + k * k_value_size);
      if (std::isnan(x) || (has_missing && x == missing)) continue;
      if (!(least[k] <= x)) least[k] = x;
    }
  }
  if (m_max) {
    float* most = m_most.get() + at;
    for (std::size_t k = 0; k < count; ++k) {
      const float x = value_at(in + k * k_value_size);
      if (std::isnan(x) || (has_missing && x == missing)) continue;
      if (!(most[k] >= x)) most[k] = x;
    }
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
      encode_fixed32(out + k * k_value_size,
                     static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(y)));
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
