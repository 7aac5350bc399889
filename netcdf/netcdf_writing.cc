#include "netcdf/netcdf_writing.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <utility>

#include "netcdf/step_rows.h"
#include "runtime/events.h"
#include "runtime/termination.h"

namespace plysect {

enum class NetcdfWriting::Op : std::uint32_t {
  create = 1,
  append,             // a step from a buffer
  append_from_input,  // a step that the process reads from the input itself
  close,
  close_at_ending,
};

// A request to a writing process; `payload` bytes follow it (a create's
// description), and a create carries the file's lock as a descriptor.
struct NetcdfWriting::Request {
  Op op;
  std::uint32_t slot;
  std::int32_t itime;
  std::uint32_t buffer;
  std::uint64_t rows;     // the step's bytes
  std::uint64_t payload;  // bytes that follow
  std::uint64_t offset;   // append_from_input: where the step lies in the input
};

// The writing process's answer to each request, in the order of the requests.
struct NetcdfWriting::Reply {
  Op op;
  std::uint32_t slot;
  std::int32_t status;
  std::int32_t system_error;
};

namespace {

using Clock = std::chrono::steady_clock;

// How long the end of a run waits for its writing processes to end.
constexpr std::chrono::seconds k_process_end_wait{2};

// How often at most a file is handed to the system.
constexpr std::chrono::seconds k_sync_interval{1};

std::size_t processors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

// ---------------------------------------------------------------------------
// A description on the connection: numbers and texts, each text with its
// length before it.
// ---------------------------------------------------------------------------

class Encoder {
 public:
  void number(std::int64_t value) { append(&value, sizeof value); }
  void text(std::string_view value) {
    number(static_cast<std::int64_t>(value.size()));
    append(value.data(), value.size());
  }
  const std::string& bytes() const { return m_bytes; }

 private:
  void append(const void* data, std::size_t size) {
    m_bytes.append(static_cast<const char*>(data), size);
  }
  std::string m_bytes;
};

class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : m_bytes(bytes) {}
  bool number(std::int64_t& value) { return take(&value, sizeof value); }
  bool text(std::string& value) {
    std::int64_t size = 0;
    if (!number(size) || size < 0 || static_cast<std::uint64_t>(size) > m_bytes.size() - m_at) {
      return false;
    }
    value.assign(m_bytes.substr(m_at, static_cast<std::size_t>(size)));
    m_at += static_cast<std::size_t>(size);
    return true;
  }
  bool at_end() const { return m_at == m_bytes.size(); }

 private:
  bool take(void* into, std::size_t size) {
    if (m_bytes.size() - m_at < size) return false;
    std::memcpy(into, m_bytes.data() + m_at, size);
    m_at += size;
    return true;
  }
  std::string_view m_bytes;
  std::size_t m_at = 0;
};

std::string encode(const std::string& path, const NetcdfLayerDescription& description) {
  Encoder out;
  out.text(path);
  out.number(description.layer);
  out.number(description.nsegl);
  out.number(description.first_segment);
  for (const std::string& title : description.titles) out.text(title);
  out.number(static_cast<std::int64_t>(description.substance_names.size()));
  for (const std::string& name : description.substance_names) out.text(name);
  out.text(description.input_file);
  out.text(description.history);
  out.number(description.time_origin ? 1 : 0);
  out.text(description.time_origin.value_or(""));
  out.number(description.deflate_level);
  std::uint32_t missing_bits = 0;
  if (description.missing_value) std::memcpy(&missing_bits, &*description.missing_value, 4);
  out.number(description.missing_value ? 1 : 0);
  out.number(missing_bits);
  out.text(description.place_at);
  out.number(static_cast<std::int64_t>(description.rule));
  return out.bytes();
}

bool decode(std::string_view bytes, std::string& path, NetcdfLayerDescription& description) {
  Decoder in(bytes);
  std::int64_t layer, nsegl, first, names, has_origin, deflate, has_missing, missing_bits, rule;
  std::string origin;
  if (!in.text(path) || !in.number(layer) || !in.number(nsegl) || !in.number(first)) return false;
  for (std::string& title : description.titles) {
    if (!in.text(title)) return false;
  }
  if (!in.number(names) || names < 0) return false;
  description.substance_names.clear();
  for (std::int64_t i = 0; i < names; ++i) {
    if (!in.text(description.substance_names.emplace_back())) return false;
  }
  if (!in.text(description.input_file) || !in.text(description.history) || !in.number(has_origin) ||
      !in.text(origin) || !in.number(deflate) || !in.number(has_missing) ||
      !in.number(missing_bits) || !in.text(description.place_at) || !in.number(rule) ||
      !in.at_end()) {
    return false;
  }
  description.rule = static_cast<OpenRule>(rule);
  description.layer = static_cast<std::int32_t>(layer);
  description.nsegl = static_cast<std::int32_t>(nsegl);
  description.first_segment = static_cast<std::int32_t>(first);
  if (has_origin != 0) description.time_origin = origin;
  description.deflate_level = static_cast<int>(deflate);
  if (has_missing != 0) {
    const auto bits = static_cast<std::uint32_t>(missing_bits);
    float value;
    std::memcpy(&value, &bits, 4);
    description.missing_value = value;
  }
  return true;
}

// Reads `size` bytes whole; false at the end of the connection or on an
// error. An interruption before the first byte calls `interrupted` (which may
// end the run); one within the bytes is only resumed, so that the run never
// ends with part of a message read.
template <class Interrupted>
bool read_whole(int fd, void* into, std::size_t size, Interrupted interrupted) {
  auto* bytes = static_cast<char*>(into);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, bytes + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      if (got == 0) interrupted();
    } else {
      return false;
    }
  }
  return true;
}

bool write_whole(int fd, const void* from, std::size_t size) {
  const auto* bytes = static_cast<const char*>(from);
  while (size > 0) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The files of a writing process (or of the main flow, when there is none)
// and what each request does to them.
// ---------------------------------------------------------------------------

class NetcdfWriting::FileTable {
 public:
  FileTable(const plysect_netcdf_calls& calls, std::size_t files)
      : m_calls(calls), m_files(files) {}
  ~FileTable() { close_all_at_ending(); }
  FileTable(const FileTable&) = delete;
  FileTable& operator=(const FileTable&) = delete;

  std::optional<NetcdfFailure> create(std::size_t slot, const std::string& path,
                                      const NetcdfLayerDescription& description, int lock) {
    Entry& entry = m_files[slot];
    entry.lock = lock;
    entry.file = std::make_unique<NetcdfLibraryFile>(m_calls);
    entry.last_sync = Clock::now();
    auto failure = entry.file->create(path, description);
    if (failure) {
      entry.failed = true;
      release_lock(entry);
    }
    return failure;
  }

  // A failed file's steps are left out.
  std::optional<NetcdfFailure> append(std::size_t slot, std::int32_t itime,
                                      std::span<const std::byte> rows) {
    Entry& entry = m_files[slot];
    if (entry.failed || entry.stopped || !entry.file || !entry.file->is_open()) return std::nullopt;
    auto failure = entry.file->append_rows(itime, rows);
    if (!failure) {
      if (const Clock::time_point now = Clock::now(); now - entry.last_sync >= k_sync_interval) {
        failure = entry.file->sync();
        entry.last_sync = now;
      }
    }
    // The file stays open, as the library last handed it to the system: a
    // close would make a step of the part of this one that got out.
    if (failure) entry.failed = true;
    return failure;
  }

  std::optional<NetcdfFailure> close(std::size_t slot) {
    Entry& entry = m_files[slot];
    if (entry.failed || !entry.file) return std::nullopt;
    auto failure = entry.file->close();
    if (failure) entry.failed = true;
    release_lock(entry);
    return failure;
  }

  // A step read from `input` at `offset` (`length` bytes, segment by
  // segment) and arranged into rows here, in `read` and `rows`.
  std::optional<NetcdfFailure> append_from_input(std::size_t slot, std::int32_t itime, int input,
                                                 std::uint64_t offset, std::size_t length,
                                                 std::vector<std::byte>& read,
                                                 std::vector<std::byte>& rows) {
    Entry& entry = m_files[slot];
    if (entry.failed || entry.stopped || !entry.file || !entry.file->is_open()) {
      return std::nullopt;
    }
    const std::size_t nsegl = entry.file->nsegl();
    const std::size_t substances = entry.file->substances();
    if (input < 0 || length != entry.file->step_bytes()) return NetcdfFailure{EINVAL, 0};
    read.resize(length);
    rows.resize(length);
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n =
          ::pread(input, read.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      // The step is left out, and the file's later ones: it stays whole, with
      // the steps before.
      if (n <= 0) {
        entry.stopped = true;
        return NetcdfFailure{NetcdfFailure::k_input_failed, n < 0 ? errno : 0};
      }
      got += static_cast<std::size_t>(n);
    }
    arrange_segments(read.data(), nsegl, substances, rows.data(), nsegl * 4);
    return append(slot, itime, rows);
  }

  void close_at_ending(std::size_t slot) noexcept {
    Entry& entry = m_files[slot];
    if (entry.failed || !entry.file) return;
    entry.file->close_quietly();
    release_lock(entry);
  }

  void close_all_at_ending() noexcept {
    for (std::size_t slot = 0; slot < m_files.size(); ++slot) close_at_ending(slot);
  }

  void fail(std::size_t slot) { m_files[slot].failed = true; }

 private:
  struct Entry {
    std::unique_ptr<NetcdfLibraryFile> file;
    int lock = -1;
    Clock::time_point last_sync;
    bool failed = false;   // a call of the library failed: the file stays as last synced
    bool stopped = false;  // a step could not be read: the file takes no more
  };

  static void release_lock(Entry& entry) {
    if (entry.lock >= 0) ::close(std::exchange(entry.lock, -1));
  }

  const plysect_netcdf_calls& m_calls;
  std::vector<Entry> m_files;
};

// ---------------------------------------------------------------------------
// A writing process.
// ---------------------------------------------------------------------------

namespace {

// The writing process's own state of the run's: no console event (the run's
// ending tells it what to do), a fault ends it outright (the run reports
// it), no standard streams (a pipe that reads the run's output ends with
// the run), no descriptor but its connection, and an allocation that fails
// is an exception, not the run's diagnostic.
void settle_writing_process(int connection) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE}) {
    ::sigaction(signal, &ignore, nullptr);
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
    ::sigaction(signal, &fallback, nullptr);
  }
  ::sigaction(SIGRTMIN, &fallback, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  std::set_new_handler(nullptr);

  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null >= 0) ::dup2(null, fd);
  }
  if (connection > 3) ::close_range(3, static_cast<unsigned>(connection) - 1, 0);
  ::close_range(static_cast<unsigned>(connection) + 1, ~0U, 0);
  ::prctl(PR_SET_NAME, "plysect-netcdf");
}

// The library's memory for a file is a few MiB of small blocks, touched
// page by page as it makes the file: the system's page faults were a third
// of the processor time of a short run. Room for `bytes` (at most 64 MiB) at
// the heap's end, marked for the system's transparent huge pages, takes them
// 2 MiB at a time instead. The room is taken and given back at once: only the
// huge pages that the library then touches become memory. Nothing here
// raises. (The sanitizers' allocator has a heap of its own.)
void make_heap_room(std::size_t bytes) noexcept {
#if !defined(__SANITIZE_ADDRESS__)
  // Pieces below the heap's block limit (set when the module is loaded), so
  // that they come from the heap and go back to it.
  constexpr std::size_t k_piece = std::size_t{16} << 20;
  constexpr std::size_t k_most_pieces = 4;
  constexpr std::uintptr_t k_huge_page = std::uintptr_t{2} << 20;
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>((k_most_pieces + 4) * k_piece));
  std::array<void*, k_most_pieces> pieces{};
  std::size_t taken = 0;
  while (taken < k_most_pieces && taken * k_piece < bytes) {
    void* piece = std::malloc(k_piece);
    if (piece == nullptr) break;
    pieces[taken++] = piece;
  }
  // Pieces side by side (none in the way), as the heap grows.
  bool adjacent = taken > 0;
  for (std::size_t i = 1; i < taken; ++i) {
    const auto here = reinterpret_cast<std::uintptr_t>(pieces[i]);
    const auto before = reinterpret_cast<std::uintptr_t>(pieces[i - 1]);
    adjacent = adjacent && here > before && here - before < k_piece + 4096;
  }
  if (adjacent) {
    const auto first = reinterpret_cast<std::uintptr_t>(pieces[0]);
    const auto last = reinterpret_cast<std::uintptr_t>(pieces[taken - 1]) + k_piece;
    const std::uintptr_t start = (first + k_huge_page - 1) & ~(k_huge_page - 1);
    const std::uintptr_t end = last & ~(k_huge_page - 1);
    if (end > start) {
      // The room spans the pieces: an address range for the system, not an
      // object of ours.
      void* room = reinterpret_cast<void*>(start);  // NOLINT(performance-no-int-to-ptr)
      ::madvise(room, end - start, MADV_HUGEPAGE);
    }
  }
  while (taken > 0) std::free(pieces[--taken]);
#else
  (void)bytes;
#endif
}

// Receives a request, and the descriptor that comes with it.
bool receive_request(int connection, void* request, std::size_t size, int& descriptor) {
  descriptor = -1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec part{request, size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(connection, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&descriptor, CMSG_DATA(header), sizeof(int));
    }
  }
  const auto rest = static_cast<std::size_t>(got);
  return rest == size ||
         read_whole(connection, static_cast<char*>(request) + rest, size - rest, [] {});
}

}  // namespace

bool NetcdfWriting::start_process(std::size_t files, std::size_t processes) {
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
  const int connection = ends[1];
  settle_writing_process(connection);
  {
    // Its files (every `processes`-th), about 2 MiB each in the library, a
    // step read and one arranged, and some to spare.
    constexpr std::size_t k_mib = std::size_t{1} << 20;
    const std::size_t own_files = (files - m_lanes.size() + processes - 1) / processes;
    const std::size_t steps = std::min(m_step_bytes, 64 * k_mib);
    make_heap_room(std::min(own_files, std::size_t{64}) * 2 * k_mib + 2 * steps + 4 * k_mib);
  }
  const std::size_t buffers = m_memory_bytes / std::max<std::size_t>(m_step_bytes, 1);
  FileTable table(m_calls, files);
  int input = -1;  // the run's input, once a step is to be read from it
  std::vector<std::byte> read;
  std::vector<std::byte> rows;
  for (;;) {
    Request request{};
    int lock = -1;
    if (!receive_request(connection, &request, sizeof request, lock)) break;
    std::string payload;
    Reply reply{request.op, request.slot, 0, 0};
    std::optional<NetcdfFailure> failure;
    const std::size_t slot = request.slot;
    if (slot >= files || request.payload > (std::uint64_t{1} << 32)) ::_exit(1);
    try {
      payload.resize(static_cast<std::size_t>(request.payload));
      if (!read_whole(connection, payload.data(), payload.size(), [] {})) break;
      switch (request.op) {
        case Op::create: {
          std::string path;
          NetcdfLayerDescription description;
          if (!decode(payload, path, description)) ::_exit(1);
          failure = table.create(slot, path, description, lock);
          lock = -1;
          break;
        }
        case Op::append:
          if (request.buffer >= buffers || request.rows > m_step_bytes) ::_exit(1);
          failure = table.append(
              slot, request.itime,
              {m_memory + request.buffer * m_step_bytes, static_cast<std::size_t>(request.rows)});
          break;
        case Op::append_from_input:
          if (lock >= 0) input = std::exchange(lock, -1);
          failure = table.append_from_input(slot, request.itime, input, request.offset,
                                            static_cast<std::size_t>(request.rows), read, rows);
          break;
        case Op::close:
          failure = table.close(slot);
          break;
        case Op::close_at_ending:
          table.close_at_ending(slot);
          break;
        default:
          ::_exit(1);
      }
    } catch (const std::bad_alloc&) {
      table.fail(slot);
      failure = NetcdfFailure{ENOMEM, 0};
    }
    if (lock >= 0) ::close(lock);
    if (failure) {
      reply.status = failure->status;
      reply.system_error = failure->system_error;
    }
    if (!write_whole(connection, &reply, sizeof reply)) break;
  }
  // The run is done with us, or gone: every file that did not fail is closed
  // with its whole steps.
  table.close_all_at_ending();
  ::_exit(0);
}

// ---------------------------------------------------------------------------
// The main flow's side.
// ---------------------------------------------------------------------------

NetcdfWriting::NetcdfWriting(const plysect_netcdf_calls& calls, std::size_t files,
                             std::size_t step_bytes, bool each_holds_a_step)
    : m_calls(calls),
      m_step_bytes(step_bytes),
      m_targets(files),
      m_failed(files),
      m_made(files),
      m_done(files),
      m_close_sent(files),
      m_close_result(files),
      m_undispatched(files) {
  const std::size_t processes = std::min({files, processors(), k_most_processes});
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
  if (m_lanes.empty()) m_table = std::make_unique<FileTable>(calls, files);
}

NetcdfWriting::~NetcdfWriting() {
  for (std::optional<Undispatched>& file : m_undispatched) {
    if (file && file->lock >= 0) ::close(file->lock);
  }
  end_processes();
  if (m_memory != nullptr) ::munmap(m_memory, m_memory_bytes);
}

void NetcdfWriting::end_processes_when_done() noexcept {
  // The writers that the run did not make before it ended have no file.
  for (std::size_t slot = 0; slot < m_done.size(); ++slot) {
    if (m_targets[slot] == nullptr) m_done[slot] = true;
  }
  if (std::find(m_done.begin(), m_done.end(), false) == m_done.end()) end_processes();
}

void NetcdfWriting::end_processes() noexcept {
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

void NetcdfWriting::create(std::size_t slot, const NetcdfStepTarget& target,
                           const std::string& path, const NetcdfLayerDescription& description,
                           int lock) {
  m_targets[slot] = &target;
  if (m_table) {
    if (lock >= 0) ::close(lock);
    book_creation(slot, m_table->create(slot, path, description, -1));
    settle_creates();
    return;
  }
  m_undispatched[slot] = Undispatched{path, description, lock};
}

void NetcdfWriting::dispatch_creates() {
  for (std::size_t slot = 0; slot < m_undispatched.size(); ++slot) {
    if (m_undispatched[slot]) dispatch_create(slot);
  }
}

void NetcdfWriting::dispatch_create(std::size_t slot) {
  const Undispatched file = std::move(*m_undispatched[slot]);
  m_undispatched[slot].reset();
  Lane& lane = lane_of(slot);
  const std::string payload = encode(file.path, file.description);
  const Request request{Op::create, static_cast<std::uint32_t>(slot), 0, 0, 0, payload.size(), 0};
  if (send(lane, request, payload, file.lock)) {
    ++m_creates_sent;
  } else {
    book_creation(slot, NetcdfFailure{NetcdfFailure::k_writer_lost, 0});
  }
  if (file.lock >= 0) ::close(file.lock);
}

void NetcdfWriting::settle_creates() {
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
  m_targets[slot]->raise_creation_failure(failure);
}

void NetcdfWriting::book_creation(std::size_t slot, const std::optional<NetcdfFailure>& failure) {
  if (!failure) {
    m_made[slot] = true;
    return;
  }
  m_failed[slot] = true;
  if (!m_creation_failure || slot < m_creation_failure->first) {
    m_creation_failure.emplace(slot, *failure);
  }
}

NetcdfWriting::Buffer NetcdfWriting::take_buffer() {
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

void NetcdfWriting::give_back(const Buffer& buffer) noexcept { m_free.push_back(buffer.index); }

void NetcdfWriting::hand_over(std::size_t slot, std::int32_t itime, const Buffer& buffer,
                              std::size_t rows) {
  dispatch_creates();
  raise_pending_failure();
  rows = std::min(rows, buffer.bytes.size());
  if (m_table) {
    book_step(slot, buffer.index, m_table->append(slot, itime, buffer.bytes.first(rows)));
    raise_pending_failure();
    return;
  }
  Lane& lane = lane_of(slot);
  const Request request{Op::append, static_cast<std::uint32_t>(slot),
                        itime,      static_cast<std::uint32_t>(buffer.index),
                        rows,       0,
                        0};
  if (!send(lane, request, {}, -1)) {
    book_step(slot, buffer.index, NetcdfFailure{NetcdfFailure::k_writer_lost, 0});
    raise_pending_failure();
  }
}

bool NetcdfWriting::append_from_input(std::size_t slot, std::int32_t itime, MapStream& input,
                                      std::uint64_t offset, std::size_t length) {
  if (m_table) return false;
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
  const Request request{
      Op::append_from_input, static_cast<std::uint32_t>(slot), itime, 0, length, 0, offset};
  const bool sent = send(lane, request, {}, descriptor);
  if (descriptor >= 0) ::close(descriptor);
  if (!sent) {
    book_step(slot, k_no_buffer, NetcdfFailure{NetcdfFailure::k_writer_lost, 0});
    raise_pending_failure();
    return true;
  }
  lane.sent.back().buffer = k_no_buffer;
  lane.has_input = true;
  return true;
}

std::optional<NetcdfFailure> NetcdfWriting::close(std::size_t slot) {
  settle_creates();
  raise_pending_failure();
  std::optional<NetcdfFailure> failure;
  if (m_table) {
    failure = m_table->close(slot);
  } else {
    if (!m_close_sent[slot]) {
      for (std::size_t other = 0; other < m_close_sent.size(); ++other) {
        if (m_targets[other] == nullptr || m_done[other] || m_close_sent[other]) continue;
        const Request request{Op::close, static_cast<std::uint32_t>(other), 0, 0, 0, 0, 0};
        m_close_sent[other] = true;
        if (!send(lane_of(other), request, {}, -1)) {
          m_close_result[other] = NetcdfFailure{NetcdfFailure::k_writer_lost, 0};
        }
      }
    }
    Lane& lane = lane_of(slot);
    while (!m_close_result[slot]) {
      if (lane.lost || !receive(lane, false, nullptr)) {
        m_close_result[slot] = NetcdfFailure{NetcdfFailure::k_writer_lost, 0};
      }
    }
    failure = *m_close_result[slot];
  }
  m_done[slot] = true;
  if (failure) m_failed[slot] = true;
  // A step of the file that failed on the way is the file's failure.
  raise_pending_failure();
  end_processes_when_done();
  return failure;
}

void NetcdfWriting::close_at_ending(std::size_t slot) noexcept {
  if (!m_done[slot]) {
    if (m_table) {
      m_table->close_at_ending(slot);
    } else {
      close_at_ending_through_process(slot);
    }
    m_done[slot] = true;
  }
  end_processes_when_done();
}

void NetcdfWriting::close_at_ending_through_process(std::size_t slot) noexcept {
  if (m_undispatched[slot]) {
    // A run that ends before its files are made still leaves each claimed
    // file whole: made, with no step. Not a file that the ending of a
    // refused run removed again (it has no name left).
    struct stat status {};
    const int lock = m_undispatched[slot]->lock;
    if (lock < 0 || ::fstat(lock, &status) != 0 || status.st_nlink == 0) {
      if (lock >= 0) ::close(lock);
      m_undispatched[slot].reset();
      m_failed[slot] = true;
      return;
    }
    dispatch_create(slot);
  }
  Lane& lane = lane_of(slot);
  // The steps handed over go out first: each is whole.
  while (!lane.sent.empty() && receive(lane, true, nullptr)) {
  }
  if (m_failed[slot] || lane.lost || m_close_sent[slot]) return;
  const Request request{Op::close_at_ending, static_cast<std::uint32_t>(slot), 0, 0, 0, 0, 0};
  if (send(lane, request, {}, -1)) wait_for(lane, Op::close_at_ending, slot, true);
}

bool NetcdfWriting::send(Lane& lane, const Request& request, std::span<const char> payload,
                         int descriptor) {
  if (lane.lost) return false;
  // The request's first bytes carry the descriptor; the rest follows whole,
  // even when the run is interrupted, so that the process never reads part
  // of a request.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec part{const_cast<Request*>(&request), sizeof request};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (descriptor >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
  }
  ssize_t sent;
  do {
    sent = ::sendmsg(lane.connection, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  const bool whole = sent > 0 &&
                     write_whole(lane.connection, reinterpret_cast<const char*>(&request) + sent,
                                 sizeof request - static_cast<std::size_t>(sent)) &&
                     write_whole(lane.connection, payload.data(), payload.size());
  if (!whole) {
    lose(lane);
    return false;
  }
  lane.sent.push_back({request.op, request.slot, request.buffer});
  return true;
}

bool NetcdfWriting::receive(Lane& lane, bool ending, std::optional<NetcdfFailure>* failure) {
  if (lane.lost || lane.sent.empty()) return false;
  Reply reply{};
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

void NetcdfWriting::book(const Sent& sent, const std::optional<NetcdfFailure>& outcome) {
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
      m_close_result[sent.slot] = outcome;
      break;
    case Op::close_at_ending:
      break;
  }
}

std::optional<NetcdfFailure> NetcdfWriting::wait_for(Lane& lane, Op op, std::size_t slot,
                                                     bool ending) {
  for (;;) {
    if (lane.lost || lane.sent.empty()) return NetcdfFailure{NetcdfFailure::k_writer_lost, 0};
    const Sent next = lane.sent.front();
    std::optional<NetcdfFailure> failure;
    if (!receive(lane, ending, &failure)) continue;
    if (next.op == op && next.slot == slot) return failure;
  }
}

void NetcdfWriting::lose(Lane& lane) {
  if (lane.lost) return;
  lane.lost = true;
  // Whatever it was to do is lost with it: its files stay as their last sync
  // left them.
  for (std::size_t slot = 0; slot < m_failed.size(); ++slot) {
    if (&lane_of(slot) == &lane) m_failed[slot] = true;
  }
  for (const Sent& sent : lane.sent) book(sent, NetcdfFailure{NetcdfFailure::k_writer_lost, 0});
  lane.sent.clear();
}

void NetcdfWriting::book_step(std::size_t slot, std::size_t buffer,
                              const std::optional<NetcdfFailure>& failure) {
  if (buffer != k_no_buffer) m_free.push_back(buffer);
  if (!failure) return;
  // A step that could not be read left its file as it was.
  if (failure->status != NetcdfFailure::k_input_failed) m_failed[slot] = true;
  if (!m_failure) m_failure.emplace(slot, *failure);
}

void NetcdfWriting::raise_pending_failure() {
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
  if (m_targets[slot] == nullptr) raise_diagnostic(k_internal_error);
  m_targets[slot]->raise_failure(failure);
}

}  // namespace plysect
