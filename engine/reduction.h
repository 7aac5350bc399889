// Reductions over layers: for every value of a layer (a substance of a
// segment), a statistic over the values at the same place in the layers
// reduced, block by block. The reducer is fed in one of two ways, and hands
// each block's result to one writer per statistic, which writes it as a
// layer map of its own:
// - tile by tile (tile_input, the engine's walk of a regular file): the same
//   tile of every reduced layer at once, folded value by value while it is
//   in the cache, each tile's result going out as it is made;
// - as a cut's writers are (layer_input, a pipe or small blocks): one layer
//   writer per reduced layer, folded stretch by stretch into accumulators
//   for one layer of the block, the result going out at the block's end.
// Both give the same bytes. The engine knows of no reduction.
//
// A value that is NaN, or equal to the missing value when one is given, is
// skipped. A statistic where every layer is missing (for mean and sum: where
// the layers present all weigh zero) is the missing value, or NaN without
// one. Infinities are values. Sums are taken in double and rounded once to
// float; min and max are exact.
//
// Memory: fed tile by tile, a piece of each statistic's row out (64 KiB);
// fed by layer, also the accumulators of one layer of one block, taken at
// the first block: 4 bytes a value for min, 4 for max, 8 for mean and sum
// (which share them), 16 at most; and for mean and sum 8 more a value in
// each page of 4096 values where a layer that weighs misses a value (the
// weight of the values present, which elsewhere is that of every layer).
// The layers come one after the other, each whole before the next begins,
// as the engine feeds them. A block is never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/layer_tiles.h"
#include "engine/layer_writer.h"

namespace plysect {

enum class Statistic : std::uint8_t { mean, min, max, sum };

// Every statistic, in the order their names are listed.
inline constexpr Statistic k_statistics[] = {Statistic::mean, Statistic::min, Statistic::max,
                                             Statistic::sum};

// "mean", "min", "max", "sum".
std::string_view statistic_name(Statistic statistic);
// The statistic of `name`, or none.
std::optional<Statistic> statistic_named(std::string_view name);
// Whether `statistic` weighs its layers (mean and sum).
bool uses_weights(Statistic statistic);

struct Reduction {
  std::vector<Statistic> statistics;  // each once
  // The weight of each reduced layer, in the order of layer_input(); each
  // finite and 0 or more. Empty: every layer weighs 1.
  std::vector<double> weights;
  std::optional<float> missing_value;
};

class Reducer {
 public:
  struct Output {
    Statistic statistic = Statistic::mean;
    LayerWriter* writer = nullptr;  // begun (or continued) by the caller
    // The kept blocks its file holds already (a resumed run): the reducer
    // is fed from the first block that some output lacks (least_held()).
    std::uint64_t holds = 0;
  };

  // Reduces `layers` layers of `values` values each (substances of the
  // segments of a layer, in the order the engine hands them) into one block
  // for each of `outputs`.
  Reducer(const Reduction& reduction, std::size_t layers, std::uint64_t values,
          std::vector<Output> outputs);
  ~Reducer();
  Reducer(const Reducer&) = delete;
  Reducer& operator=(const Reducer&) = delete;

  // The writer that the engine feeds reduced layer `index` to.
  LayerWriter& layer_input(std::size_t index);
  // The writer that the engine feeds every reduced layer to tile by tile;
  // a tile's `output` is the index of its layer_input().
  TileWriter& tile_input();
  // The kept blocks that every output holds: the engine starts after them.
  std::uint64_t least_held() const;

 private:
  class LayerInput;
  class TileInput;

  void open_block(std::int32_t itime);
  void start_layer(std::size_t layer);
  void fold(std::size_t layer, std::uint64_t first, std::span<const std::byte> values);
  void close_block();
  void abandon_block();
  void finish();
  void write_row(const Output& output);
  void allocate_accumulators();

  void begin_tiled_block(std::int32_t itime);
  void fold_tiles(std::span<const LayerTile> tiles);
  void hand_out_pieces();
  void end_tiled_block();
  void abandon_tiled_block();

  std::vector<Output> m_outputs;
  std::vector<std::unique_ptr<LayerInput>> m_inputs;
  std::vector<double> m_weights;  // of each input
  std::optional<float> m_missing;
  std::uint64_t m_values;
  bool m_sums = false;  // mean or sum asked
  bool m_min = false;
  bool m_max = false;
  bool m_allocated = false;  // the accumulators below
  // The accumulators, one of each per value (those of statistics asked).
  std::unique_ptr<double[]> m_sum;  // weighted sum of the values present
  // The weight of the values present, in pages (see fold()): none where no
  // layer misses a value, the page's values weigh m_weight_fed then.
  std::vector<std::unique_ptr<double[]>> m_weight_pages;
  double m_weight_fed = 0;           // of the layers of the block begun so far, that weigh
  double m_layer_prefix = 0;         // of those before the layer being fed
  std::unique_ptr<float[]> m_least;  // NaN while no value is present
  std::unique_ptr<float[]> m_most;
  std::vector<std::byte> m_row;  // a piece of a row out
  std::unique_ptr<TileInput> m_tile_input;
  // Fed by tiles: a piece of each output's row (in the order of m_outputs),
  // the bytes of each piece made, whether the block goes to each output.
  std::vector<std::vector<std::byte>> m_pieces;
  std::size_t m_piece_used = 0;
  std::vector<bool> m_active;
  std::vector<const std::byte*> m_tile_values;  // each layer's, in the tiles' order
  std::vector<double> m_tile_weights;

  bool m_open = false;  // a block is being fed
  bool m_finished = false;
  std::int32_t m_itime = 0;
  std::uint64_t m_blocks = 0;  // blocks handed out since least_held()
};

}  // namespace plysect
