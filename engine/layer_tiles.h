// What the engine feeds instead of layer writers where a job needs the values
// at the same place in several layers at once (a statistic over layers): a
// block's layers tile by tile. A tile is a run of whole segments of a layer
// (the chosen substances of each, in the order chosen); the engine reads the
// same tile of every layer of the plan, then hands them over together, so
// that the job touches each value once while it is in the cache and keeps no
// state for a whole layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace plysect {

// One layer's values in a tile.
struct LayerTile {
  std::size_t output = 0;  // the index of the layer's entry in CutPlan::outputs
  std::span<const std::byte> values;
};

class TileWriter {
 public:
  TileWriter() = default;
  virtual ~TileWriter() = default;
  TileWriter(const TileWriter&) = delete;
  TileWriter& operator=(const TileWriter&) = delete;

  // A block: its time, then its tiles from the first value of a layer to the
  // last, then its end. A block that the input cut short is abandoned
  // instead: nothing of it may stay in the files written.
  virtual void begin_block(std::int32_t itime) = 0;
  // The tile whose first value is value `first` of a layer; every layer's
  // tile holds the same whole values, the layers in file order.
  virtual void append_tiles(std::uint64_t first, std::span<const LayerTile> tiles) = 0;
  virtual void end_block() = 0;
  virtual void abandon_block() = 0;
};

}  // namespace plysect
