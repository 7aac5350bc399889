// The NetCDF layer maps of a run of several, written by writing processes
// (netcdf_writing.h): one per processor and at most k_most_processes (fewer
// where their steps would not fit in the run's memory), each a
// fork of the run (netcdf_writing_process.h) made before any layer map, that
// makes its files through the library and carries out their calls in the
// order they come. The main flow arranges each time step's rows in a buffer
// of memory that it shares with them and hands it over; while the writing
// processes append, it reads the next values. A step of a regular file's
// layer, every substance, goes to its process as a place in the input
// instead, which the process reads itself.
//
// The files are made side by side once every layer map is claimed (at the
// first step or close), so that a run refused at a later layer map's claim
// has made none through the library. Every failure is raised on the main
// flow: a close's at once, a create's or a step's at the next call here once
// it is known (a create's after every file asked for is made: that of the
// first file in order that could not be). A writing process takes no console
// event (the run's ending tells it what to do): it closes the files it
// holds, each with its whole steps, and ends when the run's connection to it
// closes, at the run's end or when the run is gone. It holds the lock of
// each of its files while the file is open, so that no other run takes the
// file before it is done. A writing process that dies fails its files, and
// the run ends with the diagnostic of the first.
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
#include "netcdf/netcdf_wire.h"
#include "netcdf/netcdf_writing.h"

struct plysect_netcdf_calls;

namespace plysect {

class NetcdfProcessWriting final : public NetcdfWriting {
 public:
  // The most writing processes of a run: each costs the library's memory.
  static constexpr std::size_t k_most_processes = 4;

  // As start_netcdf_writing() (netcdf_road.h) says; takes the memory (shared with the
  // processes) and starts them now. None may start: see started().
  NetcdfProcessWriting(const plysect_netcdf_calls& calls, std::size_t files, std::size_t step_bytes,
                       bool each_holds_a_step);
  // Lets the writing processes go (each closes what it holds) and waits for
  // them.
  ~NetcdfProcessWriting() override;
  NetcdfProcessWriting(const NetcdfProcessWriting&) = delete;
  NetcdfProcessWriting& operator=(const NetcdfProcessWriting&) = delete;

  // Whether a writing process started: without one, nothing here writes.
  bool started() const { return !m_lanes.empty(); }

  void create(std::size_t slot, const NetcdfStepTarget& target, const std::string& path,
              const NetcdfLayerDescription& description, int lock) override;
  Buffer take_buffer() override;
  void give_back(const Buffer& buffer) noexcept override;
  void hand_over(std::size_t slot, std::int32_t itime, const Buffer& buffer,
                 std::size_t rows) override;
  // False only for a process that does not read the input.
  bool append_from_input(std::size_t slot, std::int32_t itime, MapStream& input,
                         std::uint64_t offset, std::size_t length,
                         std::span<const std::int32_t> substances) override;
  // The first close asks every writing process to close all the files whose
  // steps are all handed over by then (the run's end), side by side.
  NetcdfOutcome close(std::size_t slot) override;
  // Once every file is closed or given up, the writing processes end (and
  // are waited for).
  void close_at_ending(std::size_t slot) noexcept override;
  bool made(std::size_t slot) const override { return m_files[slot].made; }

 private:
  using Op = NetcdfOp;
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
    // The substances that the process gathers from the input's steps, once
    // told.
    std::optional<std::vector<std::int32_t>> substances;
  };
  // A step that uses no buffer.
  static constexpr std::size_t k_no_buffer = SIZE_MAX;
  // The steps read from the input that wait in a writing process at most.
  static constexpr std::size_t k_steps_waiting = 3;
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
  bool send(Lane& lane, const NetcdfRequest& request, std::span<const char> payload,
            int descriptor);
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
};

}  // namespace plysect
