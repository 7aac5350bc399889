#include "netcdf/netcdf_road.h"

#include "netcdf/netcdf_in_process.h"
#include "netcdf/netcdf_processes.h"

namespace plysect {

namespace {

// The largest step of a single file that the main flow writes itself.
constexpr std::size_t k_in_process_most_step_bytes = std::size_t{1} << 20;

}  // namespace

std::unique_ptr<NetcdfWriting> start_netcdf_writing(const plysect_netcdf_calls& calls,
                                                    std::size_t files, std::size_t step_bytes,
                                                    bool each_holds_a_step) {
  // A writing process costs a fork and its start; it buys the overlap of
  // the library's calls with the main flow's reads, which for a single file
  // pays only once its steps are large.
  if (files > 1 || step_bytes > k_in_process_most_step_bytes) {
    auto processes =
        std::make_unique<NetcdfProcessWriting>(calls, files, step_bytes, each_holds_a_step);
    if (processes->started()) return processes;
  }
  return std::make_unique<NetcdfInProcessWriting>(calls, files, step_bytes, each_holds_a_step);
}

}  // namespace plysect
