#include "netcdf/netcdf_writing.h"

#include "netcdf/netcdf_in_process.h"
#include "netcdf/netcdf_processes.h"

namespace plysect {

std::unique_ptr<NetcdfWriting> start_netcdf_writing(const plysect_netcdf_calls& calls,
                                                    std::size_t files, std::size_t step_bytes,
                                                    bool each_holds_a_step) {
  if (files > 1) {
    auto processes =
        std::make_unique<NetcdfProcessWriting>(calls, files, step_bytes, each_holds_a_step);
    if (processes->started()) return processes;
  }
  return std::make_unique<NetcdfInProcessWriting>(calls, files, step_bytes, each_holds_a_step);
}

}  // namespace plysect
