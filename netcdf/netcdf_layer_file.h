// A layer map written as a NetCDF-4 file (CF conventions 1.8) instead of a
// map file: the same segments, substances and time blocks, readable by
// xarray, netCDF4, CDO and the other tools of the field.
//
// The file holds
//   dimensions  time (unlimited), segment (the layer's segment count)
//   time(time)            int: each block's itime; units "seconds", or
//                         "seconds since ORIGIN" with calendar "standard"
//   segment(segment)      int: the segment's number within the layer, from 1
//   global_segment(segment) int: its number in the 3D model
//   layer                 int scalar: the layer number
//   one float variable (time, segment) per substance, named after it (see
//   netcdf_variable_names), long_name the substance's name; values bit for
//   bit those of the map file, NaN patterns included
//   global attributes Conventions, title, source, history, plysect_version,
//   input_file
// Chunks hold one time step of one variable; with a deflate level they are
// compressed, with shuffle.
//
// Every failure is a fatal diagnostic naming the unit and the file, after a
// line with the library's reason. Creating fails as a map file's open does
// for the same causes (29 missing directory, 9 permission, 43 bad name, 30 a
// file in use by another run or anything else, 47 a read-only file), full
// disk while writing is 38, a failed close 28. The file is ours alone while
// it is open: it takes the same exclusive flock as a map file. Main flow only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mapfile/map_stream.h"

struct plysect_netcdf_calls;

namespace plysect {

struct NetcdfLayerDescription {
  std::string path;  // full path of the file to create
  int unit = 0;      // unit number in diagnostics
  std::int32_t layer = 1;
  std::int32_t nsegl = 0;                    // segments in the layer
  std::int32_t first_segment = 1;            // global number of the layer's first segment
  std::array<std::string, 4> titles;         // the input's 40-byte title lines
  std::vector<std::string> substance_names;  // 20-byte names, in the order of the values
  std::string input_file;                    // the input's name
  std::string history;                       // the command line, with the date
  std::optional<std::string> time_origin;    // valid_time_origin() text
  int deflate_level = 0;                     // 0 to 9; 0 stores uncompressed
  std::optional<float> missing_value;        // sets _FillValue and missing_value
  // How the file is opened and locked, as a map file of a run with the same
  // options: open_or_create replaces a file that exists, create_new creates
  // it exclusively (and refuses one that exists, with StreamStyle::options).
  OpenRule rule = OpenRule::open_or_create;
  StreamStyle style = StreamStyle::classic;
};

// Whether `text` is a time origin the file can take: YYYY-MM-DD or
// YYYY-MM-DDTHH:MM:SS, a real date (Gregorian leap years) of year 1 to 9999
// and a time of day within 00:00:00 to 23:59:59.
bool valid_time_origin(std::string_view text);

// The time variable's units for `origin` (valid_time_origin): "seconds since
// YYYY-MM-DD HH:MM:SS"; "seconds" without an origin.
std::string time_units(const std::optional<std::string>& origin);

// The variable names of the substances, in order: each raw name without its
// trailing blanks (and NULs), every byte other than a letter, digit or
// underscore made '_', "s_" put before a name that does not start with a
// letter, "substance_N" (N its place, from 1) for an empty one. A name
// taken already, by an earlier substance or by time, segment, global_segment
// or layer, gets the first free suffix of _2, _3, ...
std::vector<std::string> netcdf_variable_names(std::span<const std::string> substance_names);

class NetcdfLayerFile {
 public:
  // Creates the file (an existing one is replaced) with its dimensions,
  // variables, attributes and coordinates, and no time step; loads the
  // NetCDF module on first use. Does not return on failure.
  static std::unique_ptr<NetcdfLayerFile> create(const NetcdfLayerDescription& description);

  // Closes the file without a word when close() has not; for tests and for
  // files that go away before the end of a run.
  ~NetcdfLayerFile();
  NetcdfLayerFile(const NetcdfLayerFile&) = delete;
  NetcdfLayerFile& operator=(const NetcdfLayerFile&) = delete;

  // Appends one time step: `values` as in a map file's block, segment by
  // segment, each segment's values of the chosen substances in order
  // (nsegl * substances * 4 bytes). Written bit for bit; error 38 on failure.
  void append_block(std::int32_t itime, std::span<const std::byte> values);
  // The same step from `rows`: each substance's values of all segments in
  // turn, in the order of the substances (substances * nsegl * 4 bytes), as
  // the variables hold them.
  void append_rows(std::int32_t itime, std::span<const std::byte> rows);
  // Hands what was appended to the file, so that a run that ends without
  // close() leaves a readable file. Costly: at most about once a second.
  void sync();
  // Closes the file and gives up its lock; error 28 on failure.
  void close();
  // Closes the file through the library during the ending of a run, without
  // a word whatever the library says, so that it holds the time steps
  // appended whole. The lock stays with the end-of-run close.
  void close_at_ending() noexcept;

  std::int64_t time_steps() const { return m_time_steps; }
  const std::string& path() const { return m_path; }

 private:
  NetcdfLayerFile() = default;
  void define(const NetcdfLayerDescription& description);
  [[noreturn]] void fail(std::uint32_t code, int status, int system_error) const;
  void check_definition(int status);
  void put_row(std::size_t substance, std::span<const std::byte> row);
  void put_time(std::int32_t itime);

  const plysect_netcdf_calls* m_calls = nullptr;
  std::unique_ptr<MapStream> m_lock;  // the file's flock and unit
  std::string m_path;
  int m_unit = 0;
  int m_file = -1;  // the library's id; -1 once closed
  bool m_created_file = false;
  std::size_t m_nsegl = 0;
  int m_time_variable = -1;
  std::vector<int> m_substance_variables;
  std::vector<std::byte> m_row;  // one substance's values of one time step (append_block)
  std::int64_t m_time_steps = 0;
};

}  // namespace plysect
