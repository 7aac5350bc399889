// The layer map as a NetCDF file (netcdf_layer_file.h): a LayerWriter that
// the engine feeds as it feeds a map file's.
//
// A time step goes into the file whole or not at all: the values of a block
// arrive in pieces, segment by segment, and are held, each in the row of its
// substance; once they are all in, the step is appended through the library
// (each substance's row, the time last). When the writer holds the block
// until its end (Hold::block), a block that the input cuts short never
// reaches the file. When the input's blocks are known whole (a regular
// file), the step goes out as soon as the layer's values are in
// (Hold::layer), so that all the writers of a run can share the memory of
// one step: the engine moves one layer at a time. The
// file is handed to the system (synced) at most once a second, so that a
// run killed outright leaves the steps of its last sync readable. When a run
// ends any other way, leave_whole() closes the file through the library on
// the main flow, so that it holds every step appended whole and no part of
// the block under way; nothing is deleted. A run ended by a failure of the
// writer's own call (a full disk) leaves the file as its last sync left it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/layer_writer.h"
#include "netcdf/netcdf_layer_file.h"

namespace plysect {

class NetcdfLayerWriter final : public LayerWriter {
 public:
  enum class Hold {
    block,  // the values until the end of the block; `step` is the writer's own
    layer,  // the values until the layer's are all in; `step` may be shared
  };

  // Writes the file that `description` names; begin() fills in what the
  // layer's header says (titles, layer, segments, substance names). `step`
  // holds one block of the layer (nsegl * nsub values), memory that the
  // caller owns.
  NetcdfLayerWriter(NetcdfLayerDescription description, std::span<std::byte> step, Hold hold);
  ~NetcdfLayerWriter() override;

  void begin(const LayerHeader& header) override;
  void begin_block(std::int32_t itime) override;
  void append_values(std::span<const std::byte> values) override;
  void end_block() override;
  void abandon_block() override;
  void finish() override;
  void leave_whole() noexcept override;

  // The steps appended so far.
  std::int64_t time_steps() const { return m_file ? m_file->time_steps() : 0; }

 private:
  using Clock = std::chrono::steady_clock;
  // How often at most the file is handed to the system.
  static constexpr std::chrono::seconds k_sync_interval{1};

  // Appends the step held, and syncs the file when it is time.
  void write_step();

  NetcdfLayerDescription m_description;
  std::span<std::byte> m_step;
  Hold m_hold;
  bool m_step_written = false;  // the block under way is in the file
  std::unique_ptr<NetcdfLayerFile> m_file;
  std::size_t m_row_bytes = 0;   // one substance's values of a block
  std::size_t m_step_bytes = 0;  // a whole block's values
  std::size_t m_held = 0;        // of the block under way
  std::size_t m_substances = 0;
  std::int32_t m_itime = 0;
  Clock::time_point m_last_sync;
  bool m_busy = false;  // a call of the library for this writer is under way
};

}  // namespace plysect
