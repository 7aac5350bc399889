// What a run is asked to do beyond its map file: the sizes it accepts and the
// layers that --lay lists. Plain values, filled by the command line or the
// dialogue and read by the header pass.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace plysect {

// The sizes a run accepts. The classic call keeps the fixed tables' limits;
// a call with options has none but the open-file limit on the map count.
struct Limits {
  std::int32_t max_layers;
  std::int32_t max_maps;
  std::int32_t max_notot;
  std::int32_t max_noseg;
  std::string_view too_many_maps;  // the refusal of a map count above max_maps
};

inline constexpr Limits k_classic_limits{
    .max_layers = 20,
    .max_maps = 20,
    .max_notot = 120,
    .max_noseg = 235000,
    .too_many_maps = " Nr maps too large !",
};

// The layers of --lay: runs of consecutive layers in the order given ("3",
// "1,5,10", "2-6", "1,4-6,9"), or every layer of the model ("all").
struct LayerList {
  struct Run {
    std::int32_t first = 0;
    std::int32_t last = 0;  // first <= last
  };
  bool all = false;
  std::vector<Run> runs;

  // The number of layers listed, for a model of `nlay` layers; 64 bits, as a
  // list of a few wide ranges counts past 2^32.
  std::int64_t count(std::int32_t nlay) const;
  // Layer `i` (0-based, below count()) of the list.
  std::int32_t at(std::int64_t i) const;
};

}  // namespace plysect
