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
#include <string>
#include <utility>

#include "runtime/system_io.h"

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
  unit.holder.store(static_cast<int>(::gettid()));
}

UnitHold::~UnitHold() {
  m_unit.holder.store(0);
  m_unit.state.store(OpenUnit::idle);
}

void claim_end_of_run() {
  if (t_end_step != EndStep::none) return;
  if (g_end_claimed.exchange(1) != 0) wait_for_process_end();  // another thread ends the run
  t_end_step = EndStep::claimed;
  // A futex call is safe in a signal handler, where a claim may be made.
  ::syscall(SYS_futex, &g_end_claimed, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool end_claimed_here() { return t_end_step != EndStep::none; }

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

namespace {

// Takes `unit` for the cut back of the ending: an idle one, or one that the
// calling thread holds (a transfer that the ending interrupted, which never
// resumes: its file is the one most likely to need the cut).
bool take_for_cut(OpenUnit& unit) {
  int expected = OpenUnit::idle;
  if (unit.state.compare_exchange_strong(expected, OpenUnit::ending)) return true;
  if (expected == OpenUnit::held && unit.holder.load() == static_cast<int>(::gettid())) {
    return unit.state.compare_exchange_strong(expected, OpenUnit::ending);
  }
  return false;
}

// Takes `unit` for the end-of-run close: an idle one, or one that the cut
// back took; never one that a transfer holds.
bool take_for_close(OpenUnit& unit) {
  for (const int from : {OpenUnit::idle, OpenUnit::ending}) {
    int expected = from;
    if (unit.state.compare_exchange_strong(expected, OpenUnit::closed)) return true;
  }
  return false;
}

void warn_left_uncut(const OpenUnit& unit) {
  std::string line = "plysect: warning: ";
  line.append(unit.name).append(" ends part-way through a time block and cannot be cut back\n");
  write_all(2, line);
}

template <class Visit>
auto visit_units(Visit visit) -> decltype(visit(std::declval<OpenUnit&>())) {
  for (auto& holder : g_slices) {
    Slice* slice = holder.load();
    if (slice == nullptr) continue;
    for (auto& slot : *slice) {
      OpenUnit* unit = slot.load();
      if (unit == nullptr) continue;
      if (auto result = visit(*unit)) return result;
    }
  }
  return {};
}

}  // namespace

// The length up to the last whole block that the unit's writes got out,
// `length` at least: its own writes end at the descriptor's offset (the size
// of the file could hold an earlier file's bytes past them).
std::int64_t whole_blocks_out(const OpenUnit& unit, std::int64_t length) {
  const std::int64_t step = unit.block_bytes.load();
  const std::int64_t from = unit.blocks_from.load();
  if (step <= 0 || length < from) return length;
  const off_t out = ::lseek(unit.fd, 0, SEEK_CUR);
  if (out <= length) return length;
  return from + (out - from) / step * step;
}

CutFailure leave_units_whole() {
  return visit_units([](OpenUnit& unit) -> CutFailure {
    if (!take_for_cut(unit)) return {};
    const std::int64_t length = unit.cut_to.exchange(-1);
    if (length < 0) return {};
    if (!unit.cuttable) {
      if (unit.warn_uncut) warn_left_uncut(unit);
      return {};
    }
    const std::int64_t kept = whole_blocks_out(unit, length);
    while (::ftruncate(unit.fd, static_cast<off_t>(kept)) != 0) {
      if (errno != EINTR) return {&unit, errno};
    }
    return {};
  });
}

const OpenUnit* close_all_units() {
  claim_end_of_run();
  if (t_end_step == EndStep::closing) return nullptr;  // a failed close ends the run at once
  t_end_step = EndStep::closing;
  return visit_units([](OpenUnit& unit) -> const OpenUnit* {
    if (!take_for_close(unit)) return nullptr;
    if (::close(unit.fd) != 0 && errno != EINTR) {
      unit.close_error = errno;
      return &unit;
    }
    return nullptr;
  });
}

}  // namespace plysect
