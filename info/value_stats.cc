#include "info/value_stats.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "console/console_output.h"
#include "console/progress_line.h"
#include "engine/block_mover.h"
#include "engine/layer_writer.h"
#include "engine/plan.h"
#include "info/json_text.h"
#include "mapfile/map_header.h"
#include "mapfile/map_layout.h"
#include "mapfile/map_stream.h"
#include "runtime/console_stream.h"
#include "runtime/message_text.h"
#include "runtime/system_io.h"
#include "runtime/termination.h"
#include "selection/chosen_substances.h"

namespace plysect {

namespace {

// The statistics of one row (a substance, or a substance in one layer).
struct ValueStats {
  std::uint64_t count = 0;    // values read
  std::uint64_t nan = 0;      // of them NaN
  std::uint64_t inf = 0;      // +inf or -inf
  std::uint64_t missing = 0;  // equal to the missing value
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();
  double sum = 0;  // of the finite values
  // The first block (1-based in the file) with a NaN, and its time.
  std::optional<std::int64_t> first_nan_block;
  std::int32_t first_nan_time = 0;

  // Those of min, mean and max.
  std::uint64_t finite() const { return count - nan - inf - missing; }

  // A block's statistics added to the run's.
  void merge(const ValueStats& block, std::int64_t number, std::int32_t itime) {
    count += block.count;
    nan += block.nan;
    inf += block.inf;
    missing += block.missing;
    min = std::min(min, block.min);
    max = std::max(max, block.max);
    sum += block.sum;
    if (block.nan > 0 && !first_nan_block) {
      first_nan_block = number;
      first_nan_time = itime;
    }
  }
};

// The float32 of the 4 little-endian bytes at `bytes`, whatever the host's
// order; inline, as it runs for every value.
inline float value_at(const std::byte* bytes) {
  std::uint32_t raw = 0;
  std::memcpy(&raw, bytes, sizeof raw);
  if constexpr (std::endian::native == std::endian::big) raw = __builtin_bswap32(raw);
  return std::bit_cast<float>(raw);
}

// The statistics of a block under way, a lane per row: every value of a
// row goes into its lane in file order, so that the sum is the same double
// however the block arrives. A row holds at most one value per segment of
// the block, and a block has fewer than 2^31 segments: the counts fit.
struct BlockLanes {
  std::vector<float> min;
  std::vector<float> max;
  std::vector<double> sum;  // of the values that go into the extremes
  std::vector<std::uint32_t> nan;
  std::vector<std::uint32_t> inf;
  std::vector<std::uint32_t> missing;

  explicit BlockLanes(std::size_t rows)
      : min(rows), max(rows), sum(rows), nan(rows), inf(rows), missing(rows) {}

  void clear() {
    std::fill(min.begin(), min.end(), std::numeric_limits<float>::infinity());
    std::fill(max.begin(), max.end(), -std::numeric_limits<float>::infinity());
    std::fill(sum.begin(), sum.end(), 0.0);
    std::fill(nan.begin(), nan.end(), 0U);
    std::fill(inf.begin(), inf.end(), 0U);
    std::fill(missing.begin(), missing.end(), 0U);
  }
};

// How a value is told apart, on its bits: the bits of +inf (the magnitudes
// above it are NaN), and the missing value's (a value equals it when its bits
// masked equal them: both zeros equal a missing value of zero).
constexpr std::uint32_t k_magnitude = 0x7FFFFFFFU;
constexpr std::uint32_t k_inf_bits = 0x7F800000U;
constexpr std::uint32_t k_minus_inf_bits = 0xFF800000U;

struct MissingBits {
  std::uint32_t mask = 0;
  std::uint32_t bits = 0;
};

// For a finite missing value: one that is not finite never equals a value
// that counts, and a NaN or inf is counted as such.
MissingBits missing_bits(float missing) {
  if (missing == 0.0F) return {.mask = k_magnitude, .bits = 0};
  return {.mask = 0xFFFFFFFFU, .bits = std::bit_cast<std::uint32_t>(missing)};
}

// Folds the values of lanes [first, last) of one segment, the first at
// `bytes`, into `lanes`. Finite values that are not the missing value go
// into the extremes and the sum; NaN, inf and the missing value are counted.
// The run's hot path, inlined into the loop over a piece's segments: four
// lanes at once where the processor has SSE2, with no branch on a value but
// one on four values that all count. A value left out adds +0.0 to the sum,
// which leaves it as it was (a sum that starts at +0.0 never becomes -0.0),
// and +inf or -inf to the extremes, which changes nothing; a kept value goes
// in as `value < min ? value : min` (the same for the maximum) either way.
template <bool has_missing>
[[gnu::always_inline]] inline void fold_lanes(const std::byte* bytes, std::size_t first,
                                              std::size_t last, BlockLanes& lanes,
                                              MissingBits missing) {
  float* __restrict low = lanes.min.data();
  float* __restrict high = lanes.max.data();
  double* __restrict sum = lanes.sum.data();
  std::uint32_t* __restrict nans = lanes.nan.data();
  std::uint32_t* __restrict infs = lanes.inf.data();
  std::uint32_t* __restrict missings = lanes.missing.data();
  std::size_t j = first;
#if defined(__SSE2__)
  if constexpr (std::endian::native == std::endian::little) {
    const __m128i magnitude = _mm_set1_epi32(static_cast<int>(k_magnitude));
    const __m128i inf_bits = _mm_set1_epi32(static_cast<int>(k_inf_bits));
    const __m128i minus_inf_bits = _mm_set1_epi32(static_cast<int>(k_minus_inf_bits));
    const __m128i missing_mask = _mm_set1_epi32(static_cast<int>(missing.mask));
    const __m128i missing_value = _mm_set1_epi32(static_cast<int>(missing.bits));
    for (; j + 4 <= last; j += 4, bytes += 4 * k_value_size) {
      const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
      // Magnitudes compare as signed integers: none has the sign bit.
      const __m128i size = _mm_and_si128(raw, magnitude);
      __m128i kept = _mm_cmplt_epi32(size, inf_bits);
      __m128i is_missing = _mm_setzero_si128();
      if constexpr (has_missing) {
        is_missing = _mm_cmpeq_epi32(_mm_and_si128(raw, missing_mask), missing_value);
        kept = _mm_andnot_si128(is_missing, kept);
      }
      // Most values count: the counts are touched only where one does not.
      if (_mm_movemask_ps(_mm_castsi128_ps(kept)) != 0xF) {
        const __m128i is_nan = _mm_cmpgt_epi32(size, inf_bits);
        const __m128i is_inf = _mm_cmpeq_epi32(size, inf_bits);
        auto* nan_at = reinterpret_cast<__m128i*>(nans + j);
        _mm_storeu_si128(nan_at, _mm_sub_epi32(_mm_loadu_si128(nan_at), is_nan));
        auto* inf_at = reinterpret_cast<__m128i*>(infs + j);
        _mm_storeu_si128(inf_at, _mm_sub_epi32(_mm_loadu_si128(inf_at), is_inf));
        auto* missing_at = reinterpret_cast<__m128i*>(missings + j);
        _mm_storeu_si128(missing_at, _mm_sub_epi32(_mm_loadu_si128(missing_at), is_missing));
      }
      const __m128i value = _mm_and_si128(raw, kept);
      // minps and maxps give the second operand unless the first is less
      // (greater): value < min ? value : min.
      const __m128 down = _mm_castsi128_ps(_mm_or_si128(value, _mm_andnot_si128(kept, inf_bits)));
      const __m128 up =
          _mm_castsi128_ps(_mm_or_si128(value, _mm_andnot_si128(kept, minus_inf_bits)));
      _mm_storeu_ps(low + j, _mm_min_ps(down, _mm_loadu_ps(low + j)));
      _mm_storeu_ps(high + j, _mm_max_ps(up, _mm_loadu_ps(high + j)));
      const __m128 single = _mm_castsi128_ps(value);
      _mm_storeu_pd(sum + j, _mm_add_pd(_mm_loadu_pd(sum + j), _mm_cvtps_pd(single)));
      _mm_storeu_pd(sum + j + 2, _mm_add_pd(_mm_loadu_pd(sum + j + 2),
                                            _mm_cvtps_pd(_mm_movehl_ps(single, single))));
    }
  }
#endif
  for (; j < last; ++j, bytes += k_value_size) {
    const std::uint32_t raw = std::bit_cast<std::uint32_t>(value_at(bytes));
    const std::uint32_t size = raw & k_magnitude;
    const bool is_missing = has_missing && (raw & missing.mask) == missing.bits;
    const bool kept = size < k_inf_bits && !is_missing;
    nans[j] += static_cast<std::uint32_t>(size > k_inf_bits);
    infs[j] += static_cast<std::uint32_t>(size == k_inf_bits);
    missings[j] += static_cast<std::uint32_t>(is_missing);
    const float value = std::bit_cast<float>(kept ? raw : 0U);
    const float down = kept ? value : std::numeric_limits<float>::infinity();
    const float up = kept ? value : -std::numeric_limits<float>::infinity();
    low[j] = down < low[j] ? down : low[j];
    high[j] = up > high[j] ? up : high[j];
    sum[j] += static_cast<double>(value);
  }
}

// Folds `n` values from `bytes` into `lanes`, the first into lane `pos`, the
// next into the next lane, round the `nsub` lanes; returns the lane of the
// value after them.
template <bool has_missing>
std::size_t fold_values(const std::byte* bytes, std::size_t n, BlockLanes& lanes, std::size_t nsub,
                        std::size_t pos, MissingBits missing) {
  // The rest of a segment begun in an earlier piece.
  if (pos > 0) {
    const std::size_t last = std::min(nsub, pos + n);
    fold_lanes<has_missing>(bytes, pos, last, lanes, missing);
    const std::size_t done = last - pos;
    bytes += done * k_value_size;
    n -= done;
    if (last < nsub) return last;
  }
  for (; n >= nsub; n -= nsub, bytes += nsub * k_value_size) {
    fold_lanes<has_missing>(bytes, 0, nsub, lanes, missing);
  }
  fold_lanes<has_missing>(bytes, 0, n, lanes, missing);
  return n;
}

// The pieces in which the writers read a file's stretches.
constexpr std::size_t k_stats_chunk = std::size_t{256} << 10;

// What the writers share: the block the engine is at, told by the plan's
// on_block before the writers close it.
struct BlockAt {
  BlockSelection blocks;
  std::int64_t number = 0;
  std::int32_t itime = 0;
};

// The engine's writer of one layer (or of every segment, as one layer):
// folds each block's values into the block's statistics, substance by
// substance, and adds them to the run's once the block is whole, so that a
// block the input cuts short counts for nothing.
class StatsWriter final : public LayerWriter {
 public:
  StatsWriter(std::size_t nsub, std::optional<float> missing_value, const BlockAt& at,
              std::span<std::byte> chunk)
      : m_lanes(nsub), m_total(nsub), m_missing(missing_value), m_at(at), m_chunk(chunk) {}

  void begin(const LayerHeader&) override {}
  void begin_block(std::int32_t) override {
    m_lanes.clear();
    m_pos = 0;
    m_carried = 0;
    m_values = 0;
  }
  void append_values(std::span<const std::byte> values) override {
    std::size_t i = 0;
    // A value split between pieces is completed first.
    while (m_carried > 0 && i < values.size()) {
      m_carry[m_carried++] = values[i++];
      if (m_carried == k_value_size) {
        take(m_carry.data(), 1);
        m_carried = 0;
      }
    }
    const std::size_t whole = (values.size() - i) / k_value_size;
    take(values.data() + i, whole);
    i += whole * k_value_size;
    while (i < values.size()) m_carry[m_carried++] = values[i++];
  }
  // A block holds whole segments: each row has as many values.
  void end_block() override {
    const std::uint64_t count = m_values / m_total.size();
    for (std::size_t k = 0; k < m_total.size(); ++k) {
      ValueStats block;
      block.count = count;
      block.nan = m_lanes.nan[k];
      block.inf = m_lanes.inf[k];
      block.missing = m_lanes.missing[k];
      block.min = m_lanes.min[k];
      block.max = m_lanes.max[k];
      block.sum = m_lanes.sum[k];
      m_total[k].merge(block, m_at.number, m_at.itime);
    }
  }
  void abandon_block() override {}
  void finish() override {}
  void leave_whole() noexcept override {}

  // A stretch of a file is read in pieces that stay in the processor's
  // cache between the read and the fold, through `chunk` (shared by the
  // writers: one stretch is read at a time).
  std::optional<std::uint64_t> take_from_input(MapStream& input, std::uint64_t offset,
                                               std::uint64_t length) override {
    std::uint64_t taken = 0;
    while (taken < length) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(length - taken, m_chunk.size()));
      const std::size_t got = input.read_at(m_chunk.first(want), offset + taken);
      append_values(m_chunk.first(got));
      taken += got;
      if (got < want) break;
    }
    return taken;
  }

  const std::vector<ValueStats>& totals() const { return m_total; }

 private:
  // `n` whole values from `bytes`, the first for substance m_pos.
  void take(const std::byte* bytes, std::size_t n) {
    const std::size_t nsub = m_total.size();
    // A missing value that is not finite never equals a value that counts.
    if (m_missing && std::isfinite(*m_missing)) {
      m_pos = fold_values<true>(bytes, n, m_lanes, nsub, m_pos, missing_bits(*m_missing));
    } else {
      m_pos = fold_values<false>(bytes, n, m_lanes, nsub, m_pos, {});
    }
    m_values += n;
  }

  BlockLanes m_lanes;               // of the block under way
  std::vector<ValueStats> m_total;  // of the whole blocks so far
  std::optional<float> m_missing;
  const BlockAt& m_at;
  std::span<std::byte> m_chunk;
  std::size_t m_pos = 0;  // the substance of the next value
  std::array<std::byte, k_value_size> m_carry{};
  std::size_t m_carried = 0;
  std::uint64_t m_values = 0;  // of the block under way
};

// A name as shown: trailing blanks and NULs dropped.
std::string shown_name(std::string_view raw) {
  return std::string(trimmed(raw, "", k_field_padding));
}

struct Row {
  std::int32_t substance = 0;  // 1-based in the file
  std::string name;
  std::optional<std::int32_t> layer;
  const ValueStats* stats = nullptr;
};

std::string json_table(const std::vector<Row>& rows, const StatsRequest& request,
                       std::int64_t blocks) {
  std::string out = "{\n";
  out += "  \"layers\": " + (request.nlay ? std::to_string(*request.nlay) : "null") + ",\n";
  out += "  \"time_blocks\": " + std::to_string(blocks) + ",\n";
  out += "  \"missing_value\": " +
         (request.missing_value ? json_number(*request.missing_value) : "null") + ",\n";
  out += "  \"rows\": [";
  const auto number = [](bool has, const std::string& text) { return has ? text : "null"; };
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    const ValueStats& s = *row.stats;
    const bool any = s.finite() > 0;
    out += r == 0 ? "\n" : ",\n";
    out += "    {\"substance\": " + std::to_string(row.substance);
    out += ", \"name\": " + json_string(row.name);
    out += ", \"layer\": " + number(row.layer.has_value(), std::to_string(row.layer.value_or(0)));
    out += ", \"count\": " + std::to_string(s.count);
    out += ", \"nan\": " + std::to_string(s.nan);
    out += ", \"inf\": " + std::to_string(s.inf);
    out += ", \"missing\": " + std::to_string(s.missing);
    out += ", \"min\": " + number(any, json_number(s.min));
    out += ", \"mean\": " + number(any, json_number(s.sum / static_cast<double>(s.finite())));
    out += ", \"max\": " + number(any, json_number(s.max));
    out += ", \"first_nan_block\": " +
           number(s.first_nan_block.has_value(), std::to_string(s.first_nan_block.value_or(0)));
    out += ", \"first_nan_time\": " +
           number(s.first_nan_block.has_value(), std::to_string(s.first_nan_time)) + "}";
  }
  out += rows.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

// The table as text: a heading line, then a row each; columns two blanks
// apart, the name to the left, the rest to the right; "-" where there is no
// finite value or no NaN.
std::string text_table(const std::vector<Row>& rows, const StatsRequest& request) {
  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> heading = {"substance"};
  if (!request.layers.empty()) heading.emplace_back("layer");
  heading.insert(heading.end(), {"values", "NaN", "inf"});
  if (request.missing_value) heading.emplace_back("missing");
  heading.insert(heading.end(), {"min", "mean", "max", "first NaN"});
  cells.push_back(heading);
  for (const Row& row : rows) {
    const ValueStats& s = *row.stats;
    const bool any = s.finite() > 0;
    std::vector<std::string> line = {std::to_string(row.substance) + " " + row.name};
    if (row.layer) line.push_back(std::to_string(*row.layer));
    line.insert(line.end(),
                {std::to_string(s.count), std::to_string(s.nan), std::to_string(s.inf)});
    if (request.missing_value) line.push_back(std::to_string(s.missing));
    line.insert(
        line.end(),
        {any ? json_number(s.min) : "-",
         any ? json_number(static_cast<float>(s.sum / static_cast<double>(s.finite()))) : "-",
         any ? json_number(s.max) : "-",
         s.first_nan_block ? "block " + std::to_string(*s.first_nan_block) + " at " +
                                 std::to_string(s.first_nan_time) + " s"
                           : "-"});
    cells.push_back(std::move(line));
  }
  std::vector<std::size_t> width(heading.size(), 0);
  for (const auto& line : cells) {
    for (std::size_t c = 0; c < line.size(); ++c) width[c] = std::max(width[c], line[c].size());
  }
  std::string out;
  for (const auto& line : cells) {
    std::string text;
    for (std::size_t c = 0; c < line.size(); ++c) {
      const std::string pad(width[c] - line[c].size(), ' ');
      if (c > 0) text += "  ";
      // The name and the last column (words) to the left, numbers to the right.
      text += c == 0 || c + 1 == line.size() ? line[c] + pad : pad + line[c];
    }
    out += std::string(trimmed(text, "", " ")) + "\n";
  }
  return out;
}

}  // namespace

void print_value_stats(const StatsRequest& request) {
  const std::unique_ptr<MapStream> input = open_map_stream(
      k_input_unit, request.input_name, OpenRule::existing_only, StreamStyle::options);
  MapHeader header = read_header_counts(*input);
  check_substance_count(header.notot, std::numeric_limits<std::int32_t>::max());
  if (const std::string beyond = header_beyond_file(*input, header); !beyond.empty()) {
    write_all(2, beyond);  // the diagnostic follows whatever this does
  }
  read_header_names(*input, header);
  check_segment_count(header.noseg, std::numeric_limits<std::int32_t>::max());
  if (request.nlay) {
    if (*request.nlay < 1) end_run_with_message(" Nr layers too small !");
    if (header.noseg % *request.nlay != 0) {
      end_run_with_message(" noseg not a multiple of Nr layers !");
    }
  }
  const std::uint64_t header_bytes = input->delivered();

  CutPlan plan;
  plan.notot = header.notot;
  plan.noseg = header.noseg;
  // Without layers, every segment of a block is one stretch, as one layer.
  const bool by_layer = !request.layers.empty();
  plan.nsegl = by_layer ? header.noseg / *request.nlay : header.noseg;
  // Every substance is folded, in file order, and the rows asked for are
  // picked from them: the values of a segment lie together, so a pick reads
  // them all anyway, and folding them all at once costs less than taking
  // the picked ones out value by value.
  const SubstanceSelection chosen = chosen_substances(header, request.substances);
  plan.substances = all_substances(header.notot);
  BlockAt at;
  if (request.blocks) plan.blocks = *request.blocks;
  at.blocks = plan.blocks;

  // Stretches of a file come through a buffer of the writers' own, small
  // enough to stay in the cache.
  BlockMover mover(BlockMover::Stretches::taken_by_writers);
  std::vector<std::byte> chunk(k_stats_chunk);
  std::vector<std::int32_t> layers(request.layers.begin(), request.layers.end());
  if (!by_layer) layers = {1};
  std::vector<std::unique_ptr<StatsWriter>> writers;
  for (const std::int32_t layer : layers) {
    writers.push_back(
        std::make_unique<StatsWriter>(plan.substances.size(), request.missing_value, at, chunk));
    plan.outputs.push_back({layer, writers.back().get(), 0});
  }

  std::optional<ProgressLine> progress;
  if (request.progress_line) {
    std::optional<std::int64_t> to_come;
    if (const std::optional<std::uint64_t> size = input->regular_size()) {
      const std::uint64_t whole =
          count_blocks(*size, header_size(header.notot), block_size(header.notot, header.noseg))
              .whole;
      to_come = blocks_present(plan.blocks, static_cast<std::int64_t>(whole)).present;
    }
    progress.emplace(to_come);
  }
  std::int64_t blocks_done = 0;
  plan.on_block = [&](std::int32_t itime) {
    at.number = at.blocks.next_kept(at.number + 1).value_or(at.number + 1);
    at.itime = itime;
    ++blocks_done;
    if (progress) {
      const DayHour time = day_and_hour(itime);
      progress->update(blocks_done, {time.day, time.hour}, header_bytes + mover.bytes_read());
    }
  };
  plan.on_cut_short = [&](std::uint64_t into_block, std::uint64_t block) {
    if (progress) progress->finish();
    warn_cut_short_block(into_block, block);
  };
  const BlockMover::Outcome outcome = mover.run(*input, plan);
  if (progress) progress->finish();

  std::vector<Row> rows;
  for (const std::int32_t substance : chosen) {
    const auto k = static_cast<std::size_t>(substance);
    for (std::size_t w = 0; w < writers.size(); ++w) {
      rows.push_back({.substance = static_cast<std::int32_t>(k + 1),
                      .name = shown_name(header.name(k)),
                      .layer = by_layer ? std::optional(layers[w]) : std::nullopt,
                      .stats = &writers[w]->totals()[k]});
    }
  }
  write_console_text(request.json ? json_table(rows, request, blocks_done)
                                  : text_table(rows, request));
  const auto input_blocks = static_cast<std::int64_t>(outcome.input_blocks);
  const std::string missing =
      missing_blocks_warning(blocks_present(plan.blocks, input_blocks), input_blocks);
  if (!missing.empty()) write_all(2, missing);  // a warning that cannot be written changes nothing
}

}  // namespace plysect
