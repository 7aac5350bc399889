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

// Folds `n` values from `bytes` into `stats`, the first into stats[pos],
// the next into the next row, round the `nsub` rows; returns the row of the
// value after them. Finite values that are not the missing value go into the
// extremes and the sum; the rest are only counted (the count itself is the
// caller's). The loop is the run's hot path: its rows are few and stay in
// the cache, and a file without NaN, inf or missing values takes one
// predictable branch per value.
template <bool has_missing>
std::size_t fold_values(const std::byte* bytes, std::size_t n, ValueStats* stats, std::size_t nsub,
                        std::size_t pos, float missing) {
  for (std::size_t v = 0; v < n; ++v) {
    const float value = value_at(bytes + v * k_value_size);
    ValueStats& row = stats[pos];
    if (std::isfinite(value) && !(has_missing && value == missing)) {
      row.sum += value;
      row.min = value < row.min ? value : row.min;
      row.max = value > row.max ? value : row.max;
    } else if (std::isnan(value)) {
      ++row.nan;
    } else if (std::isinf(value)) {
      ++row.inf;
    } else {
      ++row.missing;
    }
    if (++pos == nsub) pos = 0;
  }
  return pos;
}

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
  StatsWriter(std::size_t nsub, std::optional<float> missing_value, const BlockAt& at)
      : m_block(nsub), m_total(nsub), m_missing(missing_value), m_at(at) {}

  void begin(const LayerHeader&) override {}
  void begin_block(std::int32_t) override {
    std::fill(m_block.begin(), m_block.end(), ValueStats{});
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
    for (std::size_t k = 0; k < m_total.size(); ++k) {
      m_block[k].count = m_values / m_block.size();
      m_total[k].merge(m_block[k], m_at.number, m_at.itime);
    }
  }
  void abandon_block() override {}
  void finish() override {}
  void leave_whole() noexcept override {}

  const std::vector<ValueStats>& totals() const { return m_total; }

 private:
  // `n` whole values from `bytes`, the first for substance m_pos.
  void take(const std::byte* bytes, std::size_t n) {
    m_pos = m_missing
                ? fold_values<true>(bytes, n, m_block.data(), m_block.size(), m_pos, *m_missing)
                : fold_values<false>(bytes, n, m_block.data(), m_block.size(), m_pos, 0.0F);
    m_values += n;
  }

  std::vector<ValueStats> m_block;  // of the block under way
  std::vector<ValueStats> m_total;  // of the whole blocks so far
  std::optional<float> m_missing;
  const BlockAt& m_at;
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

// The cut's warning for a kept block that the input cuts short.
void warn_cut_short_block(std::uint64_t into_block, std::uint64_t block) {
  std::string line = "plysect: warning: the input ends ";
  line.append(std::to_string(into_block)).append(" bytes into time block ");
  line.append(std::to_string(block)).append("; that block is left out\n");
  end_progress_line();
  write_all(2, line);  // a warning that cannot be written changes nothing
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
  plan.substances = chosen_substances(header, request.substances);
  BlockAt at;
  if (request.blocks) plan.blocks = *request.blocks;
  at.blocks = plan.blocks;

  BlockMover mover;
  std::vector<std::int32_t> layers(request.layers.begin(), request.layers.end());
  if (!by_layer) layers = {1};
  std::vector<std::unique_ptr<StatsWriter>> writers;
  for (const std::int32_t layer : layers) {
    writers.push_back(
        std::make_unique<StatsWriter>(plan.substances.size(), request.missing_value, at));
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
  for (std::size_t j = 0; j < plan.substances.size(); ++j) {
    const auto k = static_cast<std::size_t>(plan.substances[j]);
    for (std::size_t w = 0; w < writers.size(); ++w) {
      rows.push_back({.substance = static_cast<std::int32_t>(k + 1),
                      .name = shown_name(header.name(k)),
                      .layer = by_layer ? std::optional(layers[w]) : std::nullopt,
                      .stats = &writers[w]->totals()[j]});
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
