// The NetCDF module (netcdf_module.h), opened on first use. A run that never
// asks for NetCDF never loads it, nor the NetCDF and HDF5 libraries behind it.
#pragma once

#include <string>

struct plysect_netcdf_calls;

namespace plysect {

// Whether this build can write NetCDF files at all: false when it was built
// without the NetCDF library, so that the command line can say so before
// anything is opened.
bool netcdf_available();

// The module's calls, loading it on the first call: from the directory of the
// running executable, then from the installed module directory beside it
// (lib/plysect under the install prefix). Null when it cannot be loaded, with
// `reason` saying why. Main flow only.
//
// Turns HDF5's own file locking off for this process before the library is
// loaded: our flock on each layer map is the lock, and HDF5's would clash
// with it. Once it is loaded, the heap keeps blocks of up to 32 MiB that the
// library gives back, for the next chunk.
const plysect_netcdf_calls* load_netcdf_module(std::string& reason);

// The library's memory for a file is a few MiB of small blocks, touched page
// by page as it makes the file: about a thousand page faults for the first
// file of a process, a third of the processor time of a run of one small
// layer. Marks a room of 16 MiB at the heap's end for the system's
// transparent huge pages (where it offers them), so that the library takes
// them 2 MiB at a time; only the huge pages touched become memory. Once per
// process, before its first file, with the module loaded: not before a fork, whose processes would
// share the huge pages and copy them page by page. Nothing here raises.
void make_netcdf_heap_room() noexcept;

}  // namespace plysect
