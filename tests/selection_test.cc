/*
 * Checks BlockSelection::next_kept and keeps in two ways: a table of edge cases, and seeded random
 * runs compared against a plain scan of blocks 1 to 400. The edge cases cover block 0, negative
 * blocks and steps near INT64_MAX. Every case also checks that keeps(block) holds exactly when
 * next_kept returns the block itself.
 */
#include "engine/selection.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace plysect {
namespace {

constexpr std::int64_t k_max = INT64_MAX;

// Builds a selection from explicit runs. Clearing all is what makes the runs count, since a
// default selection keeps every block from 1 on.
BlockSelection runs(std::vector<BlockSelection::Run> list) {
  BlockSelection selection;
  selection.all = false;
  selection.runs = std::move(list);
  return selection;
}

TEST(BlockSelection, NextKeptAtTheEdges) {
  struct Case {
    const char* what;
    BlockSelection selection;
    std::int64_t block;
    std::optional<std::int64_t> next;
  };
  const BlockSelection all;
  // Each run is {first, last, step}, and no last means it never ends. For example {10, 20, 5}
  // keeps 10, 15 and 20, so block 11 gives 15 and block 21 gives none. Counting from 1 in steps of
  // 10, k_max - 7 rounds up to 9223372036854775801. The next step would pass k_max, so
  // 9223372036854775802 finds nothing.
  const Case cases[] = {
      {"all: the block itself", all, 7, 7},
      {"all: no block 0", all, 0, 1},
      {"all: no negative block", all, -5, 1},
      {"all: the last block number", all, k_max, k_max},
      {"before a run", runs({{10, 20, 5}}), 3, 10},
      {"on a step", runs({{10, 20, 5}}), 15, 15},
      {"between steps", runs({{10, 20, 5}}), 11, 15},
      {"after the last step, before the end", runs({{10, 22, 5}}), 21, std::nullopt},
      {"past the end", runs({{10, 20, 5}}), 21, std::nullopt},
      {"a single block", runs({{5, 5, 3}}), 5, 5},
      {"past a single block", runs({{5, 5, 3}}), 6, std::nullopt},
      {"open end", runs({{100, std::nullopt, 24}}), 101, 124},
      {"the earliest of two runs", runs({{1, 10, 4}, {3, std::nullopt, 7}}), 6, 9},
      {"the later run when the first ends", runs({{1, 10, 4}, {3, std::nullopt, 7}}), 11, 17},
      {"block 0 before a run", runs({{1, 3, 1}}), 0, 1},
      // Near the largest block number: no step may run past it.
      {"a step below the top", runs({{1, std::nullopt, 10}}), k_max - 7, 9223372036854775801},
      {"no step fits above", runs({{1, std::nullopt, 10}}), 9223372036854775802, std::nullopt},
      {"the top itself", runs({{1, std::nullopt, 2}}), k_max, k_max},
      {"a huge step", runs({{1, std::nullopt, k_max}}), 2, std::nullopt},
      {"a huge step from the top", runs({{k_max, std::nullopt, k_max}}), k_max - 1, k_max},
      {"a step past the top, then another run", runs({{1, std::nullopt, k_max - 1}, {3, 3, 1}}), 2,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.selection.next_kept(c.block), c.next);
    // A block is kept exactly when the next kept block from it is the block itself.
    EXPECT_EQ(c.selection.keeps(c.block), c.next == c.block);
  }
}

// Random selections of disjoint runs against a plain walk over the blocks.
TEST(BlockSelection, NextKeptAgreesWithAWalk) {
  // The seed is fixed, so a failing round repeats with the same runs.
  std::mt19937 random(18);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution(low, high)(random); };
  for (int round = 0; round < 500; ++round) {
    // Runs on separate residues of 4, so they never share a block.
    std::vector<BlockSelection::Run> list;
    // Each residue of 4 gets at most one run, chosen at random. Steps are multiples of 4, so a
    // run's blocks stay on its residue and no two runs ever share a block.
    for (int residue = 1; residue <= 4; ++residue) {
      if (pick(0, 1) == 0) continue;
      const std::int64_t first = residue + 4 * pick(0, 10);
      const std::optional<std::int64_t> last =
          pick(0, 2) == 0 ? std::nullopt : std::optional<std::int64_t>(first + pick(0, 60));
      list.push_back({first, last, 4 * pick(1, 3)});
    }
    // The runs are handed over in order of their first block.
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    const BlockSelection selection = runs(list);
    auto kept = [&](std::int64_t block) {
      for (const auto& run : list) {
        if (block >= run.first && (!run.last || block <= *run.last) &&
            (block - run.first) % run.step == 0) {
          return true;
        }
      }
      return false;
    };
    // Each start from 0 to 120 is checked against the first kept block found by scanning. The scan
    // starts at 1 because block 0 is never kept.
    for (std::int64_t block = 0; block <= 120; ++block) {
      std::optional<std::int64_t> expected;
      for (std::int64_t b = std::max<std::int64_t>(block, 1); b <= 400 && !expected; ++b) {
        if (kept(b)) expected = b;
      }
      // Open runs keep blocks forever; the walk stops at 400.
      const auto next = selection.next_kept(block);
      if (expected) {
        ASSERT_EQ(next, expected) << "round " << round << ", block " << block;
      } else {
        // When the scan finds nothing up to 400, next_kept may still return a block beyond 400,
        // but never one at or below it.
        ASSERT_TRUE(!next || *next > 400) << "round " << round << ", block " << block;
      }
    }
  }
}

}  // namespace
}  // namespace plysect
