#include "engine/block_mover.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "mapfile/map_layout.h"
#include "mapfile/map_stream.h"

namespace plysect {

namespace {

// Stretches of a copy in the kernel start at this length; shorter ones cost
// more in calls than they save in copies.
constexpr std::uint64_t k_kernel_copy_least = std::uint64_t{64} << 10;

// Where the input's bytes come from: fetch(offset, length) gives the bytes
// from `offset` on, at most `length`, at least one, and nothing where the
// input ends. Offsets never go back on a stream.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::span<const std::byte> fetch(std::uint64_t offset, std::uint64_t length) = 0;
};

// A regular file, read by position. Read through, a fetch fills the buffer
// up to the window's end that the mover set (at least what it asks for).
class PositionalSource final : public Source {
 public:
  PositionalSource(MapStream& input, std::span<std::byte> buffer, std::uint64_t& bytes_read)
      : m_input(input), m_buffer(buffer), m_bytes_read(bytes_read) {}

  // Reads through from now on, to `end` at most.
  void read_through_to(std::uint64_t end) { m_window_end = end; }

  std::span<const std::byte> fetch(std::uint64_t offset, std::uint64_t length) override {
    if (offset < m_start || offset >= m_end) {
      std::uint64_t want = std::min<std::uint64_t>(length, m_buffer.size());
      if (m_window_end > offset) {
        want = std::max(want, std::min<std::uint64_t>(m_window_end - offset, m_buffer.size()));
      }
      const std::size_t got =
          m_input.read_at(m_buffer.first(static_cast<std::size_t>(want)), offset);
      m_bytes_read += got;
      m_start = offset;
      m_end = offset + got;
      if (got == 0) return {};
    }
    const auto at = static_cast<std::size_t>(offset - m_start);
    return std::span<const std::byte>(m_buffer).subspan(
        at, static_cast<std::size_t>(std::min<std::uint64_t>(length, m_end - offset)));
  }

 private:
  MapStream& m_input;
  std::span<std::byte> m_buffer;
  std::uint64_t& m_bytes_read;
  std::uint64_t m_window_end = 0;
  std::uint64_t m_start = 0;
  std::uint64_t m_end = 0;
};

// A pipe, FIFO or device, read through in pieces as large as the buffer;
// the bytes before a fetch's offset are dropped.
class StreamSource final : public Source {
 public:
  StreamSource(MapStream& input, std::span<std::byte> buffer, std::uint64_t& bytes_read)
      : m_input(input),
        m_buffer(buffer),
        m_bytes_read(bytes_read),
        m_start(input.delivered()),
        m_end(m_start) {}

  std::span<const std::byte> fetch(std::uint64_t offset, std::uint64_t length) override {
    while (offset >= m_end) {
      if (!read_more()) return {};
    }
    const auto at = static_cast<std::size_t>(offset - m_start);
    return std::span<const std::byte>(m_buffer).subspan(
        at, static_cast<std::size_t>(std::min<std::uint64_t>(length, m_end - offset)));
  }

  // Reads (and drops) the rest of the input.
  void drain() {
    while (read_more()) {
    }
  }

  // The bytes of the input that came through.
  std::uint64_t end() const { return m_end; }

 private:
  // One more piece into the buffer; false at the end of the input.
  bool read_more() {
    if (m_ended) return false;
    const std::size_t got = m_input.read_some(m_buffer);
    m_bytes_read += got;
    if (got == 0) {
      m_ended = true;
      return false;
    }
    m_start = m_end;
    m_end += got;
    return true;
  }

  MapStream& m_input;
  std::span<std::byte> m_buffer;
  std::uint64_t& m_bytes_read;
  std::uint64_t m_start;
  std::uint64_t m_end;
  bool m_ended = false;
};

// The chosen substances of each segment, in the order chosen, from the
// values of whole segments arriving in pieces of any length.
class SubstanceGather {
 public:
  SubstanceGather(std::int32_t notot, const SubstanceSelection& chosen)
      : m_segment(k_value_size * static_cast<std::uint64_t>(notot)),
        m_out(chosen.size() * k_value_size) {
    for (std::size_t j = 0; j < chosen.size(); ++j) {
      m_picks.push_back({k_value_size * static_cast<std::uint64_t>(chosen[j]), j * k_value_size});
    }
    std::sort(m_picks.begin(), m_picks.end());
    m_batch.resize(std::max<std::size_t>(k_batch, m_out.size()));
  }

  void take(std::span<const std::byte> piece, LayerWriter& writer) {
    std::size_t i = 0;
    while (i < piece.size()) {
      const std::uint64_t next = m_cursor < m_picks.size() ? m_picks[m_cursor].first : m_segment;
      if (m_at < next) {
        const std::uint64_t skip = std::min<std::uint64_t>(next - m_at, piece.size() - i);
        m_at += skip;
        i += static_cast<std::size_t>(skip);
      } else {
        const auto within = static_cast<std::size_t>(m_at - next);
        const std::size_t take = std::min(k_value_size - within, piece.size() - i);
        std::size_t c = m_cursor;
        for (; c < m_picks.size() && m_picks[c].first == next; ++c) {
          std::memcpy(m_out.data() + m_picks[c].second + within, piece.data() + i, take);
        }
        m_at += take;
        i += take;
        if (within + take == k_value_size) m_cursor = c;
      }
      if (m_at == m_segment) end_segment(writer);
    }
  }

  // The end of a layer's values: every gathered segment goes to `writer`.
  void end_stretch(LayerWriter& writer) {
    if (m_used > 0) writer.append_values(std::span<const std::byte>(m_batch).first(m_used));
    reset();
  }
  void reset() {
    m_used = 0;
    m_at = 0;
    m_cursor = 0;
  }

 private:
  static constexpr std::size_t k_batch = std::size_t{64} << 10;

  void end_segment(LayerWriter& writer) {
    if (m_used + m_out.size() > m_batch.size()) {
      writer.append_values(std::span<const std::byte>(m_batch).first(m_used));
      m_used = 0;
    }
    std::memcpy(m_batch.data() + m_used, m_out.data(), m_out.size());
    m_used += m_out.size();
    m_at = 0;
    m_cursor = 0;
  }

  std::uint64_t m_segment;
  // Each chosen value: where it lies in a segment, where it goes in the
  // segment out; sorted by the first.
  std::vector<std::pair<std::uint64_t, std::size_t>> m_picks;
  std::vector<std::byte> m_out;
  std::vector<std::byte> m_batch;
  std::size_t m_used = 0;
  std::uint64_t m_at = 0;  // bytes into the current segment
  std::size_t m_cursor = 0;
};

bool is_identity(const SubstanceSelection& chosen, std::int32_t notot) {
  if (chosen.size() != static_cast<std::size_t>(std::max(notot, 0))) return false;
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    if (chosen[k] != static_cast<std::int32_t>(k)) return false;
  }
  return true;
}

}  // namespace

BlockMover::BlockMover(StretchCopy copy)
    : m_buffer(std::make_unique_for_overwrite<std::byte[]>(k_read_buffer)), m_copy(copy) {}

BlockMover::~BlockMover() = default;

BlockMover::Outcome BlockMover::run(MapStream& input, const CutPlan& plan) {
  const std::uint64_t block = block_size(plan.notot, plan.noseg);
  const std::uint64_t data = header_size(plan.notot);
  const std::uint64_t layer_bytes = layer_values_size(plan.notot, plan.nsegl);
  const bool identity = is_identity(plan.substances, plan.notot);
  std::optional<SubstanceGather> gather;
  if (!identity) gather.emplace(plan.notot, plan.substances);

  // The layers in file order: a stream is read forward only, and a file is
  // read in the order it lies.
  std::vector<CutPlan::Output> outputs = plan.outputs;
  std::stable_sort(outputs.begin(), outputs.end(),
                   [](const auto& a, const auto& b) { return a.layer < b.layer; });

  const std::span<std::byte> buffer(m_buffer.get(), k_read_buffer);
  std::optional<std::uint64_t> size = input.regular_size();
  std::unique_ptr<Source> source;
  PositionalSource* file = nullptr;
  StreamSource* stream = nullptr;
  const bool read_through = block <= k_read_through_block;
  if (size) {
    auto owned = std::make_unique<PositionalSource>(input, buffer, m_bytes_read);
    file = owned.get();
    source = std::move(owned);
    // Layers that take less than half of each large block: the system reads
    // ahead nothing beyond the stretches asked for.
    if (!read_through && 2 * outputs.size() * layer_bytes < block) {
      input.expect_scattered_reads();
    }
  } else {
    auto owned = std::make_unique<StreamSource>(input, buffer, m_bytes_read);
    stream = owned.get();
    source = std::move(owned);
  }
  const bool kernel_copy = size && identity && m_copy == StretchCopy::in_kernel;
  const auto whole_blocks = [&] {
    return *size > data ? count_blocks(*size - data, block).whole : 0;
  };
  std::uint64_t known_whole = size ? whole_blocks() : std::numeric_limits<std::uint64_t>::max();

  // Read through, a window of the file covers kept blocks from `number` on
  // as far as the buffer holds them, and ends before a gap of blocks not
  // kept that is not worth reading.
  const auto max_gap = static_cast<std::int64_t>((k_read_through_block + block - 1) / block);
  const auto window_blocks = static_cast<std::int64_t>(k_read_buffer / block);
  std::uint64_t window_end = 0;
  const auto set_window = [&](std::int64_t number) {
    std::int64_t last = number;
    for (;;) {
      const std::optional<std::int64_t> next = plan.blocks.next_kept(last + 1);
      if (!next || *next - last - 1 >= max_gap || *next - number >= window_blocks) break;
      last = *next;
    }
    window_end = data + static_cast<std::uint64_t>(last) * block;
    file->read_through_to(window_end);
  };

  // Moves one layer's values; false where the input ends first.
  const auto move_stretch = [&](std::uint64_t offset, LayerWriter& writer) {
    if (kernel_copy && layer_bytes >= k_kernel_copy_least) {
      if (const auto copied = writer.take_from_input(input, offset, layer_bytes)) {
        m_bytes_read += *copied;
        return *copied == layer_bytes;
      }
    }
    for (std::uint64_t done = 0; done < layer_bytes;) {
      const std::span<const std::byte> piece = source->fetch(offset + done, layer_bytes - done);
      if (piece.empty()) {
        if (gather) gather->reset();
        return false;
      }
      if (gather) {
        gather->take(piece, writer);
      } else {
        writer.append_values(piece);
      }
      done += piece.size();
    }
    if (gather) gather->end_stretch(writer);
    return true;
  };

  bool input_ended = false;
  for (std::int64_t number = 1;; ++number) {
    const std::optional<std::int64_t> kept = plan.blocks.next_kept(number);
    if (!kept) break;
    number = *kept;
    const auto index = static_cast<std::uint64_t>(number - 1);
    if (size && index >= known_whole) {
      // A file that grows while it is cut is cut as far as it has come.
      size = input.regular_size().value_or(0);
      known_whole = whole_blocks();
      if (index >= known_whole) {
        input_ended = true;
        break;
      }
    }
    const std::uint64_t base = data + index * block;
    if (file != nullptr && read_through && base + block > window_end) set_window(number);

    std::byte itime_bytes[k_itime_size];
    std::size_t got = 0;
    while (got < k_itime_size) {
      const auto piece = source->fetch(base + got, k_itime_size - got);
      if (piece.empty()) break;
      std::memcpy(itime_bytes + got, piece.data(), piece.size());
      got += piece.size();
    }
    if (got < k_itime_size) {
      input_ended = true;
      break;
    }
    const std::int32_t itime = decode_fixed32(itime_bytes);

    std::size_t begun = 0;
    for (; begun < outputs.size(); ++begun) {
      outputs[begun].writer->begin_block(itime);
      if (!move_stretch(base + layer_offset(plan.notot, plan.nsegl, outputs[begun].layer),
                        *outputs[begun].writer)) {
        break;
      }
    }
    if (begun < outputs.size()) {
      for (std::size_t i = 0; i <= begun; ++i) outputs[i].writer->abandon_block();
      input_ended = true;
      break;
    }
    // A block whose last layers are not asked ends only where the input does.
    if (stream != nullptr && source->fetch(base + block - 1, 1).empty()) {
      for (const auto& output : outputs) output.writer->abandon_block();
      input_ended = true;
      break;
    }
    if (plan.on_block) plan.on_block(itime);
    for (const auto& output : outputs) output.writer->end_block();
  }

  // The input's end: a pipe is read to it, so that what feeds it is not cut
  // off and its blocks are counted; a file's is its size.
  if (stream != nullptr && !input_ended) stream->drain();
  const std::uint64_t end = stream != nullptr ? stream->end() : input.regular_size().value_or(0);
  const BlockCount count = end > data ? count_blocks(end - data, block) : BlockCount{};
  // A block cut short is news only when it would have been kept.
  if (count.leftover > 0 && plan.on_cut_short &&
      plan.blocks.keeps(static_cast<std::int64_t>(count.whole + 1))) {
    plan.on_cut_short(count.leftover, count.whole + 1);
  }
  for (const auto& output : outputs) output.writer->finish();
  return {.input_blocks = count.whole};
}

}  // namespace plysect
