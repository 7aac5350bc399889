// The time-block relay: reads the 3D map file one time block at a time,
// prints the block's day and hour, and appends to every layer map the block's
// time stamp and the values of its layer. Returns at the end of the input,
// whether it comes after the last complete block or part-way through one; a
// block cut short is never written.
#pragma once

#include <cstdint>

#include "splitter/header_pass.h"

namespace plysect {

enum class CutShortBlock {
  silent,  // the classic call: the end of the input is the end, however it falls
  warn,    // one line on standard error says how much of which block is left out
};

// The warning of a cut with options whose input ends `into_block` bytes into
// block number `block`, on standard error.
void warn_cut_short_block(std::uint64_t into_block, std::uint64_t block);

void relay_time_blocks(SplitRun& run, CutShortBlock cut_short = CutShortBlock::silent);

}  // namespace plysect
