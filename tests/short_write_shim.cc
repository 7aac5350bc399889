// A library that the tests preload into the plysect binary so that writes to
// standard output come back short, as they may on a pipe, a terminal or a
// file system that is filling up. With PLYSECT_SHORT_WRITE=N in the
// environment each write(1, ...) hands at most N bytes to the system, and the
// second such write fails once with EINTR before anything is written. Without
// the variable every write passes unchanged.
// Built without sanitizers: it is loaded before the binary's own libraries.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

using WriteCall = ssize_t (*)(int, const void*, size_t);

WriteCall g_write = nullptr;
size_t g_cap = 0;
int g_calls = 0;

__attribute__((constructor)) void load_shim() {
  g_write = reinterpret_cast<WriteCall>(dlsym(RTLD_NEXT, "write"));
  if (const char* cap = std::getenv("PLYSECT_SHORT_WRITE")) {
    g_cap = static_cast<size_t>(std::strtoul(cap, nullptr, 10));
  }
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
  if (fd == 1 && g_cap > 0) {
    if (++g_calls == 2) {
      errno = EINTR;
      return -1;
    }
    if (size > g_cap) size = g_cap;
  }
  return g_write(fd, buffer, size);
}
