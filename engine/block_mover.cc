#include "engine/block_mover.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mapfile/map_layout.h"
#include "mapfile/map_stream.h"
#include "runtime/termination.h"

namespace plysect {

namespace {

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
  // The buffer was used for other reads: what it held is gone.
  void forget() { m_start = m_end = 0; }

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

// The chosen substances of `segments` whole segments of `notot` values at
// `in`, in the order chosen, into `out`.
void gather_segments(const std::byte* in, std::uint64_t segments, std::int32_t notot,
                     const SubstanceSelection& chosen, std::byte* out) {
  const std::uint64_t segment = k_value_size * static_cast<std::uint64_t>(notot);
  for (std::uint64_t s = 0; s < segments; ++s, in += segment) {
    for (const std::int32_t k : chosen) {
      std::memcpy(out, in + k_value_size * static_cast<std::size_t>(k), k_value_size);
      out += k_value_size;
    }
  }
}

bool is_identity(const SubstanceSelection& chosen, std::int32_t notot) {
  if (chosen.size() != static_cast<std::size_t>(std::max(notot, 0))) return false;
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    if (chosen[k] != static_cast<std::int32_t>(k)) return false;
  }
  return true;
}

// One run of the mover, walking the kept blocks of the input in file order:
// the block it stands at, the input's whole blocks as far as they are known,
// where a read-through window ends, and whether the input ended before the
// plan did. Each step that finds the input ended says so by returning false
// (or nothing), and the run goes on to finish().
class BlockWalk {
 public:
  BlockWalk(MapStream& input, const CutPlan& plan, std::span<std::byte> buffer,
            BlockMover::Stretches copy, std::uint64_t& bytes_read)
      : m_input(input),
        m_plan(plan),
        m_block(block_size(plan.notot, plan.noseg)),
        m_data(header_size(plan.notot)),
        m_layer_bytes(layer_values_size(plan.notot, plan.nsegl)),
        m_read_through(m_block <= k_read_through_block),
        m_max_gap(static_cast<std::int64_t>((k_read_through_block + m_block - 1) / m_block)),
        m_window_blocks(static_cast<std::int64_t>(k_read_buffer / m_block)),
        m_outputs(plan.outputs),
        m_buffer(buffer),
        m_bytes_read(bytes_read) {
    // The kept blocks that every writer holds already are stepped over.
    if (!m_outputs.empty()) {
      m_held_by_all =
          std::min_element(m_outputs.begin(), m_outputs.end(), [](const auto& a, const auto& b) {
            return a.holds < b.holds;
          })->holds;
    }
    const bool identity = is_identity(plan.substances, plan.notot);
    if (!identity) m_gather.emplace(plan.notot, plan.substances);
    // The layers in file order: a stream is read forward only, and a file is
    // read in the order it lies.
    std::stable_sort(m_outputs.begin(), m_outputs.end(),
                     [](const auto& a, const auto& b) { return a.layer < b.layer; });

    if (const std::optional<std::uint64_t> size = input.regular_size()) {
      m_source = &m_file.emplace(input, buffer, bytes_read);
      m_start_size = *size;
      m_known_whole = whole_blocks(*size);
      m_writers_take = copy == BlockMover::Stretches::taken_by_writers;
      // Layers that take less than half of each large block: the system reads
      // ahead nothing beyond the stretches asked for.
      if (!m_read_through && 2 * m_outputs.size() * m_layer_bytes < m_block) {
        input.expect_scattered_reads();
      }
      m_tile_segments = tile_segments(plan);
    } else {
      m_source = &m_stream.emplace(input, buffer, bytes_read);
    }
    if (m_tile_segments > 0) set_up_tiles();
  }

  // Steps to the next kept block; false at the end of the plan, or where a
  // file ends before that block (a pipe's end shows in the steps that read).
  bool find_next_kept_block() {
    std::optional<std::int64_t> kept = m_plan.blocks.next_kept(m_number + 1);
    // Those that every writer holds are neither read nor told of.
    for (; kept && m_kept < m_held_by_all; ++m_kept) kept = m_plan.blocks.next_kept(*kept + 1);
    if (!kept) return false;
    m_number = *kept;
    ++m_kept;
    const auto index = static_cast<std::uint64_t>(m_number - 1);
    if (m_file && index >= m_known_whole) {
      // A file that grows while it is cut is cut as far as it has come.
      m_known_whole = whole_blocks(m_input.regular_size().value_or(0));
      if (index >= m_known_whole) return input_ended();
    }
    m_base = m_data + index * m_block;
    if (m_file && m_read_through && m_base + m_block > m_window_end) set_window();
    return true;
  }

  // The current block, 1-based (0: before the first).
  std::int64_t block_number() const { return m_number; }

  // The time of the block; none where the input ends first.
  std::optional<std::int32_t> read_time() {
    std::byte bytes[k_itime_size];
    std::size_t got = 0;
    while (got < k_itime_size) {
      const auto piece = m_source->fetch(m_base + got, k_itime_size - got);
      if (piece.empty()) {
        input_ended();
        return std::nullopt;
      }
      std::memcpy(bytes + got, piece.data(), piece.size());
      got += piece.size();
    }
    return decode_fixed32(bytes);
  }

  // Opens the block in each writer in turn and moves it its layer's values.
  // Where the input ends first, every writer that began the block abandons
  // it.
  bool move_stretches(std::int32_t itime) {
    if (m_tile_segments > 0) return move_tiles(itime);
    for (std::size_t begun = 0; begun < m_outputs.size(); ++begun) {
      const CutPlan::Output& output = m_outputs[begun];
      if (!lacks_block(output)) continue;
      output.writer->begin_block(itime);
      if (!move_stretch(m_base + layer_offset(m_plan.notot, m_plan.nsegl, output.layer),
                        *output.writer)) {
        abandon_block(begun + 1);
        return input_ended();
      }
    }
    return true;
  }

  // The block is out: the plan hears of it and the writers close it. From a
  // pipe a block whose last layers are not asked ends only where the input
  // does: one that the input cuts short is abandoned instead.
  bool account_block(std::int32_t itime) {
    if (m_stream && m_source->fetch(m_base + m_block - 1, 1).empty()) {
      abandon_block(m_outputs.size());
      return input_ended();
    }
    if (m_plan.on_block) m_plan.on_block(itime);
    if (m_tile_segments > 0) {
      m_plan.tiles->end_block();
      return true;
    }
    for (const auto& output : m_outputs) {
      if (lacks_block(output)) output.writer->end_block();
    }
    return true;
  }

  // The input's end: a pipe is read to it, so that what feeds it is not cut
  // off and its blocks are counted; a file's is its size. The plan hears of
  // a kept block cut short, and every writer finishes. Returns the input's
  // whole blocks.
  std::uint64_t finish() {
    if (m_stream && !m_input_ended) m_stream->drain();
    const std::uint64_t end = m_stream ? m_stream->end() : m_input.regular_size().value_or(0);
    // A file that ends before the size it had at the start was cut short
    // while it was cut (rewritten, truncated): the run is incomplete, and
    // fails as a read past the end does; the note says how.
    if (m_file && m_input_ended && end < m_start_size) {
      raise_fatal(k_end_of_file_during_read, m_input.unit_number(), m_input.name());
    }
    const BlockCount count = count_blocks(end, m_data, m_block);
    // A block cut short is news only when it would have been kept.
    if (count.leftover > 0 && m_plan.on_cut_short &&
        m_plan.blocks.keeps(static_cast<std::int64_t>(count.whole + 1))) {
      m_plan.on_cut_short(count.leftover, count.whole + 1);
    }
    for (const auto& output : m_outputs) output.writer->finish();
    return count.whole;
  }

 private:
  std::uint64_t whole_blocks(std::uint64_t size) const {
    return count_blocks(size, m_data, m_block).whole;
  }

  bool input_ended() {
    m_input_ended = true;
    return false;
  }

  void abandon_block(std::size_t begun) {
    for (std::size_t i = 0; i < begun; ++i) {
      if (lacks_block(m_outputs[i])) m_outputs[i].writer->abandon_block();
    }
  }

  // The tiles' places: where each layer's tile is read to in the buffer
  // (and gathered to), in file order of the layers.
  void set_up_tiles() {
    std::vector<std::size_t> order(m_plan.outputs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
      return m_plan.outputs[a].layer < m_plan.outputs[b].layer;
    });
    for (const std::size_t output : order) m_tiles.push_back({.output = output, .values = {}});
    m_tile_in = m_tile_segments * k_value_size * static_cast<std::uint64_t>(m_plan.notot);
    m_tile_out = m_tile_segments * k_value_size * m_plan.substances.size();
    if (m_gather) m_gathered.resize(static_cast<std::size_t>(m_tile_out) * m_tiles.size());
  }

  // Moves the block's values of every layer to the plan's tile writer, a
  // tile of each layer at a time; false where the input ends first.
  bool move_tiles(std::int32_t itime) {
    TileWriter& writer = *m_plan.tiles;
    writer.begin_block(itime);
    const auto nsegl = static_cast<std::uint64_t>(m_plan.nsegl);
    const std::uint64_t segment_in = k_value_size * static_cast<std::uint64_t>(m_plan.notot);
    const std::uint64_t segment_out = k_value_size * m_plan.substances.size();
    for (std::uint64_t s = 0; s < nsegl; s += m_tile_segments) {
      const std::uint64_t segments = std::min(m_tile_segments, nsegl - s);
      const auto in_bytes = static_cast<std::size_t>(segments * segment_in);
      for (std::size_t i = 0; i < m_tiles.size(); ++i) {
        const std::span<std::byte> into =
            m_buffer.subspan(static_cast<std::size_t>(i * m_tile_in), in_bytes);
        const std::uint64_t offset =
            m_base +
            layer_offset(m_plan.notot, m_plan.nsegl, m_plan.outputs[m_tiles[i].output].layer) +
            s * segment_in;
        const std::size_t got = m_input.read_at(into, offset);
        m_bytes_read += got;
        if (got < in_bytes) {
          m_file->forget();
          writer.abandon_block();
          return input_ended();
        }
        if (m_gather) {
          std::byte* out = m_gathered.data() + i * m_tile_out;
          gather_segments(into.data(), segments, m_plan.notot, m_plan.substances, out);
          m_tiles[i].values =
              std::span<const std::byte>(out, static_cast<std::size_t>(segments * segment_out));
        } else {
          m_tiles[i].values = into;
        }
      }
      writer.append_tiles(s * m_plan.substances.size(), m_tiles);
    }
    m_file->forget();
    return true;
  }

  // Whether the current block goes to `output`: its file does not hold it.
  bool lacks_block(const CutPlan::Output& output) const { return m_kept > output.holds; }

  // Read through, a window of the file covers kept blocks from the current
  // one on as far as the buffer holds them, and ends before a gap of blocks
  // not kept that is not worth reading.
  void set_window() {
    std::int64_t last = m_number;
    for (;;) {
      const std::optional<std::int64_t> next = m_plan.blocks.next_kept(last + 1);
      if (!next || *next - last - 1 >= m_max_gap || *next - m_number >= m_window_blocks) break;
      last = *next;
    }
    m_window_end = m_data + static_cast<std::uint64_t>(last) * m_block;
    m_file->read_through_to(m_window_end);
  }

  // Moves one layer's values into `writer`, which takes them straight from
  // the input where it chooses to; false where the input ends first.
  bool move_stretch(std::uint64_t offset, LayerWriter& writer) {
    if (m_writers_take) {
      const auto taken = m_gather ? writer.take_selected_from_input(m_input, offset, m_layer_bytes,
                                                                    m_plan.notot, m_plan.substances)
                                  : writer.take_from_input(m_input, offset, m_layer_bytes);
      if (taken) {
        m_bytes_read += *taken;
        return *taken == m_layer_bytes;
      }
    }
    for (std::uint64_t done = 0; done < m_layer_bytes;) {
      const std::span<const std::byte> piece = m_source->fetch(offset + done, m_layer_bytes - done);
      if (piece.empty()) {
        if (m_gather) m_gather->reset();
        return false;
      }
      if (m_gather) {
        m_gather->take(piece, writer);
      } else {
        writer.append_values(piece);
      }
      done += piece.size();
    }
    if (m_gather) m_gather->end_stretch(writer);
    return true;
  }

  MapStream& m_input;
  const CutPlan& m_plan;
  const std::uint64_t m_block;        // bytes of a time block
  const std::uint64_t m_data;         // where the first block starts
  const std::uint64_t m_layer_bytes;  // bytes of one layer's values in a block
  const bool m_read_through;
  const std::int64_t m_max_gap;        // blocks not kept that end a window
  const std::int64_t m_window_blocks;  // blocks that a window spans at most
  std::vector<CutPlan::Output> m_outputs;
  std::optional<SubstanceGather> m_gather;  // none: every substance, in file order
  std::span<std::byte> m_buffer;
  std::uint64_t& m_bytes_read;

  // Walked tile by tile (tile_segments() > 0): a tile's segments, the bytes
  // of a layer's tile as read and as gathered, the tiles handed out (layers
  // in file order) and where gathered tiles lie.
  std::uint64_t m_tile_segments = 0;
  std::uint64_t m_tile_in = 0;
  std::uint64_t m_tile_out = 0;
  std::vector<LayerTile> m_tiles;
  std::vector<std::byte> m_gathered;

  std::optional<PositionalSource> m_file;
  std::optional<StreamSource> m_stream;
  Source* m_source = nullptr;
  // Whether writers may take their stretches straight from the input (a
  // file's): as they lie, or gathered where the writer reads them.
  bool m_writers_take = false;

  std::uint64_t m_held_by_all = 0;  // kept blocks that every writer holds
  std::uint64_t m_kept = 0;         // kept blocks met, the current one included
  std::int64_t m_number = 0;        // the current block, 1-based (0: before the first)
  std::uint64_t m_base = 0;         // where it starts
  std::uint64_t m_known_whole = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t m_start_size = 0;  // a file's size when the walk began
  std::uint64_t m_window_end = 0;
  bool m_input_ended = false;
};

}  // namespace

std::uint64_t tile_segments(const CutPlan& plan) {
  // About this many bytes of each layer a tile, and of all layers together
  // when they are few: the tiles stay in the cache while they are folded,
  // and a read takes few calls.
  constexpr std::uint64_t k_layer_tile = std::uint64_t{64} << 10;
  constexpr std::uint64_t k_all_tiles = std::uint64_t{1} << 20;
  if (plan.tiles == nullptr || plan.outputs.empty() || plan.substances.empty() || plan.notot <= 0 ||
      plan.nsegl <= 0) {
    return 0;
  }
  if (block_size(plan.notot, plan.noseg) <= k_read_through_block) return 0;
  const std::uint64_t segment_in = k_value_size * static_cast<std::uint64_t>(plan.notot);
  const std::uint64_t widest =
      std::max<std::uint64_t>(segment_in, k_value_size * plan.substances.size());
  const std::uint64_t fit = k_read_buffer / (widest * plan.outputs.size());
  const std::uint64_t tile = std::max(k_layer_tile, k_all_tiles / plan.outputs.size());
  const std::uint64_t want = std::max<std::uint64_t>(1, tile / segment_in);
  return std::min({fit, want, static_cast<std::uint64_t>(plan.nsegl)});
}

BlockMover::BlockMover(Stretches copy)
    : m_buffer(std::make_unique_for_overwrite<std::byte[]>(k_read_buffer)), m_copy(copy) {}

BlockMover::~BlockMover() = default;

namespace {

// The note of an end-of-file on a file that is shorter now than at the start
// of the cut: its sizes then and now, and the block that the cut was at.
std::string shrink_note(MapStream& input, std::uint64_t start_size, std::int64_t block,
                        DiagnosticCode code) {
  if (code != k_end_of_file_during_read) return {};
  const std::optional<std::uint64_t> now = input.regular_size();
  if (!now || *now >= start_size) return {};
  std::string text = "plysect: ";
  text.append(input.name()).append(" shrank while it was cut: ");
  text.append(std::to_string(start_size)).append(" bytes at the start, ");
  text.append(std::to_string(*now)).append(" now; the cut was at time block ");
  return text.append(std::to_string(block)).append("\n");
}

}  // namespace

BlockMover::Outcome BlockMover::run(MapStream& input, const CutPlan& plan) {
  BlockWalk walk(input, plan, std::span<std::byte>(m_buffer.get(), k_read_buffer), m_copy,
                 m_bytes_read);
  // A read past the end of a file that shrank during the cut, here or in a
  // process that writes for the run, is said as such.
  if (const std::optional<std::uint64_t> size = input.regular_size()) {
    set_diagnostic_note(input.unit_number(), [&input, &walk, start = *size](auto code) {
      return shrink_note(input, start, walk.block_number(), code);
    });
  }
  while (walk.find_next_kept_block()) {
    const std::optional<std::int32_t> itime = walk.read_time();
    if (!itime || !walk.move_stretches(*itime) || !walk.account_block(*itime)) break;
  }
  const Outcome outcome{.input_blocks = walk.finish()};
  set_diagnostic_note(input.unit_number(), nullptr);
  return outcome;
}

}  // namespace plysect
