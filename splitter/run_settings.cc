/*
 * Counts and indexes the layers of a LayerList by walking its runs in order; an "all" list stands
 * for layers 1 through nlay, and a negative nlay counts as none.
 */
#include "splitter/run_settings.h"

namespace plysect {

std::int64_t LayerList::count(std::int32_t nlay) const {
  if (all) return nlay < 0 ? 0 : nlay;
  std::int64_t total = 0;
  for (const Run& run : runs) total += std::int64_t{run.last} - run.first + 1;
  return total;
}

std::int32_t LayerList::at(std::int64_t i) const {
  if (all) return static_cast<std::int32_t>(i + 1);
  for (const Run& run : runs) {
    const std::int64_t length = std::int64_t{run.last} - run.first + 1;
    // Example: runs {1-1, 4-6}, at(2): the first run's length of 1 leaves i at 1, so the second
    // run gives 4 + 1 = 5.
    if (i < length) return static_cast<std::int32_t>(run.first + i);
    i -= length;
  }
  return 0;  // beyond the list: callers stay within count()
}

}  // namespace plysect
