#include "cut/layer_writers.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <span>
#include <utility>

#include "engine/map_writer.h"
#include "header/header_step.h"
#include "mapfile/map_header.h"
#include "mapfile/map_names.h"
#include "mapfile/map_stream.h"
#include "netcdf/netcdf_layer_writer.h"
#include "netcdf/netcdf_library.h"
#include "netcdf/netcdf_one_file.h"
#include "netcdf/netcdf_road.h"
#include "runtime/termination.h"

namespace plysect {

class LayerWriterMaker::Writers {
 public:
  virtual ~Writers() = default;
  // The writer of layer map `index`, of `layer`, at `path` with `unit`.
  virtual std::unique_ptr<LayerWriter> make(std::size_t index, int unit,
                                            std::string path) const = 0;
  // The writer of layer map `index` over a map file already open; none for a
  // format of other files.
  virtual std::unique_ptr<MapLayerWriter> keep(std::size_t /*index*/,
                                               std::unique_ptr<MapStream> /*stream*/) const {
    return nullptr;
  }
};

namespace {

// What the writers of every format are made from.
struct WritersSetup {
  const LayerFormat& format;
  std::string_view map_prefix;
  std::string_view input_name;
  FileOpening opening;
  std::span<const std::int32_t> layers;
  std::size_t writers = 0;
  std::uint64_t step_bytes = 0;
  bool regular_input = false;
  const Reduction* reduction = nullptr;
};

// The NetCDF module: loaded here and nowhere else in a cut, by the first call
// (prepare_layer_format, before anything is asked or opened). A module that
// cannot be loaded refuses the run.
const plysect_netcdf_calls& netcdf_module() {
  std::string reason;
  const plysect_netcdf_calls* calls = load_netcdf_module(reason);
  if (calls == nullptr) end_run_refused("plysect: cannot write NetCDF: " + reason + "\n");
  return *calls;
}

// "YYYY-MM-DDTHH:MM:SSZ", the time of the run in UTC.
std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  char text[32] = "";
  if (::gmtime_r(&now, &parts) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  }
  return text;
}

// What every NetCDF file of a run is made with, beside its name and unit.
NetcdfLayerDescription netcdf_description(const LayerFormat& format, std::string_view input_name,
                                          const FileOpening& opening, std::string history) {
  NetcdfLayerDescription description;
  description.input_file = std::string(input_name);
  description.history = std::move(history);
  description.time_origin = format.time_origin;
  description.deflate_level = format.deflate_level;
  description.missing_value = format.missing_value;
  description.rule = opening.map_rule;
  description.style = opening.style;
  return description;
}

// What a NetCDF file of `statistic` over `layers` says of it: CF's name of
// the method, a layer coordinate at the layers' middle whose bounds span
// them, and a title naming the layers (and the weights, for a statistic
// that weighs them).
NetcdfLayerStatistic netcdf_statistic(Statistic statistic, std::span<const std::int32_t> layers,
                                      std::span<const double> weights) {
  NetcdfLayerStatistic described;
  switch (statistic) {
    case Statistic::mean:
      described.method = "mean";
      break;
    case Statistic::min:
      described.method = "minimum";
      break;
    case Statistic::max:
      described.method = "maximum";
      break;
    case Statistic::sum:
      described.method = "sum";
      break;
  }
  if (!layers.empty()) {
    const auto [lowest, highest] = std::minmax_element(layers.begin(), layers.end());
    double total = 0;
    for (const std::int32_t layer : layers) total += layer;
    described.layer = static_cast<float>(total / static_cast<double>(layers.size()));
    described.bounds = {static_cast<float>(*lowest) - 0.5F, static_cast<float>(*highest) + 0.5F};
  }
  described.title.assign(statistic_name(statistic));
  described.title.append(layers.size() == 1 ? " of layer " : " of layers ");
  described.title.append(layer_list_text(layers));
  if (uses_weights(statistic) && !weights.empty()) {
    described.title.append(" weighted ");
    for (std::size_t i = 0; i < weights.size(); ++i) {
      char text[32];
      const auto written = std::to_chars(text, text + sizeof text, weights[i]);
      if (i > 0) described.title += ',';
      described.title.append(text, written.ptr);
    }
  }
  return described;
}

// Map files: each opened as it is made, holding back its share of the write
// budget.
class MapFileWriters final : public LayerWriterMaker::Writers {
 public:
  explicit MapFileWriters(const WritersSetup& setup)
      : m_opening(setup.opening),
        m_share(write_share(setup.writers)),
        m_memory(std::make_unique_for_overwrite<std::byte[]>(m_share * setup.writers)) {}

  std::unique_ptr<LayerWriter> make(std::size_t index, int unit, std::string path) const override {
    const std::span<std::byte> memory(m_memory.get() + index * m_share, m_share);
    return std::make_unique<MapLayerWriter>(
        open_map_stream(unit, path, m_opening.map_rule, m_opening.style), memory);
  }

  std::unique_ptr<MapLayerWriter> keep(std::size_t index,
                                       std::unique_ptr<MapStream> stream) const override {
    const std::span<std::byte> memory(m_memory.get() + index * m_share, m_share);
    return std::make_unique<MapLayerWriter>(std::move(stream), memory);
  }

 private:
  FileOpening m_opening;
  std::size_t m_share;  // each writer's memory
  std::unique_ptr<std::byte[]> m_memory;
};

// NetCDF files: made through the run's NetcdfWriting, which starts here.
class NetcdfFileWriters final : public LayerWriterMaker::Writers {
 public:
  explicit NetcdfFileWriters(const WritersSetup& setup)
      : m_format(setup.format),
        m_input_name(setup.input_name),
        m_opening(setup.opening),
        m_regular_input(setup.regular_input),
        m_history(utc_now() + " " + setup.format.command_line) {
    if (setup.reduction) {
      for (const Statistic statistic : setup.reduction->statistics) {
        m_statistics.push_back(netcdf_statistic(statistic, setup.layers, setup.reduction->weights));
      }
    }
    const plysect_netcdf_calls& calls = netcdf_module();
    if (setup.step_bytes > std::numeric_limits<std::size_t>::max()) {
      raise_diagnostic(k_insufficient_memory);
    }
    m_netcdf = start_netcdf_writing(
        calls, setup.writers, static_cast<std::size_t>(setup.step_bytes), !setup.regular_input);
  }

  std::unique_ptr<LayerWriter> make(std::size_t index, int unit, std::string path) const override {
    NetcdfLayerDescription description =
        netcdf_description(m_format, m_input_name, m_opening, m_history);
    description.path = std::move(path);
    description.unit = unit;
    if (index < m_statistics.size()) description.statistic = m_statistics[index];
    return std::make_unique<NetcdfLayerWriter>(
        std::move(description), *m_netcdf, index,
        m_regular_input ? NetcdfLayerWriter::Hold::layer : NetcdfLayerWriter::Hold::block);
  }

 private:
  const LayerFormat& m_format;
  std::string_view m_input_name;
  FileOpening m_opening;
  bool m_regular_input;
  std::string m_history;  // the files' history: the date and the command line
  std::vector<NetcdfLayerStatistic> m_statistics;  // of each file, for a reduction
  std::unique_ptr<NetcdfWriting> m_netcdf;
};

// Every layer in one NetCDF file (unit 11), written on the main flow: each
// layer's writer hands its values to it.
class NetcdfOneFileWriters final : public LayerWriterMaker::Writers {
 public:
  explicit NetcdfOneFileWriters(const WritersSetup& setup) {
    netcdf_module();
    if (setup.step_bytes >
        std::numeric_limits<std::size_t>::max() / std::max<std::size_t>(setup.layers.size(), 1)) {
      raise_diagnostic(k_insufficient_memory);
    }
    NetcdfLayerDescription description = netcdf_description(
        setup.format, setup.input_name, setup.opening, utc_now() + " " + setup.format.command_line);
    description.path = layer_map_files(setup.format, setup.map_prefix, setup.layers).front();
    description.unit = k_input_unit + 1;
    m_file = std::make_unique<NetcdfOneFile>(std::move(description), setup.layers,
                                             static_cast<std::size_t>(setup.step_bytes));
  }

  std::unique_ptr<LayerWriter> make(std::size_t index, int /*unit*/,
                                    std::string /*path*/) const override {
    return m_file->layer_writer(index);
  }

 private:
  std::unique_ptr<NetcdfOneFile> m_file;
};

// The writers of the setup's format: the one place where a cut tells the
// formats apart.
std::unique_ptr<const LayerWriterMaker::Writers> writers_of(const WritersSetup& setup) {
  switch (setup.format.kind) {
    case LayerFormat::Kind::map:
      return std::make_unique<const MapFileWriters>(setup);
    case LayerFormat::Kind::netcdf:
      if (setup.format.one_file) return std::make_unique<const NetcdfOneFileWriters>(setup);
      return std::make_unique<const NetcdfFileWriters>(setup);
  }
  return std::make_unique<const MapFileWriters>(setup);
}

}  // namespace

void prepare_layer_format(const LayerFormat& format) {
  if (format.description().loads_netcdf_module) netcdf_module();
}

std::vector<std::string> layer_map_files(const LayerFormat& format, std::string_view map_prefix,
                                         std::span<const std::int32_t> layers) {
  const std::string_view extension = format.description().extension;
  if (format.one_file) return {std::string(map_prefix).append(extension)};
  std::vector<std::string> names;
  for (const std::int32_t layer : layers) {
    names.push_back(layer_map_name(map_prefix, layer, extension));
  }
  return names;
}

LayerWriterMaker::LayerWriterMaker(const LayerFormat& format, std::string_view map_prefix,
                                   std::string_view input_name, const FileOpening& opening,
                                   std::span<const std::int32_t> layers, std::size_t writers,
                                   std::uint64_t step_bytes, bool regular_input,
                                   const Reduction* reduction)
    : m_map_prefix(map_prefix),
      m_extension(format.description().extension),
      m_writers(writers_of({.format = format,
                            .map_prefix = map_prefix,
                            .input_name = input_name,
                            .opening = opening,
                            .layers = layers,
                            .writers = writers,
                            .step_bytes = step_bytes,
                            .regular_input = regular_input,
                            .reduction = reduction})) {}

LayerWriterMaker::~LayerWriterMaker() = default;

std::unique_ptr<LayerWriter> LayerWriterMaker::make(std::size_t index, std::int32_t layer) const {
  const int unit = k_input_unit + 1 + static_cast<int>(index);
  return m_writers->make(index, unit, layer_map_name(m_map_prefix, layer, m_extension));
}

std::unique_ptr<LayerWriter> LayerWriterMaker::make_named(std::size_t index,
                                                          std::string name) const {
  const int unit = k_input_unit + 1 + static_cast<int>(index);
  return m_writers->make(index, unit, std::move(name));
}

std::unique_ptr<MapLayerWriter> LayerWriterMaker::keep(std::size_t index,
                                                       std::unique_ptr<MapStream> stream) const {
  return m_writers->keep(index, std::move(stream));
}

}  // namespace plysect
