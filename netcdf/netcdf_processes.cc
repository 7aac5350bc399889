#include "netcdf/netcdf_processes.h"

#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "netcdf/netcdf_writing_process.h"
#include "runtime/events.h"
#include "runtime/termination.h"

namespace plysect {

namespace {

using Clock = std::chrono::steady_clock;

// How long the end of a run waits for its writing processes to end.
constexpr std::chrono::seconds k_process_end_wait{2};

// The memory of a run of NetCDF layer maps stays within about 32 MiB besides
// the library's own for each file (about 2 MiB): the main flow takes about
// k_main_flow_bytes of it, each writing process a step's rows besides its
// own start and a piece read (k_process_bytes).
constexpr std::size_t k_mib = std::size_t{1} << 20;
constexpr std::size_t k_run_bytes = 32 * k_mib;
constexpr std::size_t k_main_flow_bytes = 12 * k_mib;
constexpr std::size_t k_process_bytes = 4 * k_mib;

// The writing processes whose steps fit in the run's memory: fewer for
// large steps, one at least.
std::size_t processes_within_memory(std::size_t step_bytes) {
  const std::size_t each = k_process_bytes + std::min(step_bytes, k_run_bytes);
  return std::max<std::size_t>(1, (k_run_bytes - k_main_flow_bytes) / each);
}

std::size_t processors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

}  // namespace

bool NetcdfProcessWriting::start_process(std::size_t files, std::size_t processes) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return false;
  }
  if (pid > 0) {
    ::close(ends[1]);
    Lane& lane = m_lanes.emplace_back();
    lane.pid = pid;
    lane.connection = ends[0];
    return true;
  }

  // The writing process.
  run_netcdf_writing_process(ends[1],
                             {.calls = &m_calls,
                              .files = files,
                              .own_files = (files - m_lanes.size() + processes - 1) / processes,
                              .memory = {m_memory, m_memory_bytes},
                              .step_bytes = m_step_bytes});
}

NetcdfProcessWriting::NetcdfProcessWriting(const plysect_netcdf_calls& calls, std::size_t files,
                                           std::size_t step_bytes, bool each_holds_a_step)
    : m_calls(calls), m_step_bytes(step_bytes), m_files(files) {
  const std::size_t processes =
      std::min({files, processors(), k_most_processes, processes_within_memory(step_bytes)});
  // Each process has a step under way and one waiting, and the main flow
  // fills one; or, when every writer holds its step, one more a process.
  const std::size_t buffers = each_holds_a_step ? files + processes : 2 * processes + 1;
  if (step_bytes > 0 && buffers > std::numeric_limits<std::size_t>::max() / step_bytes) {
    raise_diagnostic(k_insufficient_memory);
  }
  m_memory_bytes = buffers * step_bytes;
  if (m_memory_bytes > 0) {
    void* memory =
        ::mmap(nullptr, m_memory_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) raise_diagnostic(k_insufficient_memory);
    m_memory = static_cast<std::byte*>(memory);
  }
  for (std::size_t i = buffers; i > 0; --i) m_free.push_back(i - 1);

  for (std::size_t i = 0; i < processes; ++i) {
    if (!start_process(files, processes)) break;
  }
}

NetcdfProcessWriting::~NetcdfProcessWriting() {
  for (File& file : m_files) {
    if (file.undispatched && file.undispatched->lock >= 0) ::close(file.undispatched->lock);
  }
  end_processes();
  if (m_memory != nullptr) ::munmap(m_memory, m_memory_bytes);
}

void NetcdfProcessWriting::end_processes_when_done() noexcept {
  // The writers that the run did not make before it ended have no file.
  for (File& file : m_files) {
    if (file.target == nullptr) file.done = true;
  }
  if (std::all_of(m_files.begin(), m_files.end(), [](const File& file) { return file.done; })) {
    end_processes();
  }
}

void NetcdfProcessWriting::end_processes() noexcept {
  // A writing process ends when its connection closes, after closing what it
  // still holds: at once, when the run closed its files. One that does not
  // end within a while is left to end on its own.
  for (Lane& lane : m_lanes) {
    if (lane.connection >= 0) ::close(std::exchange(lane.connection, -1));
    lane.lost = true;
  }
  const auto deadline = Clock::now() + k_process_end_wait;
  for (Lane& lane : m_lanes) {
    while (lane.pid > 0) {
      const pid_t ended = ::waitpid(lane.pid, nullptr, WNOHANG);
      if (ended == lane.pid || (ended < 0 && errno != EINTR)) lane.pid = -1;
      if (lane.pid > 0 && Clock::now() > deadline) break;
      if (lane.pid > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void NetcdfProcessWriting::create(std::size_t slot, const NetcdfStepTarget& target,
                                  const std::string& path,
                                  const NetcdfLayerDescription& description, int lock) {
  m_files[slot].target = &target;
  m_files[slot].undispatched = Undispatched{path, description, lock};
}

void NetcdfProcessWriting::dispatch_creates() {
  for (std::size_t slot = 0; slot < m_files.size(); ++slot) {
    if (m_files[slot].undispatched) dispatch_create(slot);
  }
}

void NetcdfProcessWriting::dispatch_create(std::size_t slot) {
  const Undispatched file = std::move(*m_files[slot].undispatched);
  m_files[slot].undispatched.reset();
  Lane& lane = lane_of(slot);
  const std::string payload = encode_netcdf_file(file.path, file.description);
  const NetcdfRequest request{Op::create, static_cast<std::uint32_t>(slot), 0, 0, 0, payload.size(),
                              0};
  if (send(lane, request, payload, file.lock)) {
    ++m_creates_sent;
  } else {
    book_creation(slot, NetcdfFailure{NetcdfFailure::k_writer_lost, 0});
  }
  if (file.lock >= 0) ::close(file.lock);
}

void NetcdfProcessWriting::settle_creates() {
  dispatch_creates();
  while (m_creates_sent > 0) {
    Lane* waiting = nullptr;
    for (Lane& lane : m_lanes) {
      for (const Sent& sent : lane.sent) {
        if (sent.op == Op::create) waiting = &lane;
      }
    }
    if (waiting == nullptr) break;
    receive(*waiting, false, nullptr);
  }
  m_creates_sent = 0;
  if (!m_creation_failure) return;
  const auto [slot, failure] = *m_creation_failure;
  m_creation_failure.reset();
  m_files[slot].target->raise_creation_failure(failure);
}

void NetcdfProcessWriting::book_creation(std::size_t slot,
                                         const std::optional<NetcdfFailure>& failure) {
  if (!failure) {
    m_files[slot].made = true;
    return;
  }
  m_files[slot].failed = true;
  if (!m_creation_failure || slot < m_creation_failure->first) {
    m_creation_failure.emplace(slot, *failure);
  }
}

NetcdfWriting::Buffer NetcdfProcessWriting::take_buffer() {
  dispatch_creates();
  raise_pending_failure();
  while (m_free.empty()) {
    // A step's buffer comes back with its reply.
    std::vector<pollfd> waiting;
    std::vector<Lane*> lanes;
    for (Lane& lane : m_lanes) {
      if (!lane.sent.empty()) {
        waiting.push_back({lane.connection, POLLIN, 0});
        lanes.push_back(&lane);
      }
    }
    if (waiting.empty()) raise_diagnostic(k_internal_error);
    if (::poll(waiting.data(), waiting.size(), -1) < 0) {
      if (errno != EINTR) raise_diagnostic(k_internal_error);
      end_run_if_event_pending();
      continue;
    }
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].revents != 0) receive(*lanes[i], false, nullptr);
    }
    raise_pending_failure();
  }
  const std::size_t index = m_free.back();
  m_free.pop_back();
  return {index, {m_memory + index * m_step_bytes, m_step_bytes}};
}

void NetcdfProcessWriting::give_back(const Buffer& buffer) noexcept {
  m_free.push_back(buffer.index);
}

void NetcdfProcessWriting::hand_over(std::size_t slot, std::int32_t itime, const Buffer& buffer,
                                     std::size_t rows) {
  dispatch_creates();
  raise_pending_failure();
  rows = std::min(rows, buffer.bytes.size());
  Lane& lane = lane_of(slot);
  const NetcdfRequest request{Op::append, static_cast<std::uint32_t>(slot),
                              itime,      static_cast<std::uint32_t>(buffer.index),
                              rows,       0,
                              0};
  if (!send(lane, request, {}, -1)) {
    book_step(slot, buffer.index, NetcdfFailure{NetcdfFailure::k_writer_lost, 0});
    raise_pending_failure();
  }
}

bool NetcdfProcessWriting::append_from_input(std::size_t slot, std::int32_t itime, MapStream& input,
                                             std::uint64_t offset, std::size_t length,
                                             std::span<const std::int32_t> substances) {
  dispatch_creates();
  raise_pending_failure();
  Lane& lane = lane_of(slot);
  // A few steps wait in each process at most: an ending lets them all out
  // before it closes the files.
  const auto waiting = [&lane] {
    return static_cast<std::size_t>(
        std::count_if(lane.sent.begin(), lane.sent.end(), [](const Sent& sent) {
          return sent.op == Op::append || sent.op == Op::append_from_input;
        }));
  };
  while (!lane.lost && waiting() >= k_steps_waiting) receive(lane, false, nullptr);
  raise_pending_failure();
  int descriptor = -1;
  if (!lane.has_input) {
    descriptor = input.duplicate_descriptor();
    m_input_unit = input.unit_number();
    m_input_name = input.name();
  }
  // The substances go along when they are new to the process.
  std::span<const char> payload;
  std::uint32_t new_substances = 0;
  if (!lane.substances || !std::ranges::equal(*lane.substances, substances)) {
    new_substances = 1;
    payload = {reinterpret_cast<const char*>(substances.data()), substances.size_bytes()};
  }
  const NetcdfRequest request{Op::append_from_input,
                              static_cast<std::uint32_t>(slot),
                              itime,
                              new_substances,
                              length,
                              payload.size(),
                              offset};
  const bool sent = send(lane, request, payload, descriptor);
  if (descriptor >= 0) ::close(descriptor);
  if (!sent) {
    book_step(slot, k_no_buffer, NetcdfFailure{NetcdfFailure::k_writer_lost, 0});
    raise_pending_failure();
    return true;
  }
  lane.sent.back().buffer = k_no_buffer;
  lane.has_input = true;
  if (new_substances != 0) lane.substances.emplace(substances.begin(), substances.end());
  return true;
}

NetcdfOutcome NetcdfProcessWriting::close(std::size_t slot) {
  settle_creates();
  raise_pending_failure();
  if (!m_files[slot].close_sent) {
    for (std::size_t other = 0; other < m_files.size(); ++other) {
      File& file = m_files[other];
      if (file.target == nullptr || file.done || file.close_sent) continue;
      const NetcdfRequest request{Op::close, static_cast<std::uint32_t>(other), 0, 0, 0, 0, 0};
      file.close_sent = true;
      if (!send(lane_of(other), request, {}, -1)) {
        book_close(other, NetcdfFailure{NetcdfFailure::k_writer_lost, 0});
      }
    }
  }
  Lane& lane = lane_of(slot);
  while (!m_files[slot].close_answered) {
    if (lane.lost || !receive(lane, false, nullptr)) {
      book_close(slot, NetcdfFailure{NetcdfFailure::k_writer_lost, 0});
    }
  }
  const std::optional<NetcdfFailure> failure = m_files[slot].close_failure;
  m_files[slot].done = true;
  if (failure) m_files[slot].failed = true;
  // A step of the file that failed on the way is the file's failure.
  raise_pending_failure();
  end_processes_when_done();
  if (failure) return Failed(*failure);
  return {};
}

void NetcdfProcessWriting::close_at_ending(std::size_t slot) noexcept {
  if (!m_files[slot].done) {
    close_at_ending_through_process(slot);
    m_files[slot].done = true;
  }
  end_processes_when_done();
}

void NetcdfProcessWriting::close_at_ending_through_process(std::size_t slot) noexcept {
  File& file = m_files[slot];
  if (file.undispatched) {
    // A run that ends before its files are made still leaves each claimed
    // file whole: made, with no step. Not a file that the ending of a
    // refused run removed again (it has no name left).
    struct stat status {};
    const int lock = file.undispatched->lock;
    if (lock < 0 || ::fstat(lock, &status) != 0 || status.st_nlink == 0) {
      if (lock >= 0) ::close(lock);
      file.undispatched.reset();
      file.failed = true;
      return;
    }
    dispatch_create(slot);
  }
  Lane& lane = lane_of(slot);
  // The steps handed over go out first: each is whole.
  while (!lane.sent.empty() && receive(lane, true, nullptr)) {
  }
  if (file.failed || lane.lost || file.close_sent) return;
  const NetcdfRequest request{Op::close_at_ending, static_cast<std::uint32_t>(slot), 0, 0, 0, 0, 0};
  if (send(lane, request, {}, -1)) wait_for(lane, Op::close_at_ending, slot, true);
}

bool NetcdfProcessWriting::send(Lane& lane, const NetcdfRequest& request,
                                std::span<const char> payload, int descriptor) {
  if (lane.lost) return false;
  const bool whole = send_netcdf_request(lane.connection, request, payload, descriptor);
  if (!whole) {
    lose(lane);
    return false;
  }
  lane.sent.push_back({request.op, request.slot, request.buffer});
  return true;
}

bool NetcdfProcessWriting::receive(Lane& lane, bool ending, std::optional<NetcdfFailure>* failure) {
  if (lane.lost || lane.sent.empty()) return false;
  NetcdfReply reply{};
  const bool got = read_whole(lane.connection, &reply, sizeof reply, [ending] {
    if (!ending) end_run_if_event_pending();
  });
  const Sent sent = lane.sent.front();
  if (!got || reply.op != sent.op || reply.slot != sent.slot) {
    lose(lane);
    return false;
  }
  lane.sent.pop_front();
  std::optional<NetcdfFailure> outcome;
  if (reply.status != 0) outcome = NetcdfFailure{reply.status, reply.system_error};
  book(sent, outcome);
  if (failure != nullptr) *failure = outcome;
  return true;
}

void NetcdfProcessWriting::book(const Sent& sent, const std::optional<NetcdfFailure>& outcome) {
  switch (sent.op) {
    case Op::append:
    case Op::append_from_input:
      book_step(sent.slot, sent.buffer, outcome);
      break;
    case Op::create:
      if (m_creates_sent > 0) --m_creates_sent;
      book_creation(sent.slot, outcome);
      break;
    case Op::close:
      book_close(sent.slot, outcome);
      break;
    case Op::close_at_ending:
      break;
  }
}

std::optional<NetcdfFailure> NetcdfProcessWriting::wait_for(Lane& lane, Op op, std::size_t slot,
                                                            bool ending) {
  for (;;) {
    if (lane.lost || lane.sent.empty()) return NetcdfFailure{NetcdfFailure::k_writer_lost, 0};
    const Sent next = lane.sent.front();
    std::optional<NetcdfFailure> failure;
    if (!receive(lane, ending, &failure)) continue;
    if (next.op == op && next.slot == slot) return failure;
  }
}

void NetcdfProcessWriting::lose(Lane& lane) {
  if (lane.lost) return;
  lane.lost = true;
  // Whatever it was to do is lost with it: its files stay as their last sync
  // left them.
  for (std::size_t slot = 0; slot < m_files.size(); ++slot) {
    if (&lane_of(slot) == &lane) m_files[slot].failed = true;
  }
  for (const Sent& sent : lane.sent) book(sent, NetcdfFailure{NetcdfFailure::k_writer_lost, 0});
  lane.sent.clear();
}

void NetcdfProcessWriting::book_close(std::size_t slot,
                                      const std::optional<NetcdfFailure>& failure) {
  File& file = m_files[slot];
  if (file.close_answered) return;
  file.close_answered = true;
  file.close_failure = failure;
}

void NetcdfProcessWriting::book_step(std::size_t slot, std::size_t buffer,
                                     const std::optional<NetcdfFailure>& failure) {
  if (buffer != k_no_buffer) m_free.push_back(buffer);
  if (!failure) return;
  // A step that could not be read left its file as it was.
  if (failure->status != NetcdfFailure::k_input_failed) m_files[slot].failed = true;
  if (!m_failure) m_failure.emplace(slot, *failure);
}

void NetcdfProcessWriting::raise_pending_failure() {
  // A file that could not be made: once all are, the first in order that
  // could not.
  if (m_creation_failure) settle_creates();
  if (!m_failure) return;
  const auto [slot, failure] = *m_failure;
  // Raised once: the ending that it starts raises nothing.
  m_failure.reset();
  if (failure.status == NetcdfFailure::k_input_failed) {
    raise_fatal(failure.system_error != 0 ? k_error_during_read : k_end_of_file_during_read,
                m_input_unit, m_input_name, failure.system_error);
  }
  if (m_files[slot].target == nullptr) raise_diagnostic(k_internal_error);
  m_files[slot].target->raise_failure(failure);
}

}  // namespace plysect
