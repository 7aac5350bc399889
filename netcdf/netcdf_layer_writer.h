// The layer map as a NetCDF file (netcdf_library_file.h): a LayerWriter that
// the engine feeds as it feeds a map file's.
//
// A time step goes into the file whole or not at all: the values of a block
// arrive in pieces, segment by segment, and are arranged in a buffer of the
// run's NetcdfWriting, each in the row of its substance; once they are all
// in, the buffer is handed over and the run's writing (a writing process, or
// the main flow for a run of one file) appends the step through the library
// (the time, then each substance's row). When the writer holds the block until its
// end (Hold::block), a block that the input cuts short never reaches the
// file. When the input's blocks are known whole (a regular file), the step
// is handed over as soon as the layer's values are in (Hold::layer), so that
// the writers of a run need few buffers: the engine moves one layer at a
// time. The file is handed to the system (synced) at most once a second, so
// that a run killed outright leaves the steps of its last sync readable.
// When a run ends any other way, leave_whole() lets the steps handed over go
// out, then has the file closed through the library, so that it holds every
// step appended whole and no part of the block under way; nothing is
// deleted. A file whose own call failed (a full disk) is left as its last
// sync left it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/layer_writer.h"
#include "netcdf/netcdf_file_claim.h"
#include "netcdf/netcdf_writing.h"

namespace plysect {

class NetcdfLayerWriter final : public LayerWriter, private NetcdfStepTarget {
 public:
  enum class Hold {
    block,  // the values until the end of the block
    layer,  // the values until the layer's are all in
  };

  // Writes the file that `description` names as layer map `slot` of
  // `writing`, which outlives the writer and whose buffers hold one block of
  // the layer (nsegl * nsub values); begin() fills in what the layer's header
  // says (titles, layer, segments, substance names).
  NetcdfLayerWriter(NetcdfLayerDescription description, NetcdfWriting& writing, std::size_t slot,
                    Hold hold);
  ~NetcdfLayerWriter() override;

  void begin(const LayerHeader& header) override;
  void begin_block(std::int32_t itime) override;
  void append_values(std::span<const std::byte> values) override;
  void end_block() override;
  void abandon_block() override;
  void finish() override;
  void leave_whole() noexcept override;
  // A whole step from a regular file: the file's writing process reads it,
  // where it has one.
  std::optional<std::uint64_t> take_from_input(MapStream& input, std::uint64_t offset,
                                               std::uint64_t length) override;
  // The same for a choice of substances, which the writing process gathers.
  std::optional<std::uint64_t> take_selected_from_input(
      MapStream& input, std::uint64_t offset, std::uint64_t length, std::int32_t notot,
      const SubstanceSelection& substances) override;

 private:
  // Hands the step held over to the run's writing.
  void hand_over_step();
  void give_back_buffer() noexcept;
  // Hands over the step of `length` bytes of the input from `offset`, of
  // which the file takes `substances` (empty: all), where it may go so.
  std::optional<std::uint64_t> hand_over_from_input(MapStream& input, std::uint64_t offset,
                                                    std::uint64_t length,
                                                    std::span<const std::int32_t> substances);
  [[noreturn]] void raise_creation_failure(const NetcdfFailure& failure) const override;
  [[noreturn]] void raise_failure(const NetcdfFailure& failure) const override;

  NetcdfLayerDescription m_description;
  NetcdfWriting& m_writing;
  std::size_t m_slot;
  Hold m_hold;
  std::unique_ptr<NetcdfFileClaim> m_claim;
  bool m_open = false;                            // created, not yet closed
  std::optional<NetcdfWriting::Buffer> m_buffer;  // the block under way, once values came
  bool m_step_handed = false;                     // the block under way is handed over
  std::size_t m_row_bytes = 0;                    // one substance's values of a block
  std::size_t m_step_bytes = 0;                   // a whole block's values
  std::size_t m_held = 0;                         // of the block under way
  std::size_t m_substances = 0;
  std::int32_t m_itime = 0;
};

}  // namespace plysect
