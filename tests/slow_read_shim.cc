// A library that the cluster tests preload into the plysect binary so that a
// cut lasts long enough to be cancelled, or to run past a job's time limit,
// while it writes. With PLYSECT_SLOW_READ=MS in the environment, every read
// of a map file (a regular file whose name ends in .map) opened for reading
// only, the input, first sleeps MS milliseconds: read, pread and
// copy_file_range from it. A signal that interrupts the sleep interrupts the
// call (EINTR), as it would a slow read of a network file system, so that
// the tool's ending sees it at once. Layer maps, which are opened for
// writing, and every other file are read at full speed, and without the
// variable nothing changes. Built without sanitizers: it is loaded before
// the binary's own libraries.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

using ReadCall = ssize_t (*)(int, void*, size_t);
using PreadCall = ssize_t (*)(int, void*, size_t, off_t);
using CopyCall = ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int);

ReadCall g_read = nullptr;
PreadCall g_pread = nullptr;
CopyCall g_copy = nullptr;
long g_delay_ms = 0;

__attribute__((constructor)) void load_shim() {
  if (g_read != nullptr) return;
  g_read = reinterpret_cast<ReadCall>(dlsym(RTLD_NEXT, "read"));
  g_pread = reinterpret_cast<PreadCall>(dlsym(RTLD_NEXT, "pread64"));
  g_copy = reinterpret_cast<CopyCall>(dlsym(RTLD_NEXT, "copy_file_range"));
  if (const char* given = std::getenv("PLYSECT_SLOW_READ")) {
    g_delay_ms = std::strtol(given, nullptr, 10);
  }
}

bool is_input_map(int fd) {
  const int saved = errno;
  bool input = false;
  struct stat status {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY && ::fstat(fd, &status) == 0 &&
      S_ISREG(status.st_mode)) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    input = length > 4 && std::strncmp(target + length - 4, ".map", 4) == 0;
  }
  errno = saved;
  return input;
}

// False when a signal interrupted the sleep; errno is then EINTR.
bool slow_down(int fd) {
  if (g_delay_ms <= 0 || !is_input_map(fd)) return true;
  const timespec delay{g_delay_ms / 1000, (g_delay_ms % 1000) * 1000000L};
  return ::nanosleep(&delay, nullptr) == 0;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  load_shim();  // another library's constructor may read before ours ran
  if (!slow_down(fd)) return -1;
  return g_read(fd, buffer, size);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
  load_shim();
  if (!slow_down(fd)) return -1;
  return g_pread(fd, buffer, size, offset);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  load_shim();
  if (!slow_down(fd)) return -1;
  return g_pread(fd, buffer, size, offset);
}

extern "C" ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset,
                                   size_t size, unsigned int flags) {
  load_shim();
  if (!slow_down(in)) return -1;
  return g_copy(in, in_offset, out, out_offset, size, flags);
}
