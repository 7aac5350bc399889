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

}  // namespace plysect
