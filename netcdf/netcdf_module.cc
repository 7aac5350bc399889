// The NetCDF module: the tool's calls (netcdf_module.h) mapped onto the
// NetCDF C library. The only file of ours that includes netcdf.h.
#include "netcdf/netcdf_module.h"

#include <netcdf.h>

// HDF5, below the library, prints the error stack of a failed call on every
// thread where its printing was not turned off; the library turns it off on
// the thread of its first call only. A weak reference: the module needs no
// HDF5 to build, and the call is left out where the library has no HDF5.
// NOLINTNEXTLINE(readability-identifier-naming): the library's name
extern "C" int H5Eset_auto2(long long stack, void* report, void* data) __attribute__((weak));

namespace {

int quiet_thread() {
  if (H5Eset_auto2 == nullptr) return NC_NOERR;
  constexpr long long k_default_stack = 0;
  return H5Eset_auto2(k_default_stack, nullptr, nullptr) < 0 ? NC_EHDFERR : NC_NOERR;
}

int create(const char* path, int* file) { return nc_create(path, NC_NETCDF4 | NC_CLOBBER, file); }

nc_type type_of(int type) { return type == plysect_netcdf_int ? NC_INT : NC_FLOAT; }

int global_or(int variable) { return variable == PLYSECT_NETCDF_GLOBAL ? NC_GLOBAL : variable; }

int define_dimension(int file, const char* name, size_t length, int* dimension) {
  return nc_def_dim(file, name, length == 0 ? NC_UNLIMITED : length, dimension);
}

int define_variable(int file, const char* name, int type, int rank, const int* dimensions,
                    int* variable) {
  return nc_def_var(file, name, type_of(type), rank, dimensions, variable);
}

int set_variable_storage(int file, int variable, const size_t* chunk, int deflate_level,
                         const float* fill, size_t cache_bytes) {
  int status = nc_def_var_chunking(file, variable, NC_CHUNKED, chunk);
  if (status == NC_NOERR && deflate_level > 0) {
    status = nc_def_var_deflate(file, variable, 1, 1, deflate_level);
  }
  if (status == NC_NOERR) {
    status = fill ? nc_def_var_fill(file, variable, NC_FILL, fill)
                  : nc_def_var_fill(file, variable, NC_NOFILL, nullptr);
  }
  // Set last: defining the chunks grows the cache to hold several of them.
  // One slot is enough: a chunk is one time step, written whole and once.
  if (status == NC_NOERR) status = nc_set_var_chunk_cache(file, variable, cache_bytes, 1, 1.0f);
  return status;
}

// Typed, so that the library need not look the variable's type up at each
// call.
int put_values(int file, int variable, int type, const size_t* start, const size_t* count,
               const void* values) {
  return type == plysect_netcdf_int
             ? nc_put_vara_int(file, variable, start, count, static_cast<const int*>(values))
             : nc_put_vara_float(file, variable, start, count, static_cast<const float*>(values));
}

int set_variable_cache(int file, int variable, size_t cache_bytes) {
  return nc_set_var_chunk_cache(file, variable, cache_bytes, 1, 1.0f);
}

int put_text_attribute(int file, int variable, const char* name, size_t length, const char* text) {
  return nc_put_att_text(file, global_or(variable), name, length, text);
}

int put_float_attribute(int file, int variable, const char* name, float value) {
  return nc_put_att_float(file, global_or(variable), name, NC_FLOAT, 1, &value);
}

int put_int_attribute(int file, int variable, const char* name, int value) {
  return nc_put_att_int(file, global_or(variable), name, NC_INT, 1, &value);
}

const plysect_netcdf_calls k_calls = {
    PLYSECT_NETCDF_MODULE_VERSION,
    nc_inq_libvers,
    nc_strerror,
    create,
    define_dimension,
    define_variable,
    set_variable_storage,
    put_text_attribute,
    put_float_attribute,
    put_int_attribute,
    nc_enddef,
    put_values,
    nc_sync,
    nc_close,
    set_variable_cache,
    quiet_thread,
};

}  // namespace

extern "C" [[gnu::visibility("default")]] const plysect_netcdf_calls*
plysect_netcdf_module_calls() {
  return &k_calls;
}
