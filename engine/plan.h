// What a cut does, as data: which layers go into which writers, which
// substances of each segment in which order, which time blocks, and whom to
// tell of each block and of an input that ends part-way through a block.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/layer_tiles.h"
#include "engine/layer_writer.h"
#include "engine/selection.h"

namespace plysect {

struct CutPlan {
  // The input's geometry, from its accepted header; noseg = nlay * nsegl.
  std::int32_t notot = 0;
  std::int32_t noseg = 0;
  std::int32_t nsegl = 0;

  // The substances of each segment that go out, in this order (0-based, each
  // below notot); all of them in file order for a plain cut.
  SubstanceSelection substances;
  BlockSelection blocks;

  struct Output {
    std::int32_t layer = 0;  // 1-based, each layer once
    LayerWriter* writer = nullptr;
    // The kept blocks that the writer's file holds already (a resumed cut):
    // the first `holds` kept blocks do not go to it. A block that every
    // writer holds is not read at all.
    std::uint64_t holds = 0;
  };
  std::vector<Output> outputs;  // in map order

  // Where set, and the input is a regular file whose blocks are larger than
  // those read through (tiles_across_layers()), the outputs' layers go to it
  // tile by tile instead of to their writers, which are only finished; the
  // outputs' holds are then all the same. Otherwise the writers are fed.
  TileWriter* tiles = nullptr;

  // Called for every block that goes out (to one writer at least), with its
  // time, once the input has delivered the whole block and before the
  // writers close it.
  std::function<void(std::int32_t itime)> on_block;
  // Called when the input ends `into_block` bytes (1 or more) into block
  // number `block` (1-based), which is left out.
  std::function<void(std::uint64_t into_block, std::uint64_t block)> on_cut_short;
};

}  // namespace plysect
