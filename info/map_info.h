// The summary of a map file: what its header says and what its time blocks
// hold, for a user who looks at a file before cutting it. It opens the file as
// the input of a cut would, and writes nothing but standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/selection.h"
#include "selection/selection_list.h"

namespace plysect {

// Opens `name` as the input (unit 10) and prints its summary on standard
// output: one "key: value" line each, keys padded so the values line up,
// within 80 columns, LF line ends. The lines, in this order:
//
//   title 1 .. title 4      the title lines, trailing blanks and NULs dropped
//   notot, noseg            the header's counts
//   layers,                 with `nlay` only: the layer count, and noseg / nlay
//   segments per layer        or why there is no such number
//   substance 1 ..          the substance names, trailing blanks dropped
//   file size               in bytes (for a pipe: the bytes that came through)
//   block size              of one time block, in bytes
//   time blocks             the number of whole time blocks
//   first time, last time   with one block or more: seconds, day and hour
//   time step, steps equal  with two blocks or more: the step between the
//                           first two times, and whether every step is it
//   ends on block boundary  yes or no
//   cut-short bytes         the bytes of a block cut short after the last
//                           whole one, 0 when there is none
//
// Control characters in titles and names show as '?', so that each line stays
// one line. A regular file is measured by its size, and of blocks of 4 KiB or
// more only the 4-byte time is read (shorter ones are read through, which
// costs less than a call each); a pipe or other stream is read through in
// pieces of at most 1 MiB.
//
// With a selection (--lay, --substances, --blocks) it goes on with what a cut
// with those options would keep and write:
//
//   kept substances         their count, then "kept substance 1" .. with each
//                           one's number and name, in the order asked
//   kept time blocks        the count of the input's blocks kept, and
//   kept blocks             their numbers (the first and last few of many)
//   layer map 1 ..          with layers: the name, its size in bytes, and
//                           "exists already" or "new"
//
// A substance list that the header cannot meet is refused as the cut refuses
// it (one line, status 1, no summary); blocks asked for past the end of the
// input get the cut's warning on standard error.
//
// Failures end the run as they do for a cut: a missing file is 29, a header
// cut short 24, a failed read 39, a failed write to standard output 38. A
// negative notot or noseg is printed, then the run ends with the refusal a cut
// would give (" notot too small !", " noseg too small !", status 1).
// Otherwise it returns once the summary is out; the caller ends the run.
struct InfoSelection {
  std::span<const std::int32_t> layers;       // checked against the layer count
  std::string_view map_prefix;                // layer map i: layer_map_name(map_prefix, layers[i])
  const SubstanceList* substances = nullptr;  // none: all
  const BlockSelection* blocks = nullptr;     // none: all
};
//
// With `json` the same facts go out as one JSON object instead (LF line
// ends; the keys and their values are in doc/plysect.1), after the
// warnings, and nothing else goes to standard output.
void print_map_info(std::string_view name, std::optional<std::int32_t> nlay,
                    const InfoSelection* selection = nullptr, bool json = false);

}  // namespace plysect
