// The layer map in the map file format: a LayerWriter over a map stream.
//
// The header goes out in one write. Blocks are held back in a share of the
// run's write budget and handed out in large pieces, so that a run over many
// small blocks is not bound by system calls; a piece larger than the share
// goes out at once, with what was held before it, in one write operation.
// The stream knows the length of the last whole block that is out, so that
// any ending cuts the file back to whole blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/layer_writer.h"
#include "mapfile/map_stream.h"

namespace plysect {

// The write budget that all layer maps of a run share, and the share of each
// of `writers`: never more than 1 MiB, never less than 4 KiB.
inline constexpr std::size_t k_write_budget = std::size_t{16} << 20;
std::size_t write_share(std::size_t writers);

class MapLayerWriter final : public LayerWriter {
 public:
  // Writes to `stream` (a layer map opened for it), holding back at most
  // `hold.size()` bytes in `hold`, memory that the caller owns.
  MapLayerWriter(std::unique_ptr<MapStream> stream, std::span<std::byte> hold);

  void begin(const LayerHeader& header) override;
  // Instead of begin(), for a resumed run: the file holds `header`'s bytes
  // and whole blocks up to `length` (checked by the caller), which stay; the
  // blocks that follow go on after them.
  void continue_after(const LayerHeader& header, std::uint64_t length);
  void begin_block(std::int32_t itime) override;
  void append_values(std::span<const std::byte> values) override;
  void end_block() override;
  void abandon_block() override;
  void finish() override;
  void leave_whole() noexcept override;
  // Copies the stretch in the kernel, where the system can copy into this
  // file and the stretch is at least k_copy_least bytes.
  std::optional<std::uint64_t> take_from_input(MapStream& input, std::uint64_t offset,
                                               std::uint64_t length) override;

  MapStream& stream() { return *m_stream; }

 private:
  // Shorter stretches cost more in calls than they save in copies.
  static constexpr std::uint64_t k_copy_least = std::uint64_t{64} << 10;

  // Everything held, then `more`, out in one write operation.
  void hand_out(std::span<const std::byte> more = {});
  std::uint64_t length() const { return m_stream->written() + m_held; }

  std::unique_ptr<MapStream> m_stream;
  std::span<std::byte> m_hold;
  std::size_t m_held = 0;
  std::uint64_t m_block_start = 0;  // the file's length where the current block began
  std::uint64_t m_block_end = 0;    // ... after the last whole block (or the header)
  bool m_busy = false;              // a write of this writer is under way
  bool m_copy_refused = false;      // the system cannot copy into this file
};

}  // namespace plysect
