// A layer map written as a NetCDF-4 file (CF conventions 1.8) instead of a
// map file, as the NetCDF library makes it: the same segments, substances and
// time blocks, readable by xarray, netCDF4, CDO and the other tools of the
// field.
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
// With a layer axis (NetcdfLayerDescription::layers), every layer of a run
// in one file:
//   dimensions  time (unlimited), layer (the layers), segment, bnds (2)
//   layer(layer)          int: the layer numbers, ascending; axis "Z",
//                         positive "down" (layer 1 is the surface), bounds
//   layer_bnds(layer, bnds) float: L - 0.5 and L + 0.5, all of one width
//   global_segment(layer, segment) int: each segment's number in the 3D model
//   one float variable (time, layer, segment) per substance, chunks of one
//   step of one layer
//
// A file of a statistic over layers (NetcdfLayerDescription::statistic), the
// values of each segment's column:
//   layer                 float scalar: the middle of the layers reduced;
//                         axis "Z", positive "down", bounds
//   layer_bnds(bnds)      float: the span of the layers reduced
//   each data variable    cell_methods "layer: METHOD" (CF's method name),
//                         coordinates "layer"
//   title                 which statistic over which layers
// and no global_segment: a segment stands for its whole column.
//
// NetcdfLibraryFile makes no diagnostic and takes no lock: each call returns
// the library's failure, if any, so that it can run wherever the library
// runs, on the main flow or in a writing process of the run
// (netcdf_writing.h). The lock and the diagnostics are netcdf_file_claim.h's.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mapfile/map_stream.h"
#include "runtime/result.h"
#include "runtime/termination.h"

struct plysect_netcdf_calls;

namespace plysect {

// What a file of a statistic over layers says of it.
struct NetcdfLayerStatistic {
  std::string method;                // CF's name: mean, minimum, maximum, sum
  float layer = 0;                   // the scalar layer coordinate
  std::array<float, 2> bounds = {};  // its bounds: the layers' span
  std::string title;                 // the file's title
};

struct NetcdfLayerDescription {
  std::string path;  // the file to create
  int unit = 0;      // unit number in diagnostics
  std::int32_t layer = 1;
  // Every layer in one file: a layer axis over these layers (ascending,
  // each once) instead of the scalar `layer`; `layer` and `first_segment`
  // are not used then. Empty: a file of one layer.
  std::vector<std::int32_t> layers;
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
  // A statistic over layers instead of one layer (`layer` and
  // `first_segment` are not used then).
  std::optional<NetcdfLayerStatistic> statistic;
  // Where the file goes once it is whole (NetcdfLibraryFile::create): empty
  // to make it under its own name.
  std::string place_at;
};

// What a failed call of the library said: its status (a negative NetCDF
// error or a positive errno), and the system's error after it when the
// status is the library's own.
struct NetcdfFailure {
  // The status of a file whose writing process ended unexpectedly.
  static constexpr int k_writer_lost = INT_MIN;
  // The status of a step that its writing process could not read from the
  // input: the input failed (system_error), or ended first (0).
  static constexpr int k_input_failed = INT_MIN + 1;
  int status = 0;
  int system_error = 0;
};

// What a call on a file made: nothing, or its failure.
using NetcdfOutcome = Result<void, NetcdfFailure>;

// Whether `error` (an errno) means that the disk, or the file size limit, is
// full.
bool netcdf_full_disk(int error);

// The diagnostic of a failed creation, as a map file's open or header write
// gets it for the same cause: the library's status when it is a system error,
// a full disk also when the library only tells of its own failure.
DiagnosticCode netcdf_creation_code(const NetcdfFailure& failure);
// The diagnostic of a failed close: 38 for a full disk, 28 otherwise.
DiagnosticCode netcdf_close_code(const NetcdfFailure& failure);

// The text of a failure: the library's, with the system's error after it
// where that says more (a full disk, a failing device).
std::string netcdf_failure_reason(const plysect_netcdf_calls& calls, const NetcdfFailure& failure);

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

class NetcdfLibraryFile {
 public:
  explicit NetcdfLibraryFile(const plysect_netcdf_calls& calls) : m_calls(&calls) {}
  // Closes the file without a word when close() has not.
  ~NetcdfLibraryFile();
  NetcdfLibraryFile(const NetcdfLibraryFile&) = delete;
  NetcdfLibraryFile& operator=(const NetcdfLibraryFile&) = delete;

  // Creates `path` (a file there is replaced) with the dimensions, variables,
  // attributes and coordinates of `description` and no time step, and hands
  // it to the system. With `description.place_at`, the file, whole from then
  // on, then takes that name: renamed there without replacing a file that
  // exists (the failure EEXIST), or with OpenRule::open_or_create over what
  // is there. So a reader never
  // finds a layer map under its name without its definitions. On failure
  // the library lets go of it; the file stays for the caller to remove.
  NetcdfOutcome create(const std::string& path, const NetcdfLayerDescription& description);
  // Appends one time step from `rows`: each substance's values of all
  // segments in turn, in the order of the substances (step_bytes()), as the
  // variables hold them, bit for bit (with a layer axis, the rows of each
  // layer of the axis in turn). The time goes first, straight to the file,
  // so that the file never counts a step without its time; a step whose
  // values did not all arrive (a full disk) reads as missing values.
  NetcdfOutcome append_rows(std::int32_t itime, std::span<const std::byte> rows);
  // The same a layer at a time, for a writer that has one layer's rows at a
  // time: begin_step() puts the step's time (from then on the file counts
  // the step, a layer not put reading as missing values), put_layer() the
  // rows of layer `layer` of the axis (nsegl * substances values, a row per
  // substance), end_step() closes the step.
  NetcdfOutcome begin_step(std::int32_t itime);
  NetcdfOutcome put_layer(std::size_t layer, std::span<const std::byte> rows);
  void end_step() { ++m_time_steps; }
  // Hands what was appended to the file, so that a run that ends without
  // close() leaves a readable file. Costly: at most about once a second.
  NetcdfOutcome sync();
  NetcdfOutcome close();
  // Closes the file, whatever the library says: it holds the time steps
  // appended whole.
  void close_quietly() noexcept;

  bool is_open() const { return m_file >= 0; }
  std::size_t nsegl() const { return m_nsegl; }
  std::size_t substances() const { return m_substance_variables.size(); }
  std::int64_t time_steps() const { return m_time_steps; }
  // The layers of the file: those of its layer axis, or 1.
  std::size_t layers() const { return m_layers; }
  // The bytes of one step's rows: layers * nsegl * substances * 4.
  std::size_t step_bytes() const { return m_layers * m_nsegl * m_substance_variables.size() * 4; }

 private:
  NetcdfOutcome define(const NetcdfLayerDescription& description);
  static NetcdfOutcome place(const std::string& path, const NetcdfLayerDescription& description);
  // The layer axis, its bounds and the segments' numbers per layer.
  NetcdfOutcome define_layer_axis(int segment_dimension, int& layer_dimension);
  NetcdfOutcome put_layer_axis(const NetcdfLayerDescription& description);
  // The scalar layer coordinate of a statistic and its bounds.
  NetcdfOutcome define_statistic_layer(int& layer_variable, int& bounds_variable);
  NetcdfOutcome put_row(std::size_t layer, std::size_t substance, std::span<const std::byte> row);

  const plysect_netcdf_calls* m_calls;
  int m_file = -1;  // the library's id; -1 once closed
  std::size_t m_nsegl = 0;
  std::size_t m_layers = 1;
  bool m_layer_axis = false;
  int m_layer_variable = -1;  // with a layer axis: layer, layer_bnds, global_segment
  int m_bounds_variable = -1;
  int m_global_variable = -1;
  int m_time_variable = -1;
  std::vector<int> m_substance_variables;
  std::int64_t m_time_steps = 0;
};

}  // namespace plysect
