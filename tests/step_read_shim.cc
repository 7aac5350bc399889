// A library that the tests preload into the plysect binary so that a NetCDF
// run's writing process fails to read a step from the input. With
// PLYSECT_STEP_READ=N:eio (or N:end) in the environment, the Nth read by
// position of a map file (a name ending in .map) in a process named
// plysect-netcdf fails with EIO (or meets the end of the file). Without the
// variable every read passes unchanged, and other processes' reads always do.
// Built without sanitizers: it is loaded before the binary's own libraries.
#include <dlfcn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using PreadCall = ssize_t (*)(int, void*, size_t, off_t);

PreadCall g_pread = nullptr;
long g_fail_at = 0;
bool g_end = false;
long g_calls = 0;

__attribute__((constructor)) void load_shim() {
  g_pread = reinterpret_cast<PreadCall>(dlsym(RTLD_NEXT, "pread64"));
  if (const char* given = std::getenv("PLYSECT_STEP_READ")) {
    g_fail_at = std::strtol(given, nullptr, 10);
    g_end = std::strstr(given, ":end") != nullptr;
  }
}

bool is_step_read(int fd) {
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name) != 0 || std::strcmp(name, "plysect-netcdf") != 0) return false;
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  return length > 4 && std::strncmp(target + length - 4, ".map", 4) == 0;
}

ssize_t shimmed(int fd, void* buffer, size_t size, off_t offset) {
  if (g_fail_at > 0 && is_step_read(fd) && ++g_calls == g_fail_at) {
    if (g_end) return 0;
    errno = EIO;
    return -1;
  }
  return g_pread(fd, buffer, size, offset);
}

}  // namespace

extern "C" ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
  return shimmed(fd, buffer, size, offset);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  return shimmed(fd, buffer, size, offset);
}
