// The set-up dialogue: how many layers the model has, how many layer maps are
// wanted and which layer each map shows. It runs before any file is opened,
// so a refused run leaves no file behind. Questions that the command line
// answered already are not asked; their answers get the same checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "selection/selection_list.h"
#include "settings/run_settings.h"

namespace plysect {

// Answers that the command line gave.
struct GivenAnswers {
  std::optional<std::int32_t> nlay;
  const ListedLayers* layers = nullptr;  // answers the map count and every map
};

// Asks for what `given` does not answer and refuses, with a termination
// message, a layer count above the limit (" Nr layers too large !") or below
// 1 (" Nr layers too small !"), a map count above the limit
// (`limits.too_many_maps`), a layer above the limit or the layer count or
// below 1, and a layer asked for a second time
// (" Same lay number for two 2D maps !"). Returns only with settings that
// hold: 1 <= nlay, nmap <= max_maps (0 or below: no maps), 1 <= ilay(i) <=
// nlay, no layer twice.
void ask_run_settings(RunSettings& settings, const GivenAnswers& given = {},
                      const Limits& limits = k_classic_limits);

}  // namespace plysect
