// What a cut keeps of each time block and of the file's time blocks: the
// substances (in the order asked) and the blocks (always in file order). A
// selection is data: the command line builds it, the header checks it, the
// engine follows it; nothing here parses text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace plysect {

// The time blocks to keep, numbered from 1 in file order: every block, or
// runs of blocks from `first` to `last` (to the end of the input when there
// is no `last`), every `step`-th. The runs are sorted by `first` and never
// keep one block twice (the command line refuses lists that would).
struct BlockSelection {
  struct Run {
    std::int64_t first = 1;
    std::optional<std::int64_t> last;  // none: to the end of the input
    std::int64_t step = 1;             // at least 1
  };
  bool all = true;
  std::vector<Run> runs;  // all == false only

  // The first kept block at or after `block` (1-based; below 1 counts as 1),
  // or none. Exact for every block number up to INT64_MAX: a kept block that
  // would lie beyond it is none.
  std::optional<std::int64_t> next_kept(std::int64_t block) const {
    if (block < 1) block = 1;
    if (all) return block;
    std::optional<std::int64_t> best;
    for (const Run& run : runs) {
      if (run.last && block > *run.last) continue;
      std::int64_t candidate = run.first;
      if (block > run.first) {
        const std::uint64_t step = run.step > 0 ? static_cast<std::uint64_t>(run.step) : 1;
        // The distance in unsigned arithmetic: exact, as block > run.first.
        const std::uint64_t past =
            (static_cast<std::uint64_t>(block) - static_cast<std::uint64_t>(run.first)) % step;
        const std::uint64_t gap = past == 0 ? 0 : step - past;
        if (gap > static_cast<std::uint64_t>(INT64_MAX - block)) continue;
        candidate = block + static_cast<std::int64_t>(gap);
      }
      if (run.last && candidate > *run.last) continue;
      if (!best || candidate < *best) best = candidate;
    }
    return best;
  }
  bool keeps(std::int64_t block) const { return next_kept(block) == block; }
};

// The substances to keep, as 0-based indices into the file's substances, in
// the order they go into each segment of a layer map. Filled for every cut:
// all substances in file order unless a list chose others.
using SubstanceSelection = std::vector<std::int32_t>;

// All substances of `notot`, in file order.
inline SubstanceSelection all_substances(std::int32_t notot) {
  SubstanceSelection all(static_cast<std::size_t>(std::max(notot, 0)));
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = static_cast<std::int32_t>(k);
  return all;
}

}  // namespace plysect
