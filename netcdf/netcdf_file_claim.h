// A NetCDF layer map's claim on its name, on the main flow: the lock, the
// unit, the diagnostics of its failures. The content of the file is
// netcdf_library_file.h's.
//
// Every failure is a fatal diagnostic naming the unit and the file, after a
// line with the library's reason. Creating fails as a map file's open does
// for the same causes (29 missing directory, 9 permission, 43 bad name, 30 a
// file in use by another run or anything else, 47 a read-only file), full
// disk while writing is 38, a failed close 28. The file is ours alone while
// it is open: it takes the same exclusive flock as a map file. Main flow only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "mapfile/map_stream.h"
#include "netcdf/netcdf_library_file.h"

struct plysect_netcdf_calls;

namespace plysect {

// A layer map's name, claimed before the library makes the file, with the
// diagnostics, the exclusive creation and the refusals of a map file's open
// (a file in use by another run, one that must not be replaced, one that may
// only be read). The file is made under a hidden name in the same folder
// (".NAME.plysect"), which the claim creates and locks: the library opens
// it by name, defines the file and hands it to the system, and only then
// does the file take its own name (renamed to it exclusively, or over the
// file it replaces with --overwrite), so that a reader never finds it there
// unreadable. A run that reaches the same name meets the hidden file locked
// and is refused; one killed outright leaves the hidden file, which the
// next run of that name removes. A name too long to hide, and a symbolic
// link that a run replaces, are made in place. A pipe or a device is
// refused: the library needs a file it can seek in.
class NetcdfFileClaim {
 public:
  // Loads the NetCDF module on first use. Does not return on failure.
  explicit NetcdfFileClaim(const NetcdfLayerDescription& description);
  ~NetcdfFileClaim();
  NetcdfFileClaim(const NetcdfFileClaim&) = delete;
  NetcdfFileClaim& operator=(const NetcdfFileClaim&) = delete;

  // The file's full path, as diagnostics show it.
  const std::string& path() const { return m_path; }
  // Where the library makes the file: a hidden name in the same folder, from
  // which the file takes its own once it is whole (NetcdfLayerDescription::
  // place_at: place_at()); or its own name, where that is made in place.
  const std::string& making_path() const { return m_making.empty() ? m_path : m_making; }
  std::string place_at() const { return m_making.empty() ? std::string() : m_path; }
  const plysect_netcdf_calls& calls() const { return *m_calls; }
  // A descriptor that shares the lock (MapStream::duplicate_descriptor).
  int duplicate_lock() const { return m_lock ? m_lock->duplicate_descriptor() : -1; }

  // The diagnostic of a failed creation; a file that this run created goes
  // again, as after a map file's failed open.
  [[noreturn]] void raise_creation_failure(const NetcdfFailure& failure) const;
  // Error 38 on the file.
  [[noreturn]] void raise_write_failure(const NetcdfFailure& failure) const;
  // Error 28, or 38 for a full disk.
  [[noreturn]] void raise_close_failure(const NetcdfFailure& failure) const;
  // Removes the file if this run created it and nothing made it since (the
  // name is still the claimed file).
  void remove_if_created() const noexcept;
  // Gives up the lock: the file is closed.
  void release() { m_lock.reset(); }

 private:
  [[noreturn]] void raise(DiagnosticCode code, const NetcdfFailure& failure) const;
  void claim_in_place(const NetcdfLayerDescription& description);
  [[noreturn]] void raise_in_use() const;
  [[noreturn]] void refuse_existing() const;

  const plysect_netcdf_calls* m_calls = nullptr;
  std::unique_ptr<MapStream> m_lock;  // the file's flock and unit
  std::string m_given;                // the name as given
  std::string m_path;
  std::string m_making;  // the hidden name it is made under; empty: made in place
  int m_unit = 0;
  OpenRule m_rule;
  bool m_created_file = false;
};

}  // namespace plysect
