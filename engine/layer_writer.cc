#include "engine/layer_writer.h"

#include <algorithm>
#include <vector>

#include "runtime/termination.h"

namespace plysect {

namespace {

// The writers alive, for the ending hook. Changed on the main flow only, and
// the hook runs on the main flow only.
std::vector<LayerWriter*>& live_writers() {
  static std::vector<LayerWriter*> writers;
  return writers;
}

void leave_writers_whole() {
  for (LayerWriter* writer : live_writers()) writer->leave_whole();
}

}  // namespace

LayerWriter::LayerWriter() {
  if (live_writers().empty()) set_ending_hook(leave_writers_whole);
  live_writers().push_back(this);
}

LayerWriter::~LayerWriter() { std::erase(live_writers(), this); }

std::optional<std::uint64_t> LayerWriter::take_from_input(MapStream&, std::uint64_t,
                                                          std::uint64_t) {
  return std::nullopt;
}

std::optional<std::uint64_t> LayerWriter::take_selected_from_input(MapStream&, std::uint64_t,
                                                                   std::uint64_t, std::int32_t,
                                                                   const SubstanceSelection&) {
  return std::nullopt;
}

}  // namespace plysect
