// A library that the tests preload into the plysect binary to make the calls
// on its open-file limit fail with EPERM, as PLYSECT_RLIMIT_FAIL names:
//   get   getrlimit(RLIMIT_NOFILE)
//   set   setrlimit(RLIMIT_NOFILE)
// Other limits pass through.
#include <dlfcn.h>
#include <sys/resource.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using GetCall = int (*)(__rlimit_resource_t, rlimit*);
using SetCall = int (*)(__rlimit_resource_t, const rlimit*);

bool failing(const char* call, __rlimit_resource_t resource) {
  const char* fail = std::getenv("PLYSECT_RLIMIT_FAIL");
  return resource == RLIMIT_NOFILE && fail != nullptr && std::strcmp(fail, call) == 0;
}

}  // namespace

extern "C" int getrlimit(__rlimit_resource_t resource, rlimit* limit) {
  if (failing("get", resource)) {
    errno = EPERM;
    return -1;
  }
  static const auto next = reinterpret_cast<GetCall>(dlsym(RTLD_NEXT, "getrlimit"));
  return next(resource, limit);
}

extern "C" int setrlimit(__rlimit_resource_t resource, const rlimit* limit) {
  if (failing("set", resource)) {
    errno = EPERM;
    return -1;
  }
  static const auto next = reinterpret_cast<SetCall>(dlsym(RTLD_NEXT, "setrlimit"));
  return next(resource, limit);
}
