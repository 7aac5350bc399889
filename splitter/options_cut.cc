#include "splitter/options_cut.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "console/console_output.h"
#include "engine/block_mover.h"
#include "mapfile/map_header.h"
#include "mapfile/map_layout.h"
#include "runtime/termination.h"
#include "splitter/header_pass.h"
#include "splitter/layer_writers.h"
#include "splitter/relay.h"

namespace plysect {

namespace {

using namespace std::string_view_literals;

// The names of the chosen substances, in the order chosen.
std::vector<char> chosen_names(const MapHeader& header, const SubstanceSelection& chosen) {
  std::vector<char> names;
  names.reserve(chosen.size() * k_name_size);
  for (const std::int32_t k : chosen) {
    const std::string_view name = header.name(static_cast<std::size_t>(k));
    names.insert(names.end(), name.begin(), name.end());
  }
  return names;
}

}  // namespace

void cut_with_options(const OptionsCut& cut) {
  const RunSettings& settings = *cut.settings;
  std::unique_ptr<MapStream> input =
      open_map_stream(k_input_unit, cut.input_name, OpenRule::existing_only, cut.opening.style);
  MapHeader header = read_header_counts(*input);
  check_substance_count(header.notot, cut.limits->max_notot);
  read_header_names(*input, header);

  const std::int32_t nsegl = header.noseg / settings.nlay;
  write_free_line({" Total nr of segments "sv, header.noseg});
  write_free_line({" Segment each layers  "sv, nsegl});
  check_layer_segments(header.noseg, settings.nlay, *cut.limits);

  CutPlan plan;
  plan.notot = header.notot;
  plan.noseg = header.noseg;
  plan.nsegl = nsegl;
  plan.substances = cut.substances ? *cut.substances : all_substances(header.notot);
  if (cut.blocks) plan.blocks = *cut.blocks;

  // The memory of the run, taken before any layer map is made: the read
  // buffer and every layer map's writer.
  // Layer values that go out unchanged are copied in the kernel where both
  // files allow it (bench/: faster than a read and a write of each stretch).
  BlockMover mover(BlockMover::StretchCopy::in_kernel);
  const LayerFormat format = cut.format ? *cut.format : LayerFormat{};
  const LayerWriterMaker maker(
      format, cut.map_prefix, cut.input_name, cut.opening, settings.ilay.size(),
      layer_values_size(static_cast<std::int32_t>(plan.substances.size()), nsegl),
      input->regular_size().has_value());

  const std::vector<char> names = chosen_names(header, plan.substances);
  LayerHeader layer_header;
  layer_header.titles = header.titles;
  layer_header.nsegl = nsegl;
  layer_header.nsub = static_cast<std::int32_t>(plan.substances.size());
  layer_header.names = names;
  std::vector<std::unique_ptr<LayerWriter>> writers;
  writers.reserve(settings.ilay.size());
  for (std::size_t i = 0; i < settings.ilay.size(); ++i) {
    const std::int32_t layer = settings.ilay[i];
    std::unique_ptr<LayerWriter> writer = maker.make(i, layer);
    const std::string fourth = layer_title(layer);
    std::copy(fourth.begin(), fourth.end(), layer_header.titles.begin() + 3 * k_title_length);
    layer_header.layer = layer;
    writer->begin(layer_header);
    plan.outputs.push_back({layer, writer.get()});
    writers.push_back(std::move(writer));
  }
  list_substances(header.notot, header.names);

  plan.on_block = [](std::int32_t itime) {
    const DayHour time = day_and_hour(itime);
    write_free_line({" D :"sv, time.day, "  H :"sv, time.hour});
  };
  plan.on_cut_short = warn_cut_short_block;
  mover.run(*input, plan);
  // The end-of-run close, not the streams' destructors, closes the files: a
  // failed close is error 28, never a quiet success.
  end_run();
}

}  // namespace plysect
