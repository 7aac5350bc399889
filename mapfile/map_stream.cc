#include "mapfile/map_stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/events.h"
#include "runtime/message_text.h"
#include "runtime/system_io.h"
#include "runtime/termination.h"

namespace plysect {

static_assert(sizeof(off_t) == 8, "files over 4 GiB need 64-bit offsets");

std::int32_t decode_fixed32(const std::byte* bytes) {
  const auto byte = [bytes](int i) { return std::to_integer<std::uint32_t>(bytes[i]); };
  return static_cast<std::int32_t>(byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24));
}

void encode_fixed32(std::byte* bytes, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::byte>(bits >> (8 * i));
}

namespace {

// The name as the command line or the dialogue gave it, without the blanks
// around it and the NULs after it (a fixed-width name field's padding).
std::string_view name_without_padding(std::string_view text) {
  return trimmed(text, " ", k_field_padding);
}

// The full path of `name` without asking the file system about it: symbolic
// links are not followed, so "link/.." is the directory that holds "link". A
// trailing slash stays, so that a name meant as a directory is not opened as
// a file. Empty when the current directory cannot be found.
std::string full_path(std::string_view name) {
  std::string joined;
  if (!name.starts_with('/')) {
    // Of any length: the system allocates it.
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return {};
    joined = cwd;
    std::free(cwd);
    joined += '/';
  }
  joined += name;

  std::string path;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string_view step(joined.data() + start, end - start);
    if (step == "..") {
      path.resize(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    } else if (!step.empty() && step != ".") {
      path += '/';
      path += step;
    }
    start = end + 1;
  }
  if (path.empty() || name.ends_with('/')) path += '/';
  return path;
}

// The name the file is opened and reported under; false when no system could
// open it (empty, or a NUL inside). A full path too long for the system to
// take in one piece falls back to the name as given, which may still reach
// the file from the current directory.
bool resolve_name(std::string_view given, StreamStyle style, std::string& name) {
  const std::string_view text = style == StreamStyle::classic ? name_without_padding(given) : given;
  if (text.empty()) return false;
  name = full_path(text);
  if (name.empty() || name.size() >= PATH_MAX) name = text;
  return name.find('\0') == std::string::npos;
}

struct Opened {
  int fd = -1;
  bool created = false;  // this open made the file
  int error = 0;
};

bool is_input(OpenRule rule) {
  return rule == OpenRule::existing_only || rule == OpenRule::read_unlocked;
}

Opened open_file(const std::string& path, int access, OpenRule rule) {
  const int flags = access | O_CLOEXEC | O_NOCTTY;
  // A file that must be new is only ever created, exclusively: of two runs
  // that name it at once, one gets it.
  while (rule == OpenRule::create_new) {
    const int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return {fd, true, 0};
    if (errno != EINTR) return {-1, false, errno};
  }
  // A missing file is created exclusively, so that a failed open removes only
  // what it made itself. A file that appears in between is opened as found;
  // after a few rounds (a dangling symbolic link never stops "appearing") the
  // link is followed as any open-or-create would.
  for (int round = 0;; ++round) {
    int fd = ::open(path.c_str(), flags);
    if (fd >= 0) return {fd, false, 0};
    if (errno == EINTR) {
      end_run_if_event_pending();
      continue;
    }
    if (errno != ENOENT || is_input(rule)) return {-1, false, errno};
    const bool exclusive = round < 3;
    fd = ::open(path.c_str(), flags | O_CREAT | (exclusive ? O_EXCL : 0), 0666);
    if (fd >= 0) return {fd, exclusive, 0};
    if (errno != EINTR && errno != EEXIST) return {-1, false, errno};
  }
}

bool is_write_refusal(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// The diagnostic for an open the system refused, and the errno that earns a
// system error line in the classic call (0 for none).
std::pair<DiagnosticCode, int> open_diagnostic(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return {k_file_not_found, 0};
    case EACCES:
    case EPERM:
    case EROFS:
      return {k_permission_denied, 0};
    case ENXIO:
    case ENODEV:
      return {k_no_such_device, 0};
    case ENAMETOOLONG:
    case EINVAL:
    case EILSEQ:
      return {k_file_name_error, 0};
    case EMFILE:
    case ENFILE:
      return {k_open_failure, 0};
    default:
      return {k_open_failure, error};
  }
}

// Failures after the file was opened: the descriptor goes, and so does a file
// that this open created. With options a lock held by another run is said
// first, under the name as given.
[[noreturn]] void abandon_open(int unit, const std::string& path, const std::string& shown,
                               const Opened& opened, int error, std::string_view given = {},
                               StreamStyle style = StreamStyle::classic) {
  ::close(opened.fd);
  if (opened.created) ::unlink(path.c_str());
  if (style == StreamStyle::options && error == EWOULDBLOCK) {
    say_held_warning();  // the files opened so far come first
    std::string line = "plysect: ";
    line.append(given).append(" is in use by another run\n");
    write_all(2, line);
  }
  raise_fatal(k_open_failure, unit, shown, error);
}

// The layer maps that this run created exclusively. They are all opened
// before any time block is written, so when a later one is found taken (by
// a run that started at the same moment) they hold their headers at most
// and go again: the refused run leaves nothing behind.
std::vector<std::string> g_created_new;

// With options, a layer map that must be new and exists refuses the run.
[[noreturn]] void refuse_existing(std::string_view given) {
  for (const std::string& path : g_created_new) ::unlink(path.c_str());
  std::string line = "plysect: ";
  line.append(given).append(" exists; --overwrite replaces it\n");
  end_run_refused(line);
}

// Whether flock failed because the file system cannot lock at all, rather
// than because another run holds the lock: the run then goes on without it.
// ENOSYS comes from a Lustre client mounted without its flock option, ENOLCK
// from NFS without its lock service, EOPNOTSUPP (ENOTSUP) from file systems
// that have no locks, and 524, the kernel's own ENOTSUPP, from some cluster
// file systems (Cray's DVS among them). EINVAL counts too: the call always
// names a valid descriptor and a valid operation, so it can only come from a
// file system whose lock method does not support the operation (some FUSE
// and network file systems).
bool file_system_cannot_lock(int error) {
  constexpr int k_kernel_enotsupp = 524;  // not in the C library's headers
  switch (error) {
    case ENOSYS:
    case ENOLCK:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case k_kernel_enotsupp:
    case EINVAL:
      return true;
    default:
      return false;
  }
}

// The system's text for a failed flock; the kernel's ENOTSUPP has none.
std::string lock_failure_reason(int error) {
  if (const char* description = ::strerrordesc_np(error)) return description;
  return "Operation not supported";
}

// The files that this run holds open under the sharing rule (a lock, or no
// lock where the file system cannot give one): a file opened without its
// lock is guarded against a second stream of this run here, as flock would
// have guarded it. Main flow only.
struct SharedFile {
  dev_t device;
  ino_t inode;
  bool locked;
  const MapStream* stream;
};
std::vector<SharedFile> g_shared_files;

// Whether a stream of this run has the file of `status` already and one of
// the two goes without a lock. (Two locked streams are flock's to refuse.)
bool shared_without_lock(const struct stat& status, bool locked) {
  return std::any_of(g_shared_files.begin(), g_shared_files.end(), [&](const SharedFile& file) {
    return file.device == status.st_dev && file.inode == status.st_ino && (!file.locked || !locked);
  });
}

// The files that this run opened without a lock, for the warning that the
// run says once all its files are open.
struct UnlockedFiles {
  std::string first;
  int error = 0;
  std::size_t others = 0;
  bool any = false;
};
UnlockedFiles g_unlocked;

void note_unlocked(const std::string& path, int error) {
  if (!g_unlocked.any) {
    g_unlocked = {path, error, 0, true};
  } else {
    ++g_unlocked.others;
  }
  std::string line = "plysect: warning: ";
  line.append(g_unlocked.first);
  if (g_unlocked.others == 0) {
    line.append(" cannot be locked (");
  } else {
    line.append(" and ").append(std::to_string(g_unlocked.others));
    line.append(g_unlocked.others == 1 ? " other file" : " other files");
    line.append(" cannot be locked (");
  }
  line.append(lock_failure_reason(g_unlocked.error)).append("); runs at the same time on ");
  line.append(g_unlocked.others == 0 ? "it" : "them").append(" are not guarded\n");
  hold_warning(std::move(line));
}

ssize_t read_once(int fd, std::byte* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0 || errno != EINTR) return n;
    end_run_if_event_pending();
  }
}

}  // namespace

std::string resolved_name(std::string_view name) {
  std::string path;
  return resolve_name(name, StreamStyle::options, path) ? path : std::string(name);
}

std::unique_ptr<MapStream> open_map_stream(int unit, std::string_view name, OpenRule rule,
                                           StreamStyle style, std::string_view shown) {
  std::string path;
  if (!resolve_name(name, style, path)) raise_fatal(k_file_name_error, unit, path);
  // What diagnostics show: the name the file takes later, where one is given.
  std::string shown_path = shown.empty() ? path : resolved_name(shown);
  const std::string_view given = shown.empty() ? name : shown;
  const bool every_reason = style == StreamStyle::options;

  // The input is only read. A pipe given as a layer map is opened for writing
  // only: one that we also read never tells its writer that the reader has
  // gone.
  const bool input = is_input(rule);
  int access = input ? O_RDONLY : O_RDWR;
  struct stat status;
  if (!input && rule != OpenRule::create_new && ::stat(path.c_str(), &status) == 0 &&
      S_ISFIFO(status.st_mode)) {
    access = O_WRONLY;
  }
  Opened opened = open_file(path, access, rule);
  bool read_only = access == O_RDONLY;
  int read_only_reason = 0;
  if (opened.fd < 0 && access == O_RDWR && is_write_refusal(opened.error)) {
    if (every_reason) read_only_reason = opened.error;
    opened = open_file(path, O_RDONLY, rule);
    read_only = true;
  }
  if (opened.fd < 0) {
    if (rule == OpenRule::create_new && opened.error == EEXIST && every_reason) {
      refuse_existing(given);
    }
    const auto [code, system_error] = open_diagnostic(opened.error);
    raise_fatal(code, unit, shown_path, every_reason ? opened.error : system_error);
  }

  if (::fstat(opened.fd, &status) != 0) abandon_open(unit, path, shown_path, opened, errno);
  // A directory opens for reading; it is no map file, as when it is refused
  // for writing.
  if (S_ISDIR(status.st_mode)) abandon_open(unit, path, shown_path, opened, EISDIR);
  // The sharing rule: any number of readers of an input, here or in other
  // runs, but a layer map is ours alone: no second stream on it, and no
  // stream on a file that anyone reads or writes. A character device (the
  // null device, a terminal) is shared by every process on the system and is
  // left unlocked, and so is a file only summarised.
  //
  // A file system that cannot lock at all (see file_system_cannot_lock)
  // leaves the file without its lock: the run goes on, guarded against a
  // second stream of its own on the file, and says so once.
  const int lock = input ? LOCK_SH : LOCK_EX;
  const bool shared = rule != OpenRule::read_unlocked && !S_ISCHR(status.st_mode);
  int lock_error = 0;
  while (shared && ::flock(opened.fd, lock | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) {
      end_run_if_event_pending();
      continue;
    }
    if (!file_system_cannot_lock(error))
      abandon_open(unit, path, shown_path, opened, error, given, style);
    lock_error = error;
    break;
  }
  if (shared && shared_without_lock(status, lock_error == 0)) {
    abandon_open(unit, path, shown_path, opened, EWOULDBLOCK, given, style);
  }
  if (lock_error != 0) note_unlocked(shown_path, lock_error);

  if (rule == OpenRule::create_new) g_created_new.push_back(path);
  std::unique_ptr<MapStream> stream(new MapStream(unit, std::move(shown_path), opened.fd, read_only,
                                                  read_only_reason, S_ISREG(status.st_mode),
                                                  every_reason));
  if (shared) {
    g_shared_files.push_back({status.st_dev, status.st_ino, lock_error == 0, stream.get()});
  }
  // A layer map that this run writes goes back to its whole items when the
  // run ends; one opened read-only is never written and keeps its contents.
  stream->m_unit.cuttable = !input && !read_only && S_ISREG(status.st_mode);
  return stream;
}

MapStream::MapStream(int unit, std::string name, int fd, bool read_only, int read_only_reason,
                     bool cut_pending, bool every_reason)
    : m_read_only(read_only), m_read_only_reason(read_only_reason), m_cut_pending(cut_pending) {
  m_unit.every_reason = every_reason;
  m_unit.number = unit;
  m_unit.fd = fd;
  m_unit.name = std::move(name);
  register_unit(m_unit);
}

int MapStream::duplicate_descriptor() const { return ::fcntl(m_unit.fd, F_DUPFD_CLOEXEC, 3); }

MapStream::~MapStream() {
  std::erase_if(g_shared_files, [this](const SharedFile& file) { return file.stream == this; });
  unregister_unit(m_unit);
  int expected = OpenUnit::idle;
  if (m_unit.state.compare_exchange_strong(expected, OpenUnit::closed)) ::close(m_unit.fd);
}

template <class Transfer>
void MapStream::hold_then_raise(Transfer transfer) {
  Failure failure;
  {
    UnitHold hold(m_unit);
    failure = transfer();
  }
  // Raised once the hold is gone, so that the end-of-run close closes this
  // stream too.
  if (failure.code != 0) {
    raise_fatal(failure.code, m_unit.number, m_unit.name, failure.system_error);
  }
}

int MapStream::read_items(std::span<const std::span<std::byte>> items, EndOfFile at_end) {
  int status = 0;
  hold_then_raise([&] { return fill_items(items, at_end, status); });
  return status;
}

void MapStream::write_items(std::span<const std::span<const std::byte>> items) {
  end_run_if_event_pending();
  hold_then_raise([&] { return put_items(items); });
}

void refuse_input_as_layer_map(const MapStream& input, int unit, std::string_view name) {
  struct stat held;
  struct stat named;
  const std::string path(name);
  if (::fstat(input.m_unit.fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) return;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return;
  say_held_warning();  // the files opened so far come first
  std::string line = "plysect: ";
  line.append(name).append(" is the input file itself\n");
  write_all(2, line);
  std::string resolved;
  if (!resolve_name(name, StreamStyle::options, resolved)) resolved = path;
  raise_fatal(k_open_failure, unit, resolved);
}

std::optional<std::uint64_t> MapStream::regular_size() const {
  struct stat status;
  if (::fstat(m_unit.fd, &status) != 0) {
    raise_fatal(k_error_during_read, m_unit.number, m_unit.name, errno);
  }
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

void MapStream::expect_scattered_reads() {
  // Only advice: a system that ignores it reads ahead as before.
  ::posix_fadvise(m_unit.fd, 0, 0, POSIX_FADV_RANDOM);
}

std::size_t MapStream::read_at(std::span<std::byte> into, std::uint64_t offset) {
  std::size_t done = 0;
  hold_then_raise([&]() -> Failure {
    while (done < into.size()) {
      const ssize_t n = ::pread(m_unit.fd, into.data() + done, into.size() - done,
                                static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) {
        end_run_if_event_pending();
        continue;
      }
      if (n < 0) return {k_error_during_read, errno};
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return {};
  });
  return done;
}

std::size_t MapStream::read_some(std::span<std::byte> into) {
  std::size_t done = 0;
  hold_then_raise([&]() -> Failure {
    if (into.empty()) return {};
    if (m_fetch_next < m_fetch_end) {
      done = std::min(into.size(), m_fetch_end - m_fetch_next);
      std::memcpy(into.data(), m_fetched.data() + m_fetch_next, done);
      m_fetch_next += done;
    } else {
      const ssize_t n = read_once(m_unit.fd, into.data(), into.size());
      if (n < 0) return {k_error_during_read, errno};
      done = static_cast<std::size_t>(n);
    }
    m_delivered += done;
    return {};
  });
  return done;
}

std::uint64_t MapStream::copy_from(MapStream& input, std::uint64_t offset, std::uint64_t length,
                                   bool& unsupported) {
  end_run_if_event_pending();
  unsupported = false;
  std::uint64_t done = 0;
  hold_then_raise([&]() -> Failure {
    if (m_read_only) return {k_read_only_write, 0};
    if (const Failure failure = give_back_fetched_bytes(); failure.code != 0) return failure;
    note_write_begins();
    while (done < length) {
      auto from = static_cast<off64_t>(offset + done);
      const ssize_t n = ::copy_file_range(input.m_unit.fd, &from, m_unit.fd, nullptr,
                                          static_cast<std::size_t>(length - done), 0);
      if (n > 0) {
        done += static_cast<std::uint64_t>(n);
        m_written += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) break;
      const int error = errno;
      if (error == EINTR) {
        end_run_if_event_pending();
        continue;
      }
      if (done == 0 && (error == EXDEV || error == EINVAL || error == ENOSYS ||
                        error == EOPNOTSUPP || error == EBADF)) {
        unsupported = true;
        return {};
      }
      return {k_error_during_write, error};
    }
    return cut_after_first_write();
  });
  return done;
}

void MapStream::note_write_begins() {
  if (m_tracking && m_unit.cut_to.load(std::memory_order_relaxed) < 0) {
    m_unit.cut_to.store(static_cast<std::int64_t>(m_whole));
  }
}

void MapStream::track_whole_blocks(std::uint64_t header_bytes, std::uint64_t block_bytes) {
  m_unit.blocks_from.store(static_cast<std::int64_t>(header_bytes));
  m_unit.block_bytes.store(static_cast<std::int64_t>(block_bytes));
}

void MapStream::mark_whole() { mark_whole(m_written); }

void MapStream::mark_whole(std::uint64_t length) {
  if (!m_tracking) return;
  m_whole = std::min(length, m_written);
  m_unit.cut_to.store(m_whole == m_written ? -1 : static_cast<std::int64_t>(m_whole));
}

void MapStream::warn_when_left_uncut() { m_unit.warn_uncut = true; }

void MapStream::cut_back() {
  if (m_unit.cut_to.load() < 0) return;
  if (!m_unit.cuttable) {
    if (m_unit.warn_uncut) {
      std::string line = "plysect: warning: ";
      line.append(m_unit.name)
          .append(" ends part-way through a time block and cannot be cut back\n");
      write_all(2, line);
    }
    m_unit.cut_to.store(-1);
    m_whole = m_written;
    return;
  }
  hold_then_raise([&]() -> Failure {
    while (::ftruncate(m_unit.fd, static_cast<off_t>(m_whole)) != 0) {
      if (errno != EINTR) return {k_error_during_write, errno};
    }
    if (::lseek(m_unit.fd, static_cast<off_t>(m_whole), SEEK_SET) < 0) {
      return {k_error_during_write, errno};
    }
    m_written = m_whole;
    m_unit.cut_to.store(-1);
    return {};
  });
}

void MapStream::continue_after(std::uint64_t length) {
  hold_then_raise([&]() -> Failure {
    struct stat status;
    if (::fstat(m_unit.fd, &status) != 0) return {k_error_during_write, errno};
    // What lies past them (a block cut short) goes now, written or not.
    while (static_cast<std::uint64_t>(status.st_size) > length &&
           ::ftruncate(m_unit.fd, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return {k_error_during_write, errno};
    }
    if (::lseek(m_unit.fd, static_cast<off_t>(length), SEEK_SET) < 0) {
      return {k_error_during_write, errno};
    }
    m_written = m_whole = length;
    m_unit.cut_to.store(-1);
    return {};
  });
}

bool MapStream::write_at_ending(std::span<const std::byte> bytes) noexcept {
  if (m_read_only || !m_unit.cuttable || bytes.empty()) return bytes.empty();
  note_write_begins();
  const std::span<const std::byte> items[] = {bytes};
  if (writev_all(m_unit.fd, items, k_write_piece) != 0) return false;
  m_written += bytes.size();
  return true;
}

MapStream::Failure MapStream::fill_items(std::span<const std::span<std::byte>> items,
                                         EndOfFile at_end, int& status) {
  const int fd = m_unit.fd;
  // Every read asks for bytes when none are left over, even one that wants
  // none; the items below ask by themselves when they have bytes to fill.
  const bool wants_bytes =
      std::any_of(items.begin(), items.end(), [](const auto& item) { return !item.empty(); });
  bool ended = false;
  if (m_fetch_next == m_fetch_end && !wants_bytes) {
    const ssize_t n = read_once(fd, m_fetched.data(), k_fetch_size);
    if (n < 0) return {k_error_during_read, errno};
    m_fetch_next = 0;
    m_fetch_end = static_cast<std::size_t>(n);
    ended = n == 0;
  }

  for (auto item = items.begin(); item != items.end() && !ended; ++item) {
    std::byte* into = item->data();
    std::size_t wanted = item->size();
    while (wanted > 0) {
      if (m_fetch_next < m_fetch_end) {
        const std::size_t take = std::min(wanted, m_fetch_end - m_fetch_next);
        std::memcpy(into, m_fetched.data() + m_fetch_next, take);
        m_fetch_next += take;
        m_delivered += take;
        into += take;
        wanted -= take;
        continue;
      }
      // A whole fetch that the item takes entirely lands in it directly.
      const bool direct = wanted >= k_fetch_size;
      const ssize_t n = read_once(fd, direct ? into : m_fetched.data(), k_fetch_size);
      if (n < 0) return {k_error_during_read, errno};
      if (n == 0) {
        ended = true;
        break;
      }
      if (direct) {
        m_delivered += static_cast<std::uint64_t>(n);
        into += n;
        wanted -= static_cast<std::size_t>(n);
      } else {
        m_fetch_next = 0;
        m_fetch_end = static_cast<std::size_t>(n);
      }
    }
  }

  if (ended) {
    if (at_end == EndOfFile::fatal) return {k_end_of_file_during_read, 0};
    status = -1;
  }
  return {};
}

// Bytes fetched ahead of a read belong after the bytes that a write puts
// next; the file position steps back over them. Only a stream that is both
// read and written needs this.
MapStream::Failure MapStream::give_back_fetched_bytes() {
  const auto ahead = static_cast<off_t>(m_fetch_end - m_fetch_next);
  if (ahead > 0 && ::lseek(m_unit.fd, -ahead, SEEK_CUR) < 0) return {k_error_during_write, errno};
  m_fetch_next = m_fetch_end = 0;
  return {};
}

MapStream::Failure MapStream::put_items(std::span<const std::span<const std::byte>> items) {
  if (m_read_only) return {k_read_only_write, m_read_only_reason};
  if (const Failure failure = give_back_fetched_bytes(); failure.code != 0) return failure;
  std::uint64_t bytes = 0;
  for (const auto& item : items) bytes += item.size();
  const bool was_whole = m_unit.cut_to.load() < 0;
  if (bytes > 0) note_write_begins();
  if (const int error = writev_all(m_unit.fd, items, k_write_piece); error != 0) {
    // A write that got nothing out leaves the file as it was: an old layer
    // map whose first write failed keeps its contents.
    if (was_whole && ::lseek(m_unit.fd, 0, SEEK_CUR) == static_cast<off_t>(m_written)) {
      m_unit.cut_to.store(-1);
    }
    return {k_error_during_write, error};
  }
  m_written += bytes;
  return cut_after_first_write();
}

// The first write cuts a regular file after its own bytes, so that nothing
// of an earlier file's content stays behind them.
MapStream::Failure MapStream::cut_after_first_write() {
  if (!m_cut_pending) return {};
  const off_t end = ::lseek(m_unit.fd, 0, SEEK_CUR);
  if (end < 0) return {k_error_during_write, errno};
  while (::ftruncate(m_unit.fd, end) != 0) {
    if (errno != EINTR) return {k_error_during_write, errno};
    end_run_if_event_pending();
  }
  m_cut_pending = false;
  return {};
}

}  // namespace plysect
