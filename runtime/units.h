// The registry of open units: every map stream registers itself here under its
// unit number, so the end-of-run close can find and close it. A transfer holds
// its unit for its whole length; the close skips a held unit. A unit that the
// close has taken stays taken: a transfer that starts on it afterwards waits
// for the process to end instead of touching a closed descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace plysect {

// Unit numbers run from 0 to this: room for a layer map on every descriptor
// the system lets one process have (at most 2^20 on Linux).
inline constexpr int k_max_unit_number = (1 << 20) + 63;

struct OpenUnit {
  // `ending`: taken by the ending, which cuts the file back and then closes
  // it; no transfer starts on it any more.
  enum State : int { idle = 0, held = 1, closed = 2, ending = 3 };

  int number = 0;
  int fd = -1;
  std::string name;  // the name shown in diagnostics; fixed once registered
  // A failed close at the end of the run shows the system's reason (with
  // options); the close keeps its errno here.
  bool every_reason = false;
  int close_error = 0;
  std::atomic<int> state{idle};
  std::atomic<int> holder{0};  // the thread (gettid) holding the unit

  // The length to cut the file back to when the run ends (its last whole
  // header or block), or -1 while the file holds whole items only.
  std::atomic<std::int64_t> cut_to{-1};
  // Past `blocks_from` (the end of a whole header), the file holds blocks of
  // `block_bytes` each (0: not known): the ending keeps the whole blocks that
  // a failed or interrupted write got out before cutting back, instead of
  // going back to cut_to.
  std::atomic<std::int64_t> blocks_from{0};
  std::atomic<std::int64_t> block_bytes{0};
  bool cuttable = false;    // a regular file that the run writes
  bool warn_uncut = false;  // say so when the file cannot be cut back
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
// Whether the calling thread has claimed the end of the run.
bool end_claimed_here();
// Waits until some thread has claimed the end of the run, at most `timeout`;
// returns whether one has.
bool wait_for_end_claim(std::chrono::milliseconds timeout);

// What leave_units_whole() could not do: the unit whose cut failed, and the
// system's errno; no unit when every cut succeeded.
struct CutFailure {
  const OpenUnit* unit = nullptr;
  int error = 0;

  explicit operator bool() const { return unit != nullptr; }
};

// Brings every file back to its last whole length: visits the registered
// units in ascending number, takes each one that no other thread holds (no
// transfer starts on it afterwards, and the end-of-run close closes it) and
// cuts a regular file that holds more than its whole items back to them
// (with the whole blocks that its own writes got out past its last whole
// length, for a unit that knows its block size). A
// unit that cannot be cut (a FIFO, a device) is left as it is, with a warning
// line on standard error naming it when the unit asked for one. Stops at the
// first cut that fails.
[[nodiscard]] CutFailure leave_units_whole();

// Claims the end of the run, then visits the registered units in ascending
// number and closes each one that is not held. Returns the unit whose close
// failed (the close stops there), or nullptr. Runs at most once per process:
// a second call on the thread that runs the close returns nullptr at once (the
// caller then ends the process).
[[nodiscard]] const OpenUnit* close_all_units();

}  // namespace plysect
