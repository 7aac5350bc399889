// The format of the layer maps of a cut with options, and what a NetCDF layer
// map carries beyond the values. A plain value, filled by the command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plysect {

struct LayerFormat {
  enum class Kind {
    map,     // the map file format, as the input (the default)
    netcdf,  // NetCDF-4 files of the CF conventions (netcdf/netcdf_layer_file.h)
  };
  Kind kind = Kind::map;                   // --format
  std::optional<std::string> time_origin;  // --time-origin: YYYY-MM-DD[THH:MM:SS]
  int deflate_level = 0;                   // --deflate: 0 (none) to 9
  std::optional<float> missing_value;      // --missing-value
  // The command line as the NetCDF files' history shows it: every argument,
  // quoted where a shell would need it.
  std::string command_line;
};

// The file name extension of a layer map: ".map", or ".nc" for NetCDF.
inline std::string_view layer_map_extension(const LayerFormat& format) {
  return format.kind == LayerFormat::Kind::netcdf ? ".nc" : ".map";
}

}  // namespace plysect
