#include "netcdf/netcdf_layer_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <utility>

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

}  // namespace

NetcdfFileClaim::NetcdfFileClaim(const NetcdfLayerDescription& description)
    : m_path(description.path), m_unit(description.unit) {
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
  m_lock = open_map_stream(m_unit, description.path, description.rule, description.style);
  m_path = m_lock->name();
  if (m_lock->read_only()) {
    raise_fatal(k_read_only_write, m_unit, m_path, m_lock->read_only_reason());
  }
  m_created_file = !existed;
}

NetcdfFileClaim::~NetcdfFileClaim() = default;

void NetcdfFileClaim::raise_creation_failure(const NetcdfFailure& failure) const {
  // A failed creation leaves nothing behind, as a map file's open does.
  remove_if_created();
  raise(netcdf_creation_code(failure), failure);
}

void NetcdfFileClaim::remove_if_created() const noexcept {
  if (!m_created_file || !m_lock) return;
  // Only while the name is still the file this run claimed: once it is gone,
  // the name may be another run's.
  const int lock = m_lock->duplicate_descriptor();
  if (lock < 0) return;
  struct stat claimed {};
  struct stat named {};
  if (::fstat(lock, &claimed) == 0 && claimed.st_nlink > 0 &&
      ::lstat(m_path.c_str(), &named) == 0 && named.st_dev == claimed.st_dev &&
      named.st_ino == claimed.st_ino) {
    ::unlink(m_path.c_str());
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

NetcdfLayerFile::NetcdfLayerFile(const NetcdfLayerDescription& description)
    : m_claim(description), m_file(m_claim.calls()) {}

std::unique_ptr<NetcdfLayerFile> NetcdfLayerFile::create(
    const NetcdfLayerDescription& description) {
  std::unique_ptr<NetcdfLayerFile> file(new NetcdfLayerFile(description));
  if (const auto failure = file->m_file.create(file->path(), description)) {
    file->m_claim.raise_creation_failure(*failure);
  }
  return file;
}

NetcdfLayerFile::~NetcdfLayerFile() = default;

void NetcdfLayerFile::append_block(std::int32_t itime, std::span<const std::byte> values) {
  const std::size_t nsegl = m_file.nsegl();
  const std::size_t substances = m_file.substances();
  if (!m_file.is_open() || values.size() != m_file.step_bytes()) raise_diagnostic(k_internal_error);
  // The values of one substance lie every `substances` values apart; its row
  // gathers them in segment order, as raw bytes.
  m_row.resize(values.size());
  for (std::size_t s = 0; s < substances; ++s) {
    const std::byte* from = values.data() + s * 4;
    std::byte* into = m_row.data() + s * nsegl * 4;
    for (std::size_t segment = 0; segment < nsegl; ++segment, into += 4, from += substances * 4) {
      std::memcpy(into, from, 4);
    }
  }
  append_rows(itime, m_row);
}

void NetcdfLayerFile::append_rows(std::int32_t itime, std::span<const std::byte> rows) {
  if (!m_file.is_open() || rows.size() != m_file.step_bytes()) raise_diagnostic(k_internal_error);
  if (const auto failure = m_file.append_rows(itime, rows)) m_claim.raise_write_failure(*failure);
}

void NetcdfLayerFile::sync() {
  if (const auto failure = m_file.sync()) m_claim.raise_write_failure(*failure);
}

void NetcdfLayerFile::close() {
  if (!m_file.is_open()) return;
  if (const auto failure = m_file.close()) m_claim.raise_close_failure(*failure);
  m_claim.release();
}

void NetcdfLayerFile::close_at_ending() noexcept { m_file.close_quietly(); }

}  // namespace plysect
