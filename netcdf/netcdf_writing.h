// Where the NetCDF library runs for a run's layer maps, and the memory that
// carries their time steps there: the face of each road (netcdf_road.h
// chooses one for the run).
//
// The library takes one call at a time (HDF5 below it holds one lock for all
// its calls), and its calls are most of a NetCDF run's time. So the layer
// maps of a run are shared out among writing processes (netcdf_processes.h),
// forks of the run that make their files through the library while the main
// flow reads the next values, or written by the main flow itself
// (netcdf_in_process.h). The files come out the same on every road.
//
// Every failure is raised on the main flow, through the file's
// NetcdfStepTarget: a creation's as a failed open, a step's as a failed
// write, a close's as the close's result. A failed file's later steps are
// left out, and the file is left as its last sync left it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "mapfile/map_stream.h"
#include "netcdf/netcdf_library_file.h"

namespace plysect {

// Raises the failures of a layer map on the main flow: its writer.
class NetcdfStepTarget {
 public:
  [[noreturn]] virtual void raise_creation_failure(const NetcdfFailure& failure) const = 0;
  [[noreturn]] virtual void raise_failure(const NetcdfFailure& failure) const = 0;

 protected:
  ~NetcdfStepTarget() = default;
};

class NetcdfWriting {
 public:
  // One buffer of step memory, the main flow's until it is handed over or
  // given back.
  struct Buffer {
    std::size_t index = 0;
    std::span<std::byte> bytes;
  };

  // Closes what is still open, each file with its whole steps.
  virtual ~NetcdfWriting() = default;

  // Creates layer map `slot` at `path` through the library, as `description`
  // says; `lock`, a descriptor sharing the file's lock (ours), is the
  // writing's until the file is closed. `target` raises the file's failures.
  virtual void create(std::size_t slot, const NetcdfStepTarget& target, const std::string& path,
                      const NetcdfLayerDescription& description, int lock) = 0;
  // A free buffer; waits until a step's buffer comes back.
  virtual Buffer take_buffer() = 0;
  // A buffer taken and not handed over (a block that the input cut short).
  virtual void give_back(const Buffer& buffer) noexcept = 0;
  // Appends the first `rows` bytes of `buffer` as the step of time `itime` to
  // layer map `slot`; the buffer comes back once the step is in the file.
  virtual void hand_over(std::size_t slot, std::int32_t itime, const Buffer& buffer,
                         std::size_t rows) = 0;
  // Appends the step of time `itime` to layer map `slot` from `input`, where
  // its values lie from `offset` as a map file's block holds them (`length`
  // bytes, the layer's segments with all their substances), read where the
  // file is written, so that they pass through no other memory; the file
  // takes `substances` of each segment (0-based, in the order of its
  // variables; empty: every one, in order). False where the main flow writes
  // the file (the caller then reads the values and hands them over). A read
  // that fails or meets the end of the input leaves the step out and ends
  // the run with error 39 or 24 on the input.
  virtual bool append_from_input(std::size_t slot, std::int32_t itime, MapStream& input,
                                 std::uint64_t offset, std::size_t length,
                                 std::span<const std::int32_t> substances) = 0;
  // Closes layer map `slot` once its steps are in; its failure, if any.
  virtual NetcdfOutcome close(std::size_t slot) = 0;
  // The ending of a run: lets the steps handed over go out, then closes the
  // file through the library, whatever it says, unless one of its own calls
  // failed (or it is closed already). Raises nothing.
  virtual void close_at_ending(std::size_t slot) noexcept = 0;
  // Whether layer map `slot` was made through the library (and not lost with
  // its writing process before it was).
  virtual bool made(std::size_t slot) const = 0;

 protected:
  NetcdfWriting() = default;
  NetcdfWriting(const NetcdfWriting&) = default;
  NetcdfWriting& operator=(const NetcdfWriting&) = default;
};

}  // namespace plysect
