// The writers of the layer maps of a cut with options, in the format that the
// command line asks for: map files, or NetCDF files through the NetCDF module,
// which only a NetCDF run loads. What the formats are is said by their
// descriptions (cli/layer_format.h); how each one's writers are made is here,
// chosen once for a run by the format's kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/layer_format.h"
#include "engine/layer_writer.h"
#include "engine/map_writer.h"
#include "engine/reduction.h"
#include "mapfile/map_stream.h"

namespace plysect {

// How the layer maps are opened: names as given, reasons for every failure,
// and created new unless --overwrite.
struct FileOpening {
  StreamStyle style = StreamStyle::options;
  OpenRule map_rule = OpenRule::create_new;
};

// Makes the format ready before any file is opened: loads the NetCDF module
// (and the NetCDF library with it) for a format that needs it. A plysect
// built without NetCDF, or whose module cannot be loaded, refuses the run
// with the reason and status 1. Nothing for map files.
void prepare_layer_format(const LayerFormat& format);

// The files that a cut of `layers` writes, named after `map_prefix`: a layer
// map per layer, in the order of `layers` (RUN-lay-3.map), or with --one-file
// the one file of every layer (RUN.nc).
std::vector<std::string> layer_map_files(const LayerFormat& format, std::string_view map_prefix,
                                         std::span<const std::int32_t> layers);

class LayerWriterMaker {
 public:
  // For `writers` files of the layers `layers` (in map order: a layer map
  // each, or the files of a reduction over them) named after `map_prefix`
  // and opened as `opening` says, each block of a file holding `step_bytes`
  // of values, from an input whose blocks are known whole before they are read
  // (`regular_input`: a regular file) or not (a pipe). Takes the memory of
  // all of them now: a run without it ends with error 41 before any layer
  // map is made. (A map file holds back its share of the write budget; the
  // NetCDF files share the buffers of the run's NetcdfWriting, whose writing
  // processes, for a run of several files, start here too.) With
  // `reduction`, file `index` is that of its statistic `index`, over
  // `layers`: a NetCDF file says so (its cell methods, layer and title).
  LayerWriterMaker(const LayerFormat& format, std::string_view map_prefix,
                   std::string_view input_name, const FileOpening& opening,
                   std::span<const std::int32_t> layers, std::size_t writers,
                   std::uint64_t step_bytes, bool regular_input,
                   const Reduction* reduction = nullptr);
  ~LayerWriterMaker();
  LayerWriterMaker(const LayerWriterMaker&) = delete;
  LayerWriterMaker& operator=(const LayerWriterMaker&) = delete;

  // The writer of layer map `index` (0-based: unit 11 + index), of `layer`.
  // A map file is opened now; a NetCDF file is made by the writer's begin().
  std::unique_ptr<LayerWriter> make(std::size_t index, std::int32_t layer) const;
  // The writer of output file `index` (unit 11 + index) named `name` whole.
  std::unique_ptr<LayerWriter> make_named(std::size_t index, std::string name) const;
  // The writer of layer map `index` over `stream`, a map file that is open
  // already (one that a resumed run keeps); map files only.
  std::unique_ptr<MapLayerWriter> keep(std::size_t index, std::unique_ptr<MapStream> stream) const;

  // The writers of one format: what they share, and how one is made.
  class Writers;

 private:
  std::string_view m_map_prefix;
  std::string_view m_extension;
  std::unique_ptr<const Writers> m_writers;
};

}  // namespace plysect
