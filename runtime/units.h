// The registry of open units: every map stream registers itself here under its
// unit number, so the end-of-run close can find and close it. A transfer holds
// its unit for its whole length; the close skips a held unit. A unit that the
// close has taken stays taken: a transfer that starts on it afterwards waits
// for the process to end instead of touching a closed descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace plysect {

// Unit numbers run from 0 to this: room for a layer map on every descriptor
// the system lets one process have (at most 2^20 on Linux).
inline constexpr int k_max_unit_number = (1 << 20) + 63;

struct OpenUnit {
  enum State : int { idle = 0, held = 1, closed = 2 };

  int number = 0;
  int fd = -1;
  std::string name;  // the name shown in diagnostics; fixed once registered
  // A failed close at the end of the run shows the system's reason (with
  // options); the close keeps its errno here.
  bool every_reason = false;
  int close_error = 0;
  std::atomic<int> state{idle};
};

// Registers `unit` (number 0 to k_max_unit_number, not yet registered).
void register_unit(OpenUnit& unit);
// Forgets `unit`; it is not closed. For streams that go away before the end.
void unregister_unit(OpenUnit& unit);

// Holds a unit for the length of one transfer.
class UnitHold {
 public:
  explicit UnitHold(OpenUnit& unit);
  ~UnitHold();
  UnitHold(const UnitHold&) = delete;
  UnitHold& operator=(const UnitHold&) = delete;

 private:
  OpenUnit& m_unit;
};

// Claims the end of the run for the calling thread, so that only one way of
// ending (a normal end, a refusal, a diagnostic, a console event) prints
// anything. Returns at once when this thread holds the claim already; waits
// for the process to end when another thread holds it.
void claim_end_of_run();
// Waits until some thread has claimed the end of the run, at most `timeout`;
// returns whether one has.
bool wait_for_end_claim(std::chrono::milliseconds timeout);

// Claims the end of the run, then visits the registered units in ascending
// number and closes each one that is not held. Returns the unit whose close
// failed (the close stops there), or nullptr. Runs at most once per process:
// a second call on the thread that runs the close returns nullptr at once (the
// caller then ends the process).
[[nodiscard]] const OpenUnit* close_all_units();

}  // namespace plysect
