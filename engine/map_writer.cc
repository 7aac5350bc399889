/*
 * Writes one layer map through a MapStream, holding bytes in a caller-given buffer and writing
 * them out in large pieces. m_block_start and m_block_end track where the current block began and
 * where the last whole block ended, counting held bytes. The stream learns of whole boundaries
 * through mark_whole, so an abandoned block or an interrupted run cuts the file back to whole
 * blocks only.
 */
#include "engine/map_writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "mapfile/map_header.h"

namespace plysect {

// Splits k_write_budget among the writers, kept between 4 KiB and 1 MiB each; no writers gives 0.
std::size_t write_share(std::size_t writers) {
  constexpr std::size_t k_most = std::size_t{1} << 20;
  constexpr std::size_t k_least = std::size_t{4} << 10;
  if (writers == 0) return 0;
  return std::clamp(k_write_budget / writers, k_least, k_most);
}

MapLayerWriter::MapLayerWriter(std::unique_ptr<MapStream> stream, std::span<std::byte> hold)
    : m_stream(std::move(stream)), m_hold(hold) {
  m_stream->track_whole_items();
  m_stream->warn_when_left_uncut();
}

void MapLayerWriter::begin(const LayerHeader& header) {
  const std::vector<std::byte> bytes =
      encode_map_header(header.titles, header.nsub, header.nsegl, header.names);
  m_busy = true;
  write_map_items(*m_stream, {bytes});
  m_busy = false;
  m_stream->mark_whole();
  m_block_start = m_block_end = m_stream->written();
  m_stream->track_whole_blocks(m_block_end, block_size(header.nsub, header.nsegl));
}

void MapLayerWriter::continue_after(const LayerHeader& header, std::uint64_t length) {
  m_stream->continue_after(length);
  m_block_start = m_block_end = length;
  m_stream->track_whole_blocks(header_size(header.nsub), block_size(header.nsub, header.nsegl));
}

void MapLayerWriter::begin_block(std::int32_t itime) {
  m_block_start = length();
  std::byte bytes[k_itime_size];
  encode_fixed32(bytes, itime);
  append_values(bytes);
}

void MapLayerWriter::append_values(std::span<const std::byte> values) {
  // When the hold has room the piece is copied; otherwise the held bytes and the piece go out in
  // one write.
  if (values.size() <= m_hold.size() - m_held) {
    std::memcpy(m_hold.data() + m_held, values.data(), values.size());
    m_held += values.size();
    return;
  }
  hand_out(values);
}

void MapLayerWriter::end_block() {
  m_block_end = length();
  // With bytes still held, the mark waits until hand_out writes them.
  if (m_held == 0) m_stream->mark_whole(m_block_end);
}

void MapLayerWriter::abandon_block() {
  const std::uint64_t written = m_stream->written();
  // The whole block is still held, so it is dropped by shortening the hold: written 1000, block
  // start 1200 keeps the 200 bytes of earlier blocks.
  if (m_block_start >= written) {
    m_held = static_cast<std::size_t>(m_block_start - written);
    return;
  }
  // Part of the block is out already: the file goes back to its last whole
  // block, and what is held after it goes.
  m_held = 0;
  m_stream->cut_back();
  m_block_start = m_block_end = m_stream->written();
}

void MapLayerWriter::finish() {
  if (m_held > 0) hand_out();
}

void MapLayerWriter::hand_out(std::span<const std::byte> more) {
  m_busy = true;
  write_map_items(*m_stream, {m_hold.first(m_held), more});
  m_busy = false;
  m_held = 0;
  // m_block_end is the last whole block's end, so a partly written block is not marked whole.
  m_stream->mark_whole(m_block_end);
}

void MapLayerWriter::leave_whole() noexcept {
  // A write of this writer that the ending interrupted has left its bytes
  // to the cut back; what it held is not handed out twice.
  if (m_busy || m_held == 0) return;
  const std::uint64_t written = m_stream->written();
  if (m_block_end <= written) return;
  // Only held bytes up to the last whole block go out: written 1000, block end 1300 writes 300 of
  // them.
  const auto whole = static_cast<std::size_t>(m_block_end - written);
  if (m_stream->write_at_ending(m_hold.first(whole))) m_stream->mark_whole(m_block_end);
  m_held = 0;
}

std::optional<std::uint64_t> MapLayerWriter::take_from_input(MapStream& input, std::uint64_t offset,
                                                             std::uint64_t length) {
  if (m_copy_refused || length < k_copy_least) return std::nullopt;
  // Held bytes go first, so the copied stretch lands after them.
  if (m_held > 0) hand_out();
  bool unsupported = false;
  m_busy = true;
  const std::uint64_t copied = m_stream->copy_from(input, offset, length, unsupported);
  m_busy = false;
  if (unsupported) {
    // Once the stream cannot copy, later stretches go through the engine without trying again.
    m_copy_refused = true;
    return std::nullopt;
  }
  return copied;
}

}  // namespace plysect
