#include "cut/layer_writers.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <span>
#include <utility>

#include "engine/map_writer.h"
#include "mapfile/map_header.h"
#include "mapfile/map_names.h"
#include "mapfile/map_stream.h"
#include "netcdf/netcdf_layer_writer.h"
#include "netcdf/netcdf_library.h"
#include "runtime/termination.h"

namespace plysect {

namespace {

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

}  // namespace

void prepare_layer_format(const LayerFormat& format) {
  if (format.kind != LayerFormat::Kind::netcdf) return;
  std::string reason;
  if (load_netcdf_module(reason) == nullptr) {
    end_run_refused("plysect: cannot write NetCDF: " + reason + "\n");
  }
}

std::int32_t descriptors_per_layer_map(const LayerFormat& format) {
  return format.kind == LayerFormat::Kind::netcdf ? 2 : 1;
}

LayerWriterMaker::LayerWriterMaker(const LayerFormat& format, std::string_view map_prefix,
                                   std::string_view input_name, const FileOpening& opening,
                                   std::size_t writers, std::uint64_t step_bytes,
                                   bool regular_input)
    : m_format(format),
      m_map_prefix(map_prefix),
      m_input_name(input_name),
      m_opening(opening),
      m_regular_input(regular_input) {
  if (format.kind == LayerFormat::Kind::netcdf) {
    m_history = utc_now() + " " + format.command_line;
    std::string reason;
    const plysect_netcdf_calls* calls = load_netcdf_module(reason);
    if (calls == nullptr) end_run_refused("plysect: cannot write NetCDF: " + reason + "\n");
    if (step_bytes > std::numeric_limits<std::size_t>::max())
      raise_diagnostic(k_insufficient_memory);
    m_netcdf = std::make_unique<NetcdfWriting>(
        *calls, writers, static_cast<std::size_t>(step_bytes), !regular_input);
    return;
  }
  m_share = write_share(writers);
  m_memory = std::make_unique_for_overwrite<std::byte[]>(m_share * writers);
}

LayerWriterMaker::~LayerWriterMaker() = default;

std::unique_ptr<LayerWriter> LayerWriterMaker::make(std::size_t index, std::int32_t layer) const {
  const int unit = k_input_unit + 1 + static_cast<int>(index);
  const std::string name = layer_map_name(m_map_prefix, layer, layer_map_extension(m_format));
  if (m_format.kind != LayerFormat::Kind::netcdf) {
    const std::span<std::byte> memory(m_memory.get() + index * m_share, m_share);
    return std::make_unique<MapLayerWriter>(
        open_map_stream(unit, name, m_opening.map_rule, m_opening.style), memory);
  }
  NetcdfLayerDescription description;
  description.path = name;
  description.unit = unit;
  description.input_file = std::string(m_input_name);
  description.history = m_history;
  description.time_origin = m_format.time_origin;
  description.deflate_level = m_format.deflate_level;
  description.missing_value = m_format.missing_value;
  description.rule = m_opening.map_rule;
  description.style = m_opening.style;
  return std::make_unique<NetcdfLayerWriter>(
      std::move(description), *m_netcdf, index,
      m_regular_input ? NetcdfLayerWriter::Hold::layer : NetcdfLayerWriter::Hold::block);
}

}  // namespace plysect
