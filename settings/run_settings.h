// The sizes a run accepts: plain values, set by the driver and read by the
// dialogue and the header pass.
#pragma once

#include <cstdint>
#include <string_view>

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

}  // namespace plysect
