// The names of the layer maps: a prefix made from the input's name, then
// "-lay-", the layer number and ".map" (".nc" for a NetCDF layer map). The classic call and a call
// with options make the prefix each their own way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plysect {

// The layer map of `layer`, named whole: the prefix, "-lay-", the layer
// number and `extension`.
std::string layer_map_name(std::string_view prefix, std::int32_t layer,
                           std::string_view extension = ".map");

// The file of a statistic over layers (`statistic`: "mean", "min", ...):
// the prefix, "-", the statistic and `extension`.
std::string statistic_map_name(std::string_view prefix, std::string_view statistic,
                               std::string_view extension = ".map");

// The classic prefix: the input name as given up to its first full stop, or
// nothing when it has none (so "v1.2/run.map" gives "v1", "./run.map" "").
std::string classic_map_prefix(std::string_view input_name);

// The prefix with options: the folder (`output_dir`, or else the input's own
// folder) and the stem of the input's file name, its last path component
// without its last extension ("v1.2/run.map" gives "v1.2/run",
// "estuary.2019.map" "estuary.2019", "noext" "noext"). A name whose only full
// stop is its first character has no extension (".hidden" stays ".hidden",
// ".map" ".map"), so that no stem is empty and two inputs of one folder never
// share one.
std::string map_prefix_beside(std::string_view input_name,
                              std::optional<std::string_view> output_dir);

}  // namespace plysect
