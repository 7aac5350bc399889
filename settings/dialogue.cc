#include "settings/dialogue.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "console/answer_input.h"
#include "console/console_output.h"
#include "runtime/termination.h"

namespace plysect {

namespace {

constexpr std::string_view k_layers_prompt = " Give total number of WQ layers : ";
constexpr std::string_view k_maps_prompt = " Give  number of desired 2D map files : ";
// Shown in a field one column short of it, so the full stop is cut off.
constexpr std::string_view k_layer_prompt = " Give lay number for 2D map no.";
constexpr std::string_view k_too_large = " Nr layers too large !";
constexpr std::string_view k_too_small = " Nr layers too small !";
constexpr std::string_view k_same_layer = " Same lay number for two 2D maps !";

}  // namespace

void ask_run_settings(RunSettings& settings, const GivenAnswers& given, const Limits& limits) {
  if (given.nlay) {
    settings.nlay = *given.nlay;
  } else {
    write_free_line();
    write_prompt({{FieldKind::text, 34}}, {k_layers_prompt});
    read_answer(settings.nlay);
  }
  if (given.layers) {
    settings.nmap = static_cast<std::int32_t>(std::min<std::int64_t>(
        given.layers->count(settings.nlay), std::numeric_limits<std::int32_t>::max()));
  } else {
    write_free_line();
    write_prompt({{FieldKind::text, 40}}, {k_maps_prompt});
    read_answer(settings.nmap);
  }

  // Both counts are in before either is judged. A count below 1 would divide
  // the segments by zero or less further on; more maps than the limit do not
  // fit.
  if (settings.nlay > limits.max_layers) end_run_with_message(k_too_large);
  if (settings.nlay < 1) end_run_with_message(k_too_small);
  if (settings.nmap > limits.max_maps) end_run_with_message(limits.too_many_maps);
  if (!given.layers) write_free_line();

  settings.ilay.assign(static_cast<std::size_t>(std::max(settings.nmap, 0)), 0);
  std::unordered_set<std::int32_t> asked;
  for (std::int32_t i = 1; i <= settings.nmap; ++i) {
    std::int32_t& layer = settings.ilay[static_cast<std::size_t>(i - 1)];
    if (given.layers) {
      layer = given.layers->at(i - 1);
    } else {
      // A map number past 99 (only a call with options gets there) widens its
      // field rather than show asterisks.
      write_prompt(
          {{FieldKind::text, 30}, {FieldKind::integer, widened_width(2, i)}, {FieldKind::text, 3}},
          {k_layer_prompt, i, std::string_view(": ")});
      read_answer(layer);
    }
    if (layer > limits.max_layers || layer > settings.nlay) end_run_with_message(k_too_large);
    if (layer < 1) end_run_with_message(k_too_small);
    // Two maps of one layer would share a file name: refused before any file
    // is touched, so an earlier run's layer map is not cut by a run that
    // cannot succeed.
    if (!asked.insert(layer).second) end_run_with_message(k_same_layer);
  }
}

}  // namespace plysect
