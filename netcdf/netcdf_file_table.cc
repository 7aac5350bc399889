/*
 * Keeps one entry per slot with its library file, a descriptor sharing its lock, the time of its
 * last sync and two flags. create makes the file and, on failure, marks the entry failed and
 * closes the descriptor. append and append_from_input add a step only while neither flag is set
 * and the file is open, syncing at most once per k_sync_interval. A failed entry is never closed
 * through the library; a stopped one still is, by close or at the ending, and each close also
 * closes the descriptor. The destructor closes what is left quietly.
 */
#include "netcdf/netcdf_file_table.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <utility>

#include "netcdf/step_rows.h"

namespace plysect {

namespace {

// How often at most a file is handed to the system.
constexpr std::chrono::seconds k_sync_interval{1};
// The most bytes of a step read from the input at once.
constexpr std::size_t k_read_piece = std::size_t{256} << 10;

}  // namespace

// Every slot passed later must be below `files`, since entries are reached with an unchecked
// operator[].
NetcdfFileTable::NetcdfFileTable(const plysect_netcdf_calls& calls, std::size_t files)
    : m_calls(calls), m_files(files) {}

NetcdfFileTable::~NetcdfFileTable() { close_all_at_ending(); }

NetcdfOutcome NetcdfFileTable::create(std::size_t slot, const std::string& path,
                                      const NetcdfLayerDescription& description, int lock) {
  Entry& entry = m_files[slot];
  entry.lock = lock;
  entry.file = std::make_unique<NetcdfLibraryFile>(m_calls);
  // Starting the clock here puts the first sync at least a second after creation.
  entry.last_sync = Clock::now();
  NetcdfOutcome made = entry.file->create(path, description);
  if (!made.ok()) {
    entry.failed = true;
    release_lock(entry);
  }
  return made;
}

NetcdfOutcome NetcdfFileTable::append(std::size_t slot, std::int32_t itime,
                                      std::span<const std::byte> rows) {
  Entry& entry = m_files[slot];
  // Returns a default outcome without touching the library, so a failed or stopped file raises
  // nothing new.
  if (entry.failed || entry.stopped || !entry.file || !entry.file->is_open()) return {};
  NetcdfOutcome appended = entry.file->append_rows(itime, rows);
  if (appended.ok()) {
    // last_sync moves only when a sync is made; with appends every 0.3 s, roughly every fourth one
    // syncs.
    if (const Clock::time_point now = Clock::now(); now - entry.last_sync >= k_sync_interval) {
      appended = entry.file->sync();
      entry.last_sync = now;
    }
  }
  // The file stays open, as the library last handed it to the system: a
  // close would make a step of the part of this one that got out.
  if (!appended.ok()) entry.failed = true;
  return appended;
}

NetcdfOutcome NetcdfFileTable::close(std::size_t slot) {
  Entry& entry = m_files[slot];
  if (entry.failed || !entry.file) return {};
  NetcdfOutcome closed = entry.file->close();
  if (!closed.ok()) entry.failed = true;
  release_lock(entry);
  return closed;
}

NetcdfOutcome NetcdfFileTable::append_from_input(std::size_t slot, std::int32_t itime, int input,
                                                 std::uint64_t offset, std::size_t length,
                                                 std::span<const std::int32_t> substances,
                                                 std::vector<std::byte>& read,
                                                 std::vector<std::byte>& rows) {
  Entry& entry = m_files[slot];
  if (entry.failed || entry.stopped || !entry.file || !entry.file->is_open()) {
    return {};
  }
  const std::size_t nsegl = entry.file->nsegl();
  const std::size_t kept = entry.file->substances();
  // The input's substances of each segment, of which the file takes its own.
  const std::size_t notot = nsegl == 0 ? 0 : length / (nsegl * 4);
  const bool fits =
      substances.empty()
          ? notot == kept
          : substances.size() == kept && std::ranges::all_of(substances, [notot](std::int32_t k) {
              return k >= 0 && static_cast<std::size_t>(k) < notot;
            });
  if (input < 0 || nsegl == 0 || length != nsegl * notot * 4 || !fits) {
    return Failed(NetcdfFailure{EINVAL, 0});
  }
  // Read in pieces of whole segments, each gathered into the rows at once:
  // only the rows hold a whole step.
  const std::size_t segment_bytes = notot * 4;
  // With notot 5, a segment is 20 bytes and a piece holds 262144 / 20 = 13107 segments; the max
  // keeps at least one segment when a segment exceeds the piece size or is empty.
  const std::size_t piece_segments =
      std::max<std::size_t>(1, k_read_piece / std::max<std::size_t>(segment_bytes, 1));
  read.resize(std::min(length, piece_segments * segment_bytes));
  rows.resize(entry.file->step_bytes());
  for (std::size_t segment = 0; segment < nsegl;) {
    const std::size_t segments = std::min(piece_segments, nsegl - segment);
    const std::size_t bytes = segments * segment_bytes;
    const std::uint64_t at = offset + segment * segment_bytes;
    // Short reads continue at the next byte; EINTR retries, while an error or the end of input (n
    // == 0) stops the file for good.
    for (std::size_t got = 0; got < bytes;) {
      const ssize_t n =
          ::pread(input, read.data() + got, bytes - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        entry.stopped = true;
        return Failed(NetcdfFailure{NetcdfFailure::k_input_failed, n < 0 ? errno : 0});
      }
      got += static_cast<std::size_t>(n);
    }
    // Each piece lands at its segments' column of every substance row, which is nsegl * 4 bytes
    // long.
    gather_segments(read.data(), segments, notot, substances, rows.data() + segment * 4, nsegl * 4);
    segment += segments;
  }
  return append(slot, itime, rows);
}

void NetcdfFileTable::close_at_ending(std::size_t slot) noexcept {
  Entry& entry = m_files[slot];
  if (entry.failed || !entry.file) return;
  entry.file->close_quietly();
  release_lock(entry);
}

void NetcdfFileTable::close_all_at_ending() noexcept {
  for (std::size_t slot = 0; slot < m_files.size(); ++slot) close_at_ending(slot);
}

void NetcdfFileTable::release_lock(Entry& entry) noexcept {
  // The descriptor is set to -1 before it is closed, so a later close or ending call does not
  // close it again.
  if (entry.lock >= 0) ::close(std::exchange(entry.lock, -1));
}

}  // namespace plysect
