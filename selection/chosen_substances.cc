/*
 * Resolves a run's substance list against a map header and gathers the names of what it keeps.
 * chosen_substances copies the header's names into strings for resolve_substances and ends the run
 * when the list cannot be met; chosen_names takes the resulting selection back to the header.
 */
#include "selection/chosen_substances.h"

#include <string>
#include <string_view>
#include <utility>

#include "mapfile/map_layout.h"
#include "runtime/termination.h"

namespace plysect {

SubstanceSelection chosen_substances(const MapHeader& header, const SubstanceList* asked) {
  if (asked == nullptr) return all_substances(header.notot);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(header.notot));
  for (std::int32_t k = 0; k < header.notot; ++k) {
    names.emplace_back(header.name(static_cast<std::size_t>(k)));
  }
  Result<SubstanceSelection> resolved = resolve_substances(*asked, names);
  // The reason comes without a line end, so one is added before the refusal takes it.
  if (!resolved.ok()) end_run_refused(resolved.error() + "\n");
  return std::move(resolved).value();
}

std::vector<char> chosen_names(const MapHeader& header, const SubstanceSelection& chosen) {
  std::vector<char> names;
  names.reserve(chosen.size() * k_name_size);
  for (const std::int32_t k : chosen) {
    const std::string_view name = header.name(static_cast<std::size_t>(k));
    // Names are copied as the header holds them, untrimmed and back to back with no separator.
    names.insert(names.end(), name.begin(), name.end());
  }
  return names;
}

}  // namespace plysect
