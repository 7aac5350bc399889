// Where the NetCDF library runs for a run's layer maps, and the memory that
// carries their time steps there.
//
// The library takes one call at a time (HDF5 below it holds one lock for all
// its calls), and its calls are most of a NetCDF run's time. So the layer
// maps are shared out among writing processes, one per processor and at most
// k_most_processes: each is a fork of the run, made before any layer map,
// that makes its files through the library and carries out their calls in
// the order they come. The main flow arranges each time step's rows in a
// buffer of memory that it shares with them and hands it over; while the
// writing processes append, it reads the next values. When the system gives
// no process, the main flow makes every call itself; the files come out the
// same.
//
// The files are made side by side once every layer map is claimed (at the
// first step or close), so that a run refused at a later layer map's claim
// has made none through the library. Every failure is raised on the main
// flow: a close's at once, a create's or a step's at the next call here once
// it is known (a create's after every file asked for is made: that of the
// first file in order that could not be; a failed file's later steps are
// left out, and the file is left as its last sync left it). A writing process takes no
// console event (the run's ending tells it what to do): it closes the files
// it holds, each with its whole steps, and ends when the run's connection to
// it closes, at the run's end or when the run is gone. It holds the lock of
// each of its files while the file is open, so that no other run takes the
// file before it is done.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mapfile/map_stream.h"
#include "netcdf/netcdf_library_file.h"

struct plysect_netcdf_calls;

namespace plysect {

// Raises the failures of a layer map on the main flow: its writer.
class NetcdfStepTarget {
 public:
  [[noreturn]] virtual void raise_creation_failure(const NetcdfFailure& failure) const = 0;
  [[noreturn]] virtual void raise_failure(const NetcdfFailure& failure) const = 0;

 protected:
  ~NetcdfStepTarget() = default;
};

class NetcdfWriting {
 public:
  // The most writing processes of a run: each costs the library's memory.
  static constexpr std::size_t k_most_processes = 4;

  // One buffer of step memory, the main flow's until it is handed over or
  // given back.
  struct Buffer {
    std::size_t index = 0;
    std::span<std::byte> bytes;
  };

  // For `files` layer maps (slots 0 to files - 1) whose steps hold
  // `step_bytes` each. `each_holds_a_step`: every file's writer holds its
  // step until its block has come whole (an input read as a stream), so
  // that there must be a buffer for each. Takes the memory and starts the
  // writing processes now: a run without the memory ends with error 41.
  NetcdfWriting(const plysect_netcdf_calls& calls, std::size_t files, std::size_t step_bytes,
                bool each_holds_a_step);
  // Lets the writing processes go (each closes what it holds) and waits for
  // them.
  ~NetcdfWriting();
  NetcdfWriting(const NetcdfWriting&) = delete;
  NetcdfWriting& operator=(const NetcdfWriting&) = delete;

  // Creates layer map `slot` at `path` through the library, as `description`
  // says; `lock`, a descriptor sharing the file's lock (ours), is the writing
  // process's until the file is closed. `target` raises the file's failures,
  // this one's with the others'.
  void create(std::size_t slot, const NetcdfStepTarget& target, const std::string& path,
              const NetcdfLayerDescription& description, int lock);
  // A free buffer; waits until a step's buffer comes back.
  Buffer take_buffer();
  // A buffer taken and not handed over (a block that the input cut short).
  void give_back(const Buffer& buffer) noexcept;
  // Appends the first `rows` bytes of `buffer` as the step of time `itime` to
  // layer map `slot`; the buffer comes back once the step is in the file.
  void hand_over(std::size_t slot, std::int32_t itime, const Buffer& buffer, std::size_t rows);
  // Appends the step of time `itime` to layer map `slot` from `input`, where
  // its values lie from `offset` as a map file's block holds them (`length`
  // bytes, the layer's segments with all their substances): its writing
  // process reads and arranges them itself, so that they pass through no
  // other memory. False when there is no writing process (the caller then
  // reads the values and hands them over). A read that fails or meets the
  // end of the input leaves the step out and ends the run with error 39 or
  // 24 on the input.
  bool append_from_input(std::size_t slot, std::int32_t itime, MapStream& input,
                         std::uint64_t offset, std::size_t length);
  // Closes layer map `slot` once its steps are in; its failure, if any. The
  // first close asks every writing process to close all the files whose
  // steps are all handed over by then (the run's end), side by side.
  std::optional<NetcdfFailure> close(std::size_t slot);
  // The ending of a run: lets the steps handed over go out, then closes the
  // file through the library, whatever it says, unless one of its own calls
  // failed (or it is closed already). Raises nothing. Once every file is
  // closed or given up, the writing processes end (and are waited for).
  void close_at_ending(std::size_t slot) noexcept;
  // Whether layer map `slot` was made through the library (and not lost with
  // its writing process before it was).
  bool made(std::size_t slot) const { return m_files[slot].made; }

 private:
  enum class Op : std::uint32_t;
  struct Request;
  struct Reply;
  // A request sent to a writing process whose reply has not come yet.
  struct Sent {
    Op op;
    std::size_t slot;
    std::size_t buffer;
  };
  struct Lane {
    pid_t pid = -1;
    int connection = -1;
    std::deque<Sent> sent;
    bool lost = false;       // the process ended, or its connection broke
    bool has_input = false;  // the process holds the input's descriptor
  };
  // A step that uses no buffer.
  static constexpr std::size_t k_no_buffer = SIZE_MAX;
  // The steps read from the input that wait in a writing process at most.
  static constexpr std::size_t k_steps_waiting = 3;
  class FileTable;
  // A file to make, not yet asked of its writing process.
  struct Undispatched {
    std::string path;
    NetcdfLayerDescription description;
    int lock = -1;
  };
  // What the main flow knows of one layer map.
  struct File {
    const NetcdfStepTarget* target = nullptr;  // once the writer asked for the file
    std::optional<Undispatched> undispatched;
    bool made = false;
    bool failed = false;      // a call failed, or its process was lost: no more steps
    bool done = false;        // closed, or given up at the ending
    bool close_sent = false;  // asked of its writing process
    bool close_answered = false;
    std::optional<NetcdfFailure> close_failure;  // once answered
  };

  bool start_process(std::size_t files, std::size_t processes);
  Lane& lane_of(std::size_t slot) { return m_lanes[slot % m_lanes.size()]; }
  bool send(Lane& lane, const Request& request, std::span<const char> payload, int descriptor);
  // Reads one reply of `lane` and books it; false when the lane is lost.
  // `ending`: an interruption does not end the run here.
  bool receive(Lane& lane, bool ending, std::optional<NetcdfFailure>* failure);
  // Waits for the reply to the request `op` on `slot`; its failure.
  std::optional<NetcdfFailure> wait_for(Lane& lane, Op op, std::size_t slot, bool ending);
  void lose(Lane& lane);
  // Books the outcome of a request: a step's buffer back, a file made, a
  // close's result.
  void book(const Sent& sent, const std::optional<NetcdfFailure>& outcome);
  // Once every file is closed or given up: lets the writing processes go and
  // waits for their end, so that none outlives the run (a system whose first
  // process reaps nothing would keep them).
  void end_processes_when_done() noexcept;
  void end_processes() noexcept;
  void close_at_ending_through_process(std::size_t slot) noexcept;
  // Asks the writing processes for the files not asked for yet.
  void dispatch_creates();
  void dispatch_create(std::size_t slot);
  // Waits until every file asked for is made; raises the failure of the
  // first that is not.
  void settle_creates();
  void book_creation(std::size_t slot, const std::optional<NetcdfFailure>& failure);
  void book_close(std::size_t slot, const std::optional<NetcdfFailure>& failure);
  void book_step(std::size_t slot, std::size_t buffer, const std::optional<NetcdfFailure>& failure);
  void raise_pending_failure();

  const plysect_netcdf_calls& m_calls;
  std::size_t m_step_bytes;
  std::size_t m_memory_bytes = 0;
  std::byte* m_memory = nullptr;  // shared with the writing processes
  std::vector<std::size_t> m_free;
  std::vector<File> m_files;
  std::optional<std::pair<std::size_t, NetcdfFailure>> m_failure;           // not yet raised
  std::optional<std::pair<std::size_t, NetcdfFailure>> m_creation_failure;  // the first file's
  std::size_t m_creates_sent = 0;                                           // not yet answered
  std::vector<Lane> m_lanes;
  int m_input_unit = 0;
  std::string m_input_name;
  std::unique_ptr<FileTable> m_table;  // without writing processes
};

}  // namespace plysect
