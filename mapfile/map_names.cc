/*
 * Builds the file names of the layer maps and the statistic maps from a prefix. classic_map_prefix
 * cuts the whole name at its first full stop, folders included. map_prefix_beside keeps a folder
 * and drops only the last extension of the last path component.
 */
#include "mapfile/map_names.h"

namespace plysect {

std::string classic_map_prefix(std::string_view input_name) {
  // A name with no full stop gives an empty prefix, so its layer maps start with "-lay-".
  const std::size_t stop = input_name.find('.');
  return std::string(stop == std::string_view::npos ? std::string_view()
                                                    : input_name.substr(0, stop));
}

std::string map_prefix_beside(std::string_view input_name,
                              std::optional<std::string_view> output_dir) {
  const std::size_t slash = input_name.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : input_name.substr(0, slash + 1);
  const std::string_view file_name =
      slash == std::string_view::npos ? input_name : input_name.substr(slash + 1);
  // The last extension goes; a full stop that begins the name starts no
  // extension (".hidden" stays whole).
  const std::size_t stop = file_name.rfind('.');
  const std::string_view stem =
      stop == std::string_view::npos || stop == 0 ? file_name : file_name.substr(0, stop);
  // A given output_dir replaces the input's folder; an empty prefix gets no slash, so the stem
  // stands alone. Example: "out" and "run" give "out/run".
  std::string prefix(output_dir.value_or(folder));
  if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
  prefix += stem;
  return prefix;
}

std::string layer_map_name(std::string_view prefix, std::int32_t layer,
                           std::string_view extension) {
  std::string name(prefix);
  name += "-lay-";
  // Example: prefix "run", layer 3 and the default extension give "run-lay-3.map".
  name += std::to_string(layer);
  name += extension;
  return name;
}

std::string statistic_map_name(std::string_view prefix, std::string_view statistic,
                               std::string_view extension) {
  std::string name(prefix);
  // Example: prefix "run" and "mean" give "run-mean.map".
  name += '-';
  name += statistic;
  name += extension;
  return name;
}

}  // namespace plysect
