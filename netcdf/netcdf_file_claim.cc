#include "netcdf/netcdf_file_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "netcdf/netcdf_library.h"
#include "runtime/system_io.h"
#include "runtime/termination.h"

namespace plysect {

namespace {

// Ends the run with `code` on the file, after the line "plysect: <reason>".
[[noreturn]] void raise_with_reason(DiagnosticCode code, int unit, const std::string& path,
                                    std::string_view reason) {
  // Claimed first, so that no other ending prints between the two lines.
  claim_end_of_run();
  say_held_warning();
  std::string line = "plysect: ";
  line.append(reason);
  line += '\n';
  write_all(2, line);
  raise_fatal(code, unit, path);
}

// The layer maps claimed by this run (main flow only).
std::vector<const NetcdfFileClaim*> g_claims;

// The suffix of the hidden name under which a layer map is made.
constexpr std::string_view k_making_suffix = ".plysect";

// The name under which the layer map `name` is made, defined and handed to
// the system before it takes its own: hidden (a dot before it), in the same
// folder. Empty when that name would be too long for the folder: the file
// is then made under its own name.
std::string making_name(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t base_at = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t base = name.size() - base_at;
  if (base == 0 || base + 1 + k_making_suffix.size() > NAME_MAX) return {};
  std::string making = name.substr(0, base_at);
  making.append(".").append(name, base_at).append(k_making_suffix);
  return making;
}

// Removes the making name `making` that a run left behind (one killed before
// its file took its own name, or just after): when no run holds its lock. A
// second name of a finished file loses only that name. False when a run
// holds it.
bool remove_stale(const std::string& making) {
  struct stat named {};
  if (::lstat(making.c_str(), &named) != 0) return true;
  if (!S_ISREG(named.st_mode)) {
    ::unlink(making.c_str());
    return true;
  }
  const int fd = ::open(making.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return true;
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  // A file system without locks guards no file: the name is taken all the
  // same.
  const bool held = locked != 0 && errno == EWOULDBLOCK;
  struct stat opened {};
  if (!held && ::fstat(fd, &opened) == 0 && ::lstat(making.c_str(), &named) == 0 &&
      named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
    ::unlink(making.c_str());
  }
  ::close(fd);
  return !held;
}

}  // namespace

NetcdfFileClaim::NetcdfFileClaim(const NetcdfLayerDescription& description)
    : m_given(description.path),
      m_path(description.path),
      m_unit(description.unit),
      m_rule(description.rule) {
  std::string reason;
  m_calls = load_netcdf_module(reason);
  if (m_calls == nullptr) raise_with_reason(k_open_failure, m_unit, m_path, reason);

  // A pipe or a device is refused before anything waits on it. (A file that
  // must be new is never opened as found.)
  struct stat status;
  const bool existed =
      description.rule != OpenRule::create_new && ::stat(description.path.c_str(), &status) == 0;
  if (existed && (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))) {
    raise_with_reason(k_open_failure, m_unit, m_path, "a NetCDF file must be a regular file");
  }
  m_created_file = !existed;
  struct stat named;
  const bool symbolic_link =
      existed && ::lstat(description.path.c_str(), &named) == 0 && S_ISLNK(named.st_mode);
  const std::string making = making_name(description.path);
  // A symbolic link that a run replaces keeps pointing where it points: the
  // library makes the file it names, in place.
  if (making.empty() || symbolic_link) {
    claim_in_place(description);
    return;
  }

  m_path = resolved_name(description.path);
  if (description.rule == OpenRule::create_new) {
    if (::lstat(description.path.c_str(), &named) == 0) refuse_existing();
  } else if (existed) {
    // The file that this run replaces: not one that another run has, nor one
    // that may only be read.
    const std::unique_ptr<MapStream> current =
        open_map_stream(m_unit, description.path, OpenRule::open_or_create, description.style);
    if (current->read_only()) {
      raise_fatal(k_read_only_write, m_unit, current->name(), current->read_only_reason());
    }
  }
  if (!remove_stale(making)) raise_in_use();
  // A folder that takes no file (missing, not writable, full) is said of the
  // layer map's own name, as the open of a map file says it.
  const int probe = ::open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (probe < 0 && errno != EEXIST) {
    claim_in_place(description);
    return;
  }
  if (probe >= 0) ::close(probe);
  // The unit shows the layer map's own name, which the file takes once whole.
  m_lock = open_map_stream(m_unit, making, OpenRule::open_or_create, description.style, m_given);
  m_making = resolved_name(making);
  g_claims.push_back(this);
}

void NetcdfFileClaim::claim_in_place(const NetcdfLayerDescription& description) {
  m_lock = open_map_stream(m_unit, description.path, description.rule, description.style);
  m_path = m_lock->name();
  if (m_lock->read_only()) {
    raise_fatal(k_read_only_write, m_unit, m_path, m_lock->read_only_reason());
  }
  g_claims.push_back(this);
}

NetcdfFileClaim::~NetcdfFileClaim() { std::erase(g_claims, this); }

void NetcdfFileClaim::raise_in_use() const {
  claim_end_of_run();
  say_held_warning();
  write_all(2, "plysect: " + m_given + " is in use by another run\n");
  raise_fatal(k_open_failure, m_unit, m_path, EWOULDBLOCK);
}

void NetcdfFileClaim::refuse_existing() const {
  // The run leaves nothing behind: the files it made so far go again.
  for (const NetcdfFileClaim* claim : g_claims) claim->remove_if_created();
  end_run_refused("plysect: " + m_given + " exists; --overwrite replaces it\n");
}

void NetcdfFileClaim::raise_creation_failure(const NetcdfFailure& failure) const {
  // A layer map that must be new and that appeared while this one was made.
  if (failure.status == EEXIST && m_rule == OpenRule::create_new && !m_making.empty()) {
    refuse_existing();
  }
  // A failed creation leaves nothing behind, as a map file's open does.
  remove_if_created();
  raise(netcdf_creation_code(failure), failure);
}

void NetcdfFileClaim::remove_if_created() const noexcept {
  if (!m_lock) return;
  // Only while a name is still the file this run claimed: once it is gone,
  // the name may be another run's.
  const int lock = m_lock->duplicate_descriptor();
  if (lock < 0) return;
  struct stat claimed {};
  const auto remove_if_claimed = [&claimed](const std::string& name) {
    struct stat named {};
    if (::lstat(name.c_str(), &named) == 0 && named.st_dev == claimed.st_dev &&
        named.st_ino == claimed.st_ino) {
      ::unlink(name.c_str());
    }
  };
  if (::fstat(lock, &claimed) == 0 && claimed.st_nlink > 0) {
    if (!m_making.empty()) remove_if_claimed(m_making);
    if (m_created_file) remove_if_claimed(m_path);
  }
  ::close(lock);
}

void NetcdfFileClaim::raise_write_failure(const NetcdfFailure& failure) const {
  raise(k_error_during_write, failure);
}

void NetcdfFileClaim::raise_close_failure(const NetcdfFailure& failure) const {
  raise(netcdf_close_code(failure), failure);
}

void NetcdfFileClaim::raise(DiagnosticCode code, const NetcdfFailure& failure) const {
  raise_with_reason(code, m_unit, m_path, netcdf_failure_reason(*m_calls, failure));
}

}  // namespace plysect
