#include "netcdf/netcdf_library.h"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "netcdf/netcdf_module.h"

namespace plysect {

#ifdef PLYSECT_HAVE_NETCDF
namespace {

// The directory of the running executable, with its symbolic links resolved:
// the module lies beside the real file.
std::string executable_directory() {
  std::vector<char> buffer(PATH_MAX);
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return {};
  std::string path(buffer.data(), static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/'));
}

const plysect_netcdf_calls* g_calls = nullptr;

// The largest block that a NetCDF run takes from the heap rather than by
// mapping it.
constexpr int k_heap_block_limit = 32 * 1024 * 1024;

}  // namespace
#endif

void make_netcdf_heap_room() noexcept {
  static bool made = false;
  if (made) return;
  made = true;
#if !defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t k_room = std::size_t{16} << 20;
  constexpr std::uintptr_t k_huge_page = std::uintptr_t{2} << 20;
  // Taken from the heap (the module set its block limit above it) and given
  // back at once: the heap keeps it (its trim threshold is above it too), and
  // the next blocks come from it.
  void* const piece = std::malloc(k_room);
  if (piece == nullptr) return;
  const auto first = reinterpret_cast<std::uintptr_t>(piece);
  const std::uintptr_t start = (first + k_huge_page - 1) & ~(k_huge_page - 1);
  const std::uintptr_t end = (first + k_room) & ~(k_huge_page - 1);
  // An address range for the system, not an object of ours.
  void* const room = reinterpret_cast<void*>(start);  // NOLINT(performance-no-int-to-ptr)
  ::madvise(room, end - start, MADV_HUGEPAGE);
  std::free(piece);
#endif
}

bool netcdf_available() {
#ifdef PLYSECT_HAVE_NETCDF
  return true;
#else
  return false;
#endif
}

#ifndef PLYSECT_HAVE_NETCDF
const plysect_netcdf_calls* load_netcdf_module(std::string& reason) {
  reason = "this plysect was built without NetCDF";
  return nullptr;
}
#else
const plysect_netcdf_calls* load_netcdf_module(std::string& reason) {
  if (g_calls != nullptr) return g_calls;
  // Read by HDF5 whenever it opens a file.
  ::setenv("HDF5_USE_FILE_LOCKING", "FALSE", 1);

  const std::string directory = executable_directory();
  const std::vector<std::string> candidates = {
      directory + "/" PLYSECT_NETCDF_MODULE_FILE,
      directory + "/" PLYSECT_NETCDF_MODULE_DIR "/" PLYSECT_NETCDF_MODULE_FILE,
  };
  reason.clear();
  for (const std::string& candidate : candidates) {
    if (::access(candidate.c_str(), F_OK) != 0) continue;
    void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      reason = ::dlerror();
      return nullptr;
    }
    using Entry = const plysect_netcdf_calls* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(module, PLYSECT_NETCDF_MODULE_ENTRY));
    const plysect_netcdf_calls* calls = entry ? entry() : nullptr;
    if (calls == nullptr || calls->version != PLYSECT_NETCDF_MODULE_VERSION) {
      reason = "the NetCDF module " + candidate + " does not belong to this plysect";
      return nullptr;
    }
    // The library takes and gives back the same large blocks for every
    // chunk (a compressor's state of a quarter MiB, among others): kept in
    // the heap, instead of mapped afresh and cleared by the system each time,
    // they cost their page faults once. (Compressed files were written 15 to
    // 30 times slower without.) The writing processes inherit this.
    ::mallopt(M_MMAP_THRESHOLD, k_heap_block_limit);
    ::mallopt(M_TRIM_THRESHOLD, 2 * k_heap_block_limit);
    g_calls = calls;
    return g_calls;
  }
  reason = "the NetCDF module " PLYSECT_NETCDF_MODULE_FILE " is missing (looked in " + directory +
           " and " + directory + "/" PLYSECT_NETCDF_MODULE_DIR ")";
  return nullptr;
}
#endif

}  // namespace plysect
