// The engine of a cut with options: moves the time blocks of the input into
// the plan's writers, reading only the bytes they need.
//
// From a regular file each wanted stretch of a block (its time, the values of
// each asked layer) is read where it lies; the stretches of layers not asked,
// and blocks not kept, are never read. Small blocks (at most
// k_read_through_block) are read through in large windows instead, which
// costs less than a call per stretch; a window ends before a gap of blocks
// not kept of k_read_through_block or more, so such gaps are not read either.
// From a pipe or FIFO the input is read through once, to its end, in large
// pieces, and what is not wanted is dropped. Either way the memory is one
// read buffer, whatever the block size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/plan.h"

namespace plysect {

class MapStream;

// The read buffer's size.
inline constexpr std::size_t k_read_buffer = std::size_t{4} << 20;
// Blocks up to this size are read through in windows of k_read_buffer.
inline constexpr std::uint64_t k_read_through_block = std::uint64_t{64} << 10;

// The segments of a layer in one tile where the plan's layers go to its
// TileWriter from a regular file (CutPlan::tiles): about 64 KiB of each layer
// a tile (1 MiB of all together where they are few), the tiles of every
// layer together within the read buffer. 0 where
// the writers are fed instead: blocks that are read through, or one segment
// of every layer more than the buffer holds.
std::uint64_t tile_segments(const CutPlan& plan);

class BlockMover {
 public:
  // How a stretch of values that goes out unchanged travels from a regular
  // file: read into the buffer and appended, or taken by the writer straight
  // from the input file where it offers that (LayerWriter::take_from_input).
  enum class Stretches { through_buffer, taken_by_writers };

  // Takes the read buffer now: a run without memory for it ends with error
  // 41 before any layer map is made.
  explicit BlockMover(Stretches copy = Stretches::through_buffer);
  ~BlockMover();

  struct Outcome {
    // The whole time blocks of the input: from a regular file's size when
    // the cut ended, from a pipe the blocks that came through.
    std::uint64_t input_blocks = 0;
  };

  // Moves the plan's blocks of `input`, whose header has been read (a pipe
  // stands right after it), and finishes every writer once the last kept
  // block is out (a pipe is read to its end first). A kept block that the
  // input cuts short goes to no writer; the plan hears of it.
  Outcome run(MapStream& input, const CutPlan& plan);

  // The bytes of the input that this mover has read so far, those that the
  // writers took straight from it included.
  std::uint64_t bytes_read() const { return m_bytes_read; }

 private:
  std::unique_ptr<std::byte[]> m_buffer;
  Stretches m_copy;
  std::uint64_t m_bytes_read = 0;
};

}  // namespace plysect
