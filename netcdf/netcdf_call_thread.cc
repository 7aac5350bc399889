/*
 * Runs calls on one worker thread handed over through a shared mutex: run() stores the call and
 * sets m_busy, serve() takes it, runs it with the mutex released, stores its outcome and clears
 * m_busy, and wait() blocks until m_busy is clear. One condition variable signals changes both
 * ways, and the destructor sets m_stop so serve() returns.
 */
#include "netcdf/netcdf_call_thread.h"

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "netcdf/netcdf_module.h"

namespace plysect {

std::unique_ptr<NetcdfCallThread> NetcdfCallThread::start(const plysect_netcdf_calls& calls) {
  std::unique_ptr<NetcdfCallThread> thread(new NetcdfCallThread);
  try {
    // calls is captured by reference, so it must outlive the thread.
    thread->m_thread = std::thread([raw = thread.get(), &calls] { raw->serve(calls); });
  } catch (const std::system_error&) {
    // No thread could be started, so the caller makes its calls itself.
    return nullptr;
  }
  return thread;
}

NetcdfCallThread::~NetcdfCallThread() {
  if (!m_thread.joinable()) return;  // the system gave none
  {
    const std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

void NetcdfCallThread::run(Call call) {
  {
    const std::lock_guard lock(m_mutex);
    m_call = std::move(call);
    m_busy = true;
  }
  m_changed.notify_all();
}

NetcdfOutcome NetcdfCallThread::wait() noexcept {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [this] { return !m_busy; });
  // Resets the stored outcome, so a later wait without a call returns a default one.
  return std::exchange(m_outcome, NetcdfOutcome{});
}

void NetcdfCallThread::serve(const plysect_netcdf_calls& calls) {
  // A failure comes back as its status, whose text the run gives.
  calls.quiet_thread();
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [this] { return m_busy || m_stop; });
    // m_stop ends the loop only when no call is pending, so a started call finishes first.
    if (!m_busy) return;
    const Call call = std::move(m_call);
    lock.unlock();
    NetcdfOutcome outcome;
    try {
      outcome = call();
    } catch (const std::bad_alloc&) {
      // An allocation failure becomes an ENOMEM outcome instead of escaping the thread, which
      // would terminate the run.
      outcome = Failed(NetcdfFailure{ENOMEM, 0});
    }
    lock.lock();
    m_outcome = outcome;
    m_busy = false;
    m_changed.notify_all();
  }
}

}  // namespace plysect
