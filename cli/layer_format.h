// The format of the layer maps of a cut with options, and what a NetCDF layer
// map carries beyond the values. A plain value, filled by the command line.
//
// What differs between the formats is said once, in their descriptions
// (layer_format_descriptions()); how each format's writers are made is
// cut/layer_writers.h's, keyed by the kind. Adding a format is an enumerator,
// its description and its writers there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plysect {

struct LayerFormatDescription;

struct LayerFormat {
  enum class Kind {
    map,     // the map file format, as the input (the default)
    netcdf,  // NetCDF-4 files of the CF conventions (netcdf/netcdf_library_file.h)
  };
  Kind kind = Kind::map;                   // --format
  std::optional<std::string> time_origin;  // --time-origin: YYYY-MM-DD[THH:MM:SS]
  int deflate_level = 0;                   // --deflate: 0 (none) to 9
  std::optional<float> missing_value;      // --missing-value
  // --one-file: every layer in one NetCDF file (RUN.nc) with a layer axis,
  // instead of a file per layer.
  bool one_file = false;
  // The command line as the NetCDF files' history shows it: every argument,
  // quoted where a shell would need it.
  std::string command_line;

  // What this format is (its name, its files' extension, ...).
  const LayerFormatDescription& description() const;
};

// What one format of layer maps is, beside how its writers are made.
struct LayerFormatDescription {
  LayerFormat::Kind kind;
  std::string_view name;       // as --format takes it
  std::string_view extension;  // of a layer map: RUN-lay-3.map, RUN-lay-3.nc
  // The descriptors that one layer map holds open while it is written.
  std::int32_t descriptors_per_layer_map;
  // Whether a run loads the NetCDF module (and the library behind it) for it.
  bool loads_netcdf_module;
};

// Every format, in the order of LayerFormat::Kind (the order --format names
// them in its refusal).
inline constexpr std::array<LayerFormatDescription, 2> k_layer_formats{{
    {.kind = LayerFormat::Kind::map,
     .name = "map",
     .extension = ".map",
     .descriptors_per_layer_map = 1,
     .loads_netcdf_module = false},
    // The tool's lock on the file and the library's own descriptor.
    {.kind = LayerFormat::Kind::netcdf,
     .name = "netcdf",
     .extension = ".nc",
     .descriptors_per_layer_map = 2,
     .loads_netcdf_module = true},
}};

constexpr const LayerFormatDescription& layer_format_description(LayerFormat::Kind kind) {
  return k_layer_formats[static_cast<std::size_t>(kind)];
}

constexpr bool formats_follow_their_kinds() {
  for (std::size_t i = 0; i < k_layer_formats.size(); ++i) {
    if (static_cast<std::size_t>(k_layer_formats[i].kind) != i) return false;
  }
  return true;
}
static_assert(formats_follow_their_kinds(), "k_layer_formats is in the order of the kinds");

inline const LayerFormatDescription& LayerFormat::description() const {
  return layer_format_description(kind);
}

}  // namespace plysect
