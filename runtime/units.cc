#include "runtime/units.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace plysect {

namespace {

// The registry in slices of 64 units, a slice made when its first unit
// registers (on the main flow) and never freed, so that the end-of-run close
// on another thread can walk it at any moment without a lock.
constexpr std::size_t k_slice_size = 64;
constexpr std::size_t k_slices = (k_max_unit_number + k_slice_size) / k_slice_size;
using Slice = std::array<std::atomic<OpenUnit*>, k_slice_size>;
std::array<std::atomic<Slice*>, k_slices> g_slices{};

std::atomic<OpenUnit*>& slot_of(int number) {
  const auto index = static_cast<std::size_t>(number);
  std::atomic<Slice*>& holder = g_slices[index / k_slice_size];
  Slice* slice = holder.load();
  if (slice == nullptr) {
    slice = new Slice{};
    holder.store(slice);
  }
  return (*slice)[index % k_slice_size];
}
// 1 once a thread has claimed the end of the run; a futex word, so that a
// thread can wait for the claim.
std::atomic<std::uint32_t> g_end_claimed{0};
static_assert(sizeof g_end_claimed == 4);

// How far the calling thread has come with the end of the run.
enum class EndStep { none, claimed, closing };
thread_local EndStep t_end_step = EndStep::none;

[[noreturn]] void wait_for_process_end() {
  for (;;) ::pause();
}

}  // namespace

void register_unit(OpenUnit& unit) {
  if (unit.number < 0 || unit.number > k_max_unit_number) std::abort();
  OpenUnit* expected = nullptr;
  if (!slot_of(unit.number).compare_exchange_strong(expected, &unit)) {
    std::abort();  // two streams under one unit number is a bug
  }
}

void unregister_unit(OpenUnit& unit) {
  OpenUnit* expected = &unit;
  slot_of(unit.number).compare_exchange_strong(expected, nullptr);
}

UnitHold::UnitHold(OpenUnit& unit) : m_unit(unit) {
  int expected = OpenUnit::idle;
  if (!unit.state.compare_exchange_strong(expected, OpenUnit::held)) {
    // The end-of-run close has taken the unit: the run is ending.
    wait_for_process_end();
  }
}

UnitHold::~UnitHold() { m_unit.state.store(OpenUnit::idle); }

void claim_end_of_run() {
  if (t_end_step != EndStep::none) return;
  if (g_end_claimed.exchange(1) != 0) wait_for_process_end();  // another thread ends the run
  t_end_step = EndStep::claimed;
  // A futex call is safe in a signal handler, where a claim may be made.
  ::syscall(SYS_futex, &g_end_claimed, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool wait_for_end_claim(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (g_end_claimed.load() == 0) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>((left - seconds) / std::chrono::nanoseconds(1))};
    // Returns at the wake, at the timeout, on a signal, or at once when the
    // word is no longer 0; the loop looks again in every case.
    ::syscall(SYS_futex, &g_end_claimed, FUTEX_WAIT_PRIVATE, 0, &wait, nullptr, 0);
  }
  return true;
}

const OpenUnit* close_all_units() {
  claim_end_of_run();
  if (t_end_step == EndStep::closing) return nullptr;  // a failed close ends the run at once
  t_end_step = EndStep::closing;
  for (auto& holder : g_slices) {
    Slice* slice = holder.load();
    if (slice == nullptr) continue;
    for (auto& slot : *slice) {
      OpenUnit* unit = slot.load();
      if (unit == nullptr) continue;
      int expected = OpenUnit::idle;
      if (!unit->state.compare_exchange_strong(expected, OpenUnit::closed)) continue;
      if (::close(unit->fd) != 0 && errno != EINTR) {
        unit->close_error = errno;
        return unit;
      }
    }
  }
  return nullptr;
}

}  // namespace plysect
