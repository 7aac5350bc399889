// The run's settings and the sizes a run accepts: plain values, set by the
// driver and the dialogue, read by the header step and the cuts.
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

// The run's settings, all 0 until answered; an answer that gives no value
// leaves its setting as it was.
struct RunSettings {
  std::int32_t nlay = 0;           // layers of the model
  std::int32_t nmap = 0;           // layer maps to write
  std::vector<std::int32_t> ilay;  // layer of map 1 to map nmap
};

}  // namespace plysect
