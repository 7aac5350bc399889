#include "console/units.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "console/termination.h"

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
std::atomic<bool> g_end_claimed{false};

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
  if (g_end_claimed.exchange(true)) wait_for_process_end();  // another thread ends the run
  t_end_step = EndStep::claimed;
}

void close_all_units() {
  claim_end_of_run();
  if (t_end_step == EndStep::closing) return;  // a failed close ends the run at once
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
        raise_fatal(k_close_error, unit->number, unit->name);
      }
    }
  }
}

}  // namespace plysect
