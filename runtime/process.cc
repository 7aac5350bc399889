#include "runtime/process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <exception>
#include <new>

#include "runtime/termination.h"

namespace plysect {

namespace {

// Opens the lowest free descriptor, which is `fd` while the lower ones are
// open. Without /dev/null (a bare container) a path descriptor on the root
// stands in: it takes the place, and every read or write on it fails.
void occupy_standard_descriptor(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  if (opened < 0) opened = ::open("/", O_PATH);
  if (opened < 0) ::_exit(127);  // nothing can be opened at all
  if (opened != fd) {
    // A lower descriptor was closed meanwhile: not possible in a process
    // that has not started anything yet; keep the rule anyway.
    ::dup2(opened, fd);
    ::close(opened);
  }
}

[[noreturn]] void on_memory_refused() {
  raise_diagnostic(k_insufficient_memory);
  ::_exit(static_cast<int>(k_insufficient_memory));  // not reached
}

[[noreturn]] void on_uncaught_exception() {
  DiagnosticCode code = k_internal_error;
  if (const std::exception_ptr pending = std::current_exception()) {
    try {
      std::rethrow_exception(pending);
    } catch (const std::bad_alloc&) {
      code = k_insufficient_memory;
    } catch (...) {
    }
  }
  raise_diagnostic(code);
  ::_exit(static_cast<int>(code));  // not reached: a severe diagnostic ends the run
}

}  // namespace

void prepare_process(FaultReport faults) {
  for (const int fd : {0, 1, 2}) occupy_standard_descriptor(fd);
  install_event_handlers(faults);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  std::set_new_handler(on_memory_refused);
  std::set_terminate(on_uncaught_exception);
}

void prepare_helper_process(int keep, const char* name) noexcept {
  leave_events_to_the_run();
  std::set_new_handler(nullptr);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null >= 0 && fd != keep) ::dup2(null, fd);
  }
  if (keep < 0) {
    ::close_range(3, ~0U, 0);
  } else {
    if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
    ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
  }
  ::prctl(PR_SET_NAME, name);
}

}  // namespace plysect
