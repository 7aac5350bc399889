#include "cut/options_cut.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/console_output.h"
#include "console/progress_line.h"
#include "cut/layer_writers.h"
#include "cut/resume.h"
#include "engine/block_mover.h"
#include "engine/reduction.h"
#include "header/header_step.h"
#include "mapfile/map_header.h"
#include "mapfile/map_layout.h"
#include "mapfile/map_names.h"
#include "mapfile/map_stream.h"
#include "runtime/console_stream.h"
#include "runtime/system_io.h"
#include "runtime/termination.h"
#include "selection/chosen_substances.h"

namespace plysect {

namespace {

using namespace std::string_view_literals;

}  // namespace

void cut_with_options(const OptionsCut& cut) {
  const RunSettings& settings = *cut.settings;
  InputHeader read = read_input_header(cut.input_name, settings.nlay, *cut.limits,
                                       cut.opening.style, EmptyNames::skip);
  const std::unique_ptr<MapStream>& input = read.input;
  const MapHeader& header = read.header;
  const std::int32_t nsegl = read.nsegl;
  const std::uint64_t header_bytes = input->delivered();
  const LayerFormat format = cut.format ? *cut.format : LayerFormat{};
  const std::string_view extension = format.description().extension;
  // The files written, each named whole, with its titles: a layer map per
  // layer (every layer in one file with --one-file), or a file per statistic.
  std::vector<ResumedTarget> targets;
  if (cut.reduction) {
    for (const Statistic statistic : cut.reduction->statistics) {
      const std::string_view name = statistic_name(statistic);
      targets.push_back({statistic_map_name(cut.map_prefix, name, extension),
                         titles_with_fourth(header.titles, reduction_title(name, settings.ilay))});
    }
  } else {
    for (const std::int32_t layer : settings.ilay) {
      targets.push_back(
          {layer_map_name(cut.map_prefix, layer, extension), layer_titles(header.titles, layer)});
    }
  }
  // A file to write that is the input under another name is refused before
  // any is opened, locked or checked for resuming.
  std::vector<std::string> files;
  if (cut.reduction) {
    for (const ResumedTarget& target : targets) files.push_back(target.name);
  } else {
    files = layer_map_files(format, cut.map_prefix, settings.ilay);
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    refuse_input_as_layer_map(*input, k_input_unit + 1 + static_cast<int>(i), files[i]);
  }

  CutPlan plan;
  plan.notot = header.notot;
  plan.noseg = header.noseg;
  plan.nsegl = nsegl;
  // Before any layer map is made: a substance the header lacks refuses the run.
  plan.substances = chosen_substances(header, cut.substances);
  if (cut.blocks) plan.blocks = *cut.blocks;

  // The memory of the run, taken before any layer map is made: the read
  // buffer and every layer map's writer.
  // Layer values that go out unchanged are copied in the kernel where both
  // files allow it (bench/: faster than a read and a write of each stretch).
  BlockMover mover(BlockMover::Stretches::taken_by_writers);
  const std::uint64_t step_bytes =
      layer_values_size(static_cast<std::int32_t>(plan.substances.size()), nsegl);
  const LayerWriterMaker maker(format, cut.map_prefix, cut.input_name, cut.opening, settings.ilay,
                               targets.size(), step_bytes, input->regular_size().has_value(),
                               cut.reduction);

  const std::vector<char> names = chosen_names(header, plan.substances);
  LayerHeader layer_header;
  layer_header.nsegl = nsegl;
  layer_header.nsub = static_cast<std::int32_t>(plan.substances.size());
  layer_header.names = names;
  // With --resume the maps that exist are checked (and the run refused)
  // before any is made or changed.
  std::optional<ResumedMaps> resumed;
  if (cut.resume) {
    resumed.emplace(ResumeSetup{.input = input.get(),
                                .header = &header,
                                .blocks = &plan.blocks,
                                .maps = targets,
                                .style = cut.opening.style,
                                .nsub = layer_header.nsub,
                                .nsegl = nsegl,
                                .names = names});
  }
  std::vector<std::unique_ptr<LayerWriter>> writers;
  writers.reserve(targets.size());
  std::vector<std::uint64_t> holds(targets.size(), 0);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    layer_header.titles = targets[i].titles;
    layer_header.layer = cut.reduction ? 0 : settings.ilay[i];
    std::unique_ptr<LayerWriter> writer =
        resumed ? resumed->kept_writer(maker, i, layer_header, holds[i]) : nullptr;
    if (!writer) {
      writer = maker.make_named(i, targets[i].name);
      writer->begin(layer_header);
    }
    writers.push_back(std::move(writer));
  }
  std::optional<Reducer> reducer;
  if (cut.reduction) {
    std::vector<Reducer::Output> outputs;
    for (std::size_t i = 0; i < writers.size(); ++i) {
      outputs.push_back({cut.reduction->statistics[i], writers[i].get(), holds[i]});
    }
    reducer.emplace(*cut.reduction, settings.ilay.size(), step_bytes / k_value_size,
                    std::move(outputs));
    for (std::size_t i = 0; i < settings.ilay.size(); ++i) {
      plan.outputs.push_back({settings.ilay[i], &reducer->layer_input(i), reducer->least_held()});
    }
    plan.tiles = &reducer->tile_input();
  } else {
    for (std::size_t i = 0; i < writers.size(); ++i) {
      plan.outputs.push_back({settings.ilay[i], writers[i].get(), holds[i]});
    }
  }
  say_held_warning();  // every file is open: those that could not be locked
  list_substances(header.notot, header.names);

  // The progress: a line per block, or one line rewritten in place, which
  // knows how many blocks are to come when the input is a file.
  std::optional<ProgressLine> progress;
  if (cut.progress_line) {
    std::optional<std::int64_t> to_come;
    if (const std::optional<std::uint64_t> size = input->regular_size()) {
      const std::uint64_t whole =
          count_blocks(*size, header_size(header.notot), block_size(header.notot, header.noseg))
              .whole;
      // A resumed run counts the blocks it writes, not those every map holds.
      to_come = blocks_present(plan.blocks, static_cast<std::int64_t>(whole)).present -
                static_cast<std::int64_t>(resumed ? resumed->held_by_all() : 0);
    }
    progress.emplace(to_come);
  }
  std::int64_t blocks_done = 0;
  plan.on_block = [&](std::int32_t itime) {
    const DayHour time = day_and_hour(itime);
    if (progress) {
      progress->update(++blocks_done, {time.day, time.hour}, header_bytes + mover.bytes_read());
    } else {
      write_free_line({" D :"sv, time.day, "  H :"sv, time.hour});
    }
  };
  // The progress line's last state stays above any warning.
  const auto finish_progress = [&] {
    if (progress) progress->finish();
  };
  plan.on_cut_short = [&](std::uint64_t into_block, std::uint64_t block) {
    finish_progress();
    warn_cut_short_block(into_block, block);
  };
  const BlockMover::Outcome outcome = mover.run(*input, plan);
  finish_progress();
  const auto input_blocks = static_cast<std::int64_t>(outcome.input_blocks);
  const std::string missing =
      missing_blocks_warning(blocks_present(plan.blocks, input_blocks), input_blocks);
  if (!missing.empty()) {
    end_progress_line();
    write_all(2, missing);  // a warning that cannot be written changes nothing
  }
  // The end-of-run close, not the streams' destructors, closes the files: a
  // failed close is error 28, never a quiet success.
  end_run();
}

}  // namespace plysect
