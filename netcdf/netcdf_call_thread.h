// Calls of the NetCDF library made on a thread of the run, one at a time,
// while the main flow reads and arranges the next values. The library is not
// made for threads: it is called by one thread at a time, so the main flow
// waits for the call under way (wait()) before any call of its own. The
// thread has the blocked signals of the thread that made it (the main
// flow's), so events still reach the run's own handling.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "netcdf/netcdf_library_file.h"

struct plysect_netcdf_calls;

namespace plysect {

class NetcdfCallThread {
 public:
  using Call = std::function<NetcdfOutcome()>;

  // A thread for the calls of the library that `calls` reach, or none where
  // the system gives none (the caller then makes its calls itself).
  static std::unique_ptr<NetcdfCallThread> start(const plysect_netcdf_calls& calls);

  // Waits for the call under way, then ends the thread.
  ~NetcdfCallThread();
  NetcdfCallThread(const NetcdfCallThread&) = delete;
  NetcdfCallThread& operator=(const NetcdfCallThread&) = delete;

  // Starts `call` on the thread; the call before must have been waited for.
  void run(Call call);
  // Waits for the call under way, if any: its outcome.
  NetcdfOutcome wait() noexcept;

 private:
  NetcdfCallThread() = default;
  void serve(const plysect_netcdf_calls& calls);

  std::mutex m_mutex;
  std::condition_variable m_changed;
  Call m_call;
  NetcdfOutcome m_outcome;
  bool m_busy = false;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace plysect
