// The substances a run keeps, resolved against the map file's header: what
// a cut writes and what --info shows of a selection.
#pragma once

#include <vector>

#include "engine/selection.h"
#include "mapfile/map_header.h"
#include "selection/selection_list.h"

namespace plysect {

// The substances that a cut of `header` keeps: those `asked` (in that order),
// or all of them in file order when none were asked. A list that the header
// cannot meet refuses the run with its one line, status 1.
SubstanceSelection chosen_substances(const MapHeader& header, const SubstanceList* asked);

// The header's names of the `chosen` substances, in the order chosen.
std::vector<char> chosen_names(const MapHeader& header, const SubstanceSelection& chosen);

}  // namespace plysect
