// Every layer of a run in one NetCDF file (RUN.nc), with a layer axis
// (netcdf_library_file.h): the engine feeds one LayerWriter per layer, as it
// feeds the writers of layer maps, and each hands its layer's values to the
// one file at that layer's place on the axis (the layers ascending, whatever
// the order they were asked in).
//
// Written by the run itself, through the library, with no writing process. A
// time step goes into the file whole or not at all, and once its last layer
// is in, the time first, then layer after layer up the axis: a block that the
// input cuts short, or an ending before the block is in, leaves nothing of it
// in the file. What is held until then is little where the input is a regular
// file: of each layer only where its values lie in the input
// (LayerWriter::take_from_input), read from there one layer at a time, once,
// as the step goes in, so that the run holds one layer's values, not a
// step's; the library puts each such layer on a thread of the run while the
// main flow reads and arranges the next (one thread calls the library at a
// time). Values handed over instead (a pipe, a selection of substances, short
// layers) are held, one step of every layer, arranged as the variables take
// them. An input that shrank since its block was found whole fails as a read
// past its end (24) before anything of the step goes in. The file is handed
// to the system (synced) at most once a second, so that a run killed outright
// leaves the steps of its last sync readable; any other ending closes it
// through the library with every step appended whole. A file whose own call
// failed (a full disk) is left as its last sync left it.
//
// Its claim (lock, unit, exists/--overwrite rule, diagnostics) is a layer
// map's (netcdf_file_claim.h).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/layer_writer.h"
#include "netcdf/netcdf_call_thread.h"
#include "netcdf/netcdf_file_claim.h"
#include "netcdf/netcdf_library_file.h"

namespace plysect {

class NetcdfOneFile {
 public:
  // The file that `description` names (path, unit, the NetCDF options, the
  // opening rule), over `layers` in map order (each once), each block of a
  // layer holding `layer_bytes` of values. The file is made by the first
  // writer's begin().
  NetcdfOneFile(NetcdfLayerDescription description, std::span<const std::int32_t> layers,
                std::size_t layer_bytes);
  ~NetcdfOneFile();
  NetcdfOneFile(const NetcdfOneFile&) = delete;
  NetcdfOneFile& operator=(const NetcdfOneFile&) = delete;

  // The writer of map `index` (layers[index]); it lives no longer than this.
  std::unique_ptr<LayerWriter> layer_writer(std::size_t index);

 private:
  class Layer;

  // Where a layer's values of the block under way are: held (m_step), or
  // still in the input, from an offset.
  static constexpr std::uint64_t k_held = UINT64_MAX;

  void begin(const LayerHeader& header);
  // `values` of the layer at `place` on the axis, `held` bytes into its block.
  void place_values(std::size_t place, std::size_t held, std::span<const std::byte> values);
  // The layer at `place` takes its block's values from `input` at `offset`.
  void take_stretch(std::size_t place, MapStream& input, std::uint64_t offset);
  // A layer's values of the block are all in; the last appends the step.
  void end_layer(std::int32_t itime);
  void append_step(std::int32_t itime);
  void start_layer_put();
  // The rows of the layer at `place`: held, or read from the input and
  // arranged.
  std::span<const std::byte> layer_rows(std::size_t place);
  void abandon_block() { m_layers_in = 0; }
  void finish();
  void leave_whole() noexcept;

  NetcdfLayerDescription m_description;
  std::vector<std::size_t> m_places;  // each map's place on the layer axis
  std::size_t m_layer_bytes;
  // Each place's values of the block under way: k_held, or their offset in
  // m_input.
  std::vector<std::uint64_t> m_stretches;
  MapStream* m_input = nullptr;
  // One step of every layer, as the variables take it, once a layer's
  // values are handed over.
  std::unique_ptr<std::byte[]> m_step;
  std::unique_ptr<std::byte[]> m_read;  // a layer as the input holds it
  // The same, as the variables take it: two layers, one for the library
  // while the next is arranged.
  std::array<std::unique_ptr<std::byte[]>, 2> m_rows;
  std::unique_ptr<NetcdfFileClaim> m_claim;
  std::unique_ptr<NetcdfLibraryFile> m_file;
  // Puts layers read from the input while the next is read (after m_file:
  // it goes first).
  std::unique_ptr<NetcdfCallThread> m_put;
  std::size_t m_substances = 0;
  std::size_t m_layers_in = 0;  // of the block under way
  bool m_made = false;          // made by the library
  bool m_open = false;          // made, not yet closed
  bool m_failed = false;        // a call of the library failed
  std::chrono::steady_clock::time_point m_last_sync;
};

}  // namespace plysect
