// The life of a NetCDF writing process (netcdf_writing.h): a fork of the run
// that makes its share of the layer maps through the library and carries out
// the run's requests (netcdf_wire.h) on them in the order they come, each
// answered once it is done. It takes no console event (the run's ending
// tells it what to do); when the run's connection closes, at the run's end
// or when the run is gone, it closes the files it holds, each with its whole
// steps, and ends.
#pragma once

#include <cstddef>
#include <span>

struct plysect_netcdf_calls;

namespace plysect {

// What a writing process has of the run at the fork.
struct NetcdfProcessShare {
  const plysect_netcdf_calls* calls = nullptr;
  std::size_t files = 0;        // the run's layer maps (slots 0 to files - 1)
  std::size_t own_files = 0;    // of them, this process's
  std::span<std::byte> memory;  // the step buffers, shared with the main flow
  std::size_t step_bytes = 0;   // each buffer's
};

// Runs the writing process on `connection` in the new process; never returns.
[[noreturn]] void run_netcdf_writing_process(int connection, const NetcdfProcessShare& share);

}  // namespace plysect
