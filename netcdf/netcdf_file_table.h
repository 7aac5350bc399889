// The layer maps that one process writes through the NetCDF library (a
// writing process, or the main flow when it writes them itself), by their
// slots in the run, and what each call of the run does to them.
//
// A file whose own call failed (a full disk) is left as its last sync left
// it: it takes no more steps and is not closed through the library, since a
// close would make a step of the part of the last one that got out. Each
// file holds a descriptor sharing its lock until it is closed, so that no
// other run takes it before it is done. The file is handed to the system at
// most once a second, so that a process killed outright leaves the steps of
// its last sync readable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "netcdf/netcdf_library_file.h"
#include "runtime/result.h"

struct plysect_netcdf_calls;

namespace plysect {

class NetcdfFileTable {
 public:
  NetcdfFileTable(const plysect_netcdf_calls& calls, std::size_t files);
  // Closes every file still open at the ending (close_all_at_ending).
  ~NetcdfFileTable();
  NetcdfFileTable(const NetcdfFileTable&) = delete;
  NetcdfFileTable& operator=(const NetcdfFileTable&) = delete;

  // Makes file `slot` at `path`; `lock` (-1: none), a descriptor sharing its
  // lock, is the table's until the file is closed.
  NetcdfOutcome create(std::size_t slot, const std::string& path,
                       const NetcdfLayerDescription& description, int lock);
  // Appends a step from `rows` (as the variables hold it). A failed file's
  // steps are left out.
  NetcdfOutcome append(std::size_t slot, std::int32_t itime, std::span<const std::byte> rows);
  // A step read from `input` at `offset` (`length` bytes, segment by
  // segment, each of the input's substances) and gathered into `rows` here,
  // the file's `substances` of each segment (empty: every one, in order), a
  // piece of at most 256 KiB of segments at a time read into `read`. One that
  // cannot be read is left out, and the file's later ones: the file stays
  // whole, with the steps before (k_input_failed).
  NetcdfOutcome append_from_input(std::size_t slot, std::int32_t itime, int input,
                                  std::uint64_t offset, std::size_t length,
                                  std::span<const std::int32_t> substances,
                                  std::vector<std::byte>& read, std::vector<std::byte>& rows);
  NetcdfOutcome close(std::size_t slot);
  // Closes the file through the library, without a word, unless it failed.
  void close_at_ending(std::size_t slot) noexcept;
  void close_all_at_ending() noexcept;
  // Marks file `slot` failed (its process ran out of memory for it).
  void fail(std::size_t slot) { m_files[slot].failed = true; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::unique_ptr<NetcdfLibraryFile> file;
    int lock = -1;
    Clock::time_point last_sync;
    bool failed = false;   // a call of the library failed: the file stays as last synced
    bool stopped = false;  // a step could not be read: the file takes no more
  };

  static void release_lock(Entry& entry) noexcept;

  const plysect_netcdf_calls& m_calls;
  std::vector<Entry> m_files;
};

}  // namespace plysect
