// Which road a run's NetCDF steps take to the library, chosen once for the
// run: writing processes (netcdf_processes.h), forks of the run that make
// their files through the library while the main flow reads the next
// values, or the main flow itself (netcdf_in_process.h), for a run of one
// layer map of small steps, which has too little to overlap to pay for a
// process, and for every run that the system gives no process.
#pragma once

#include <cstddef>
#include <memory>

#include "netcdf/netcdf_writing.h"

struct plysect_netcdf_calls;

namespace plysect {

// The writing of `files` layer maps (slots 0 to files - 1) whose steps hold
// `step_bytes` each. `each_holds_a_step`: every file's writer holds its step
// until its block has come whole (an input read as a stream), so that there
// must be a buffer for each. Takes the memory, and starts the writing
// processes where they pay: a run without the memory ends with error 41.
std::unique_ptr<NetcdfWriting> start_netcdf_writing(const plysect_netcdf_calls& calls,
                                                    std::size_t files, std::size_t step_bytes,
                                                    bool each_holds_a_step);

}  // namespace plysect
