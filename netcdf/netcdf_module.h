// The calls between the tool and its NetCDF module, a shared library of ours
// that links the NetCDF C library and is opened with dlopen only when a run
// writes NetCDF: the library and HDF5 below it take several milliseconds to
// load, which map-format runs must not pay. Plain C, so that the tool needs
// neither netcdf.h nor the library to build.
//
// Every call returns the library's status: 0 for success, a negative NetCDF
// error or a positive errno otherwise; `strerror` gives its text. The module
// keeps the library's own constants to itself: types, modes and the global
// attribute target are ours, below.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Raised whenever a call below changes; the tool refuses another version.
#define PLYSECT_NETCDF_MODULE_VERSION 4

// The module's file name, and the symbol that hands out its calls.
#define PLYSECT_NETCDF_MODULE_FILE "plysect_netcdf.so"
#define PLYSECT_NETCDF_MODULE_ENTRY "plysect_netcdf_module_calls"

// The module's interface is C, named as C names things across a dlopen.
// NOLINTNEXTLINE(readability-identifier-naming)
enum plysect_netcdf_type { plysect_netcdf_int = 1, plysect_netcdf_float = 2 };

// The variable number that names the file's global attributes.
#define PLYSECT_NETCDF_GLOBAL (-1)

// NOLINTNEXTLINE(readability-identifier-naming)
struct plysect_netcdf_calls {
  int version;  // PLYSECT_NETCDF_MODULE_VERSION
  const char* (*library_version)(void);
  const char* (*strerror)(int status);
  // Creates (or truncates) a NetCDF-4 file and leaves it in define mode.
  int (*create)(const char* path, int* file);
  // A dimension of `length` entries; 0 makes it unlimited.
  int (*define_dimension)(int file, const char* name, size_t length, int* dimension);
  int (*define_variable)(int file, const char* name, int type, int rank, const int* dimensions,
                         int* variable);
  // Chunks of `chunk` entries per dimension (rank of the variable), compressed
  // with shuffle and deflate at `deflate_level` when it is above 0, without
  // fill (`fill` null) or with `fill` as its fill value (a float), and a chunk
  // cache of `cache_bytes` with one slot.
  int (*set_variable_storage)(int file, int variable, const size_t* chunk, int deflate_level,
                              const float* fill, size_t cache_bytes);
  int (*put_text_attribute)(int file, int variable, const char* name, size_t length,
                            const char* text);
  int (*put_float_attribute)(int file, int variable, const char* name, float value);
  int (*put_int_attribute)(int file, int variable, const char* name, int value);
  int (*end_definitions)(int file);
  // Writes the values at `start` over `count` entries per dimension, as they
  // lie in memory in `type`, the variable's own: no conversion of any kind.
  int (*put_values)(int file, int variable, int type, const size_t* start, const size_t* count,
                    const void* values);
  int (*sync)(int file);
  int (*close)(int file);
  // A chunk cache of `cache_bytes` with one slot, the variable's storage
  // otherwise as the library chose it. A cache smaller than a chunk sends
  // every write of the variable to the file at once.
  int (*set_variable_cache)(int file, int variable, size_t cache_bytes);
  // Keeps the reports of the library's failed calls made on the calling
  // thread off standard error, as the library keeps those of the thread
  // that first called it: the failures come back as statuses all the same.
  int (*quiet_thread)(void);
};

// The module's one entry point.
const struct plysect_netcdf_calls* plysect_netcdf_module_calls(void);

#ifdef __cplusplus
}
#endif
