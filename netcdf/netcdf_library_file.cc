#include "netcdf/netcdf_library_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "netcdf/netcdf_library.h"
#include "netcdf/netcdf_module.h"
#include "runtime/message_text.h"

namespace plysect {

namespace {

// Each variable's chunk cache: none. A chunk is one time step of one
// variable, written whole and once, so a cache would only hold memory (the
// library's default grows it to several chunks per variable).
constexpr std::size_t k_chunk_cache_bytes = 1;

constexpr std::string_view k_reserved_names[] = {"time", "segment", "global_segment", "layer",
                                                 "layer_bnds"};

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A fixed-width text field without its padding at the end.
std::string_view without_trailing_padding(std::string_view text) {
  return trimmed(text, "", k_field_padding);
}

// Reads `digits` decimal digits at `at` into `value`, within `low` to `high`.
bool read_field(std::string_view text, std::size_t at, std::size_t digits, int low, int high,
                int& value) {
  value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    if (!is_digit(static_cast<unsigned char>(text[i]))) return false;
    value = value * 10 + (text[i] - '0');
  }
  return value >= low && value <= high;
}

int days_in_month(int year, int month) {
  static constexpr int k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : k_days[month - 1];
}

// The system errors below a failure of the library that are worth saying: a
// full disk, a device that fails.
bool is_write_failure(int error) { return netcdf_full_disk(error) || error == EIO; }

// The outcome of a call of the library that returned `status`.
NetcdfOutcome checked_call(int status) {
  if (status == 0) return {};
  return Failed(NetcdfFailure{status, status < 0 ? errno : 0});
}

// The calls of one definition, made one after the other while they go well:
// the first failure is the definition's outcome.
class DefinitionCalls {
 public:
  DefinitionCalls(const plysect_netcdf_calls& nc, int file) : m_nc(nc), m_file(file) {}

  // Whether the call that returned `status` went well; keeps its failure.
  bool call(int status) { return take(checked_call(status)); }
  // Puts the text attribute `name` on `variable`.
  bool text(int variable, const char* name, std::string_view value) {
    return call(m_nc.put_text_attribute(m_file, variable, name, value.size(), value.data()));
  }
  // Whether a part of the definition went well; keeps its failure.
  bool take(const NetcdfOutcome& outcome) {
    m_outcome = outcome;
    return m_outcome.ok();
  }
  const NetcdfOutcome& outcome() const { return m_outcome; }

 private:
  const plysect_netcdf_calls& m_nc;
  int m_file;
  NetcdfOutcome m_outcome;
};

}  // namespace

bool netcdf_full_disk(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

DiagnosticCode netcdf_creation_code(const NetcdfFailure& failure) {
  const int status = failure.status;
  const int error_after = failure.system_error;
  if (status < 0) return is_write_failure(error_after) ? k_error_during_write : k_open_failure;
  switch (status) {
    case ENOENT:
    case ENOTDIR:
      return k_file_not_found;
    case EACCES:
    case EPERM:
    case EROFS:
      return k_permission_denied;
    case ENAMETOOLONG:
      return k_file_name_error;
    default:
      return is_write_failure(status) ? k_error_during_write : k_open_failure;
  }
}

DiagnosticCode netcdf_close_code(const NetcdfFailure& failure) {
  return netcdf_full_disk(failure.system_error) || netcdf_full_disk(failure.status)
             ? k_error_during_write
             : k_close_error;
}

std::string netcdf_failure_reason(const plysect_netcdf_calls& calls, const NetcdfFailure& failure) {
  if (failure.status == NetcdfFailure::k_writer_lost) {
    return "the process writing the file ended unexpectedly";
  }
  std::string reason = calls.strerror(failure.status);
  // The library tells only of its own (HDF5) failure; a full disk or a
  // failing device below it is worth saying.
  if (is_write_failure(failure.system_error)) {
    reason.append(" (").append(std::strerror(failure.system_error)) += ')';
  }
  return reason;
}

bool valid_time_origin(std::string_view text) {
  if (text.size() != 10 && text.size() != 19) return false;
  if (text[4] != '-' || text[7] != '-') return false;
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!read_field(text, 0, 4, 1, 9999, year) || !read_field(text, 5, 2, 1, 12, month) ||
      !read_field(text, 8, 2, 1, days_in_month(year, month), day)) {
    return false;
  }
  if (text.size() == 10) return true;
  return text[10] == 'T' && text[13] == ':' && text[16] == ':' &&
         read_field(text, 11, 2, 0, 23, hour) && read_field(text, 14, 2, 0, 59, minute) &&
         read_field(text, 17, 2, 0, 59, second);
}

std::string time_units(const std::optional<std::string>& origin) {
  std::string units = "seconds";
  if (!origin) return units;
  const std::string_view text = *origin;
  units.append(" since ").append(text.substr(0, 10)).append(" ");
  units.append(text.size() > 10 ? text.substr(11) : std::string_view("00:00:00"));
  return units;
}

std::vector<std::string> netcdf_variable_names(std::span<const std::string> substance_names) {
  std::vector<std::string> taken(std::begin(k_reserved_names), std::end(k_reserved_names));
  const auto is_taken = [&taken](const std::string& name) {
    for (const std::string& other : taken) {
      if (other == name) return true;
    }
    return false;
  };
  std::vector<std::string> names;
  for (std::size_t i = 0; i < substance_names.size(); ++i) {
    std::string name(without_trailing_padding(substance_names[i]));
    for (char& c : name) {
      const auto byte = static_cast<unsigned char>(c);
      if (!is_letter(byte) && !is_digit(byte) && c != '_') c = '_';
    }
    if (name.empty()) {
      name = "substance_" + std::to_string(i + 1);
    } else if (!is_letter(static_cast<unsigned char>(name[0]))) {
      name.insert(0, "s_");
    }
    std::string unique = name;
    for (int suffix = 2; is_taken(unique); ++suffix) unique = name + "_" + std::to_string(suffix);
    taken.push_back(unique);
    names.push_back(std::move(unique));
  }
  return names;
}

NetcdfLibraryFile::~NetcdfLibraryFile() { close_quietly(); }

NetcdfOutcome NetcdfLibraryFile::create(const std::string& path,
                                        const NetcdfLayerDescription& description) {
  close_quietly();
  m_substance_variables.clear();
  m_time_steps = 0;
  make_netcdf_heap_room();
  if (auto outcome = checked_call(m_calls->create(path.c_str(), &m_file)); !outcome.ok()) {
    m_file = -1;
    return outcome;
  }
  // The library's create truncates the file, and ext4 answers a truncation to
  // nothing by writing the file out at its next close (its guard for files
  // rewritten in place): at the end of the run, when it holds all its steps.
  // A close of our own now, while it is still all but empty, takes that
  // write-out instead.
  if (const int look = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); look >= 0) ::close(look);
  NetcdfOutcome outcome = define(description);
  if (outcome.ok() && !description.place_at.empty()) outcome = place(path, description);
  if (!outcome.ok()) close_quietly();
  return outcome;
}

NetcdfOutcome NetcdfLibraryFile::place(const std::string& path,
                                       const NetcdfLayerDescription& description) {
  const char* const name = description.place_at.c_str();
  if (description.rule == OpenRule::open_or_create) {
    if (::rename(path.c_str(), name) != 0) return Failed(NetcdfFailure{errno, 0});
    return {};
  }
  // Exclusively, as a layer map that must be new is created: renameat2's
  // rename that replaces nothing, or where the file system has none, link()
  // and unlink().
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name, RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
    return Failed(NetcdfFailure{errno, 0});
  if (::link(path.c_str(), name) != 0) return Failed(NetcdfFailure{errno, 0});
  // Should this fail, the second name stays until a later run removes it.
  ::unlink(path.c_str());
  return {};
}

NetcdfOutcome NetcdfLibraryFile::define(const NetcdfLayerDescription& description) {
  const plysect_netcdf_calls& nc = *m_calls;
  DefinitionCalls calls(nc, m_file);

  m_nsegl = static_cast<std::size_t>(description.nsegl);
  m_layer_axis = !description.layers.empty();
  m_layers = m_layer_axis ? description.layers.size() : 1;
  int time_dimension, segment_dimension, layer_dimension = -1;
  if (!calls.call(nc.define_dimension(m_file, "time", 0, &time_dimension)) ||
      (m_layer_axis &&
       !calls.call(nc.define_dimension(m_file, "layer", m_layers, &layer_dimension))) ||
      !calls.call(nc.define_dimension(m_file, "segment", m_nsegl, &segment_dimension))) {
    return calls.outcome();
  }

  // The times go to the file as they are written, not at the next sync or
  // close (as a chunk cache would hold them): a disk that fills up then
  // still takes the values' extents and chunk index, already placed, but no
  // longer a chunk of times, and the file would count steps without a time.
  if (!calls.call(nc.define_variable(m_file, "time", plysect_netcdf_int, 1, &time_dimension,
                                     &m_time_variable)) ||
      !calls.call(nc.set_variable_cache(m_file, m_time_variable, k_chunk_cache_bytes)) ||
      !calls.text(m_time_variable, "long_name", "time") ||
      (description.time_origin && !calls.text(m_time_variable, "standard_name", "time")) ||
      !calls.text(m_time_variable, "units", time_units(description.time_origin)) ||
      (description.time_origin && !calls.text(m_time_variable, "calendar", "standard")) ||
      !calls.text(m_time_variable, "axis", "T")) {
    return calls.outcome();
  }

  int segment_variable, global_variable = -1, layer_variable = -1, bounds_variable = -1;
  if (!calls.call(nc.define_variable(m_file, "segment", plysect_netcdf_int, 1, &segment_dimension,
                                     &segment_variable)) ||
      !calls.text(segment_variable, "long_name", "segment number within the layer")) {
    return calls.outcome();
  }
  const NetcdfLayerStatistic* const statistic =
      description.statistic ? &*description.statistic : nullptr;
  if (statistic) {
    if (!calls.take(define_statistic_layer(layer_variable, bounds_variable))) {
      return calls.outcome();
    }
  } else if (m_layer_axis) {
    if (!calls.take(define_layer_axis(segment_dimension, layer_dimension))) {
      return calls.outcome();
    }
  } else if (!calls.call(nc.define_variable(m_file, "global_segment", plysect_netcdf_int, 1,
                                            &segment_dimension, &global_variable)) ||
             !calls.text(global_variable, "long_name", "segment number in the 3D model") ||
             !calls.call(nc.define_variable(m_file, "layer", plysect_netcdf_int, 0, nullptr,
                                            &layer_variable)) ||
             !calls.text(layer_variable, "long_name", "layer number in the 3D model")) {
    return calls.outcome();
  }

  const std::vector<std::string> names = netcdf_variable_names(description.substance_names);
  // (time, segment), or (time, layer, segment) with a layer axis; a chunk
  // is one step of one layer.
  const int dimensions[] = {time_dimension, m_layer_axis ? layer_dimension : segment_dimension,
                            segment_dimension};
  const std::size_t chunk[] = {1, m_layer_axis ? 1 : m_nsegl, m_nsegl};
  const int rank = m_layer_axis ? 3 : 2;
  const std::string_view coordinates = statistic      ? "layer"
                                       : m_layer_axis ? "global_segment"
                                                      : "global_segment layer";
  const std::string cell_methods = statistic ? "layer: " + statistic->method : std::string();
  const float* fill = description.missing_value ? &*description.missing_value : nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    int variable;
    if (!calls.call(nc.define_variable(m_file, names[i].c_str(), plysect_netcdf_float, rank,
                                       dimensions, &variable)) ||
        !calls.call(nc.set_variable_storage(m_file, variable, chunk, description.deflate_level,
                                            fill, k_chunk_cache_bytes)) ||
        !calls.text(variable, "long_name",
                    without_trailing_padding(description.substance_names[i])) ||
        !calls.text(variable, "coordinates", coordinates) ||
        (statistic && !calls.text(variable, "cell_methods", cell_methods)) ||
        (fill && !calls.call(nc.put_float_attribute(m_file, variable, "missing_value", *fill)))) {
      return calls.outcome();
    }
    m_substance_variables.push_back(variable);
  }

  std::string source;
  for (std::size_t line = 0; line < 3; ++line) {
    if (line > 0) source += '\n';
    source += without_trailing_padding(description.titles[line]);
  }
  if (!calls.text(PLYSECT_NETCDF_GLOBAL, "Conventions", "CF-1.8") ||
      !calls.text(PLYSECT_NETCDF_GLOBAL, "title",
                  statistic ? std::string_view(statistic->title)
                            : trimmed(description.titles[0], " ", k_field_padding)) ||
      !calls.text(PLYSECT_NETCDF_GLOBAL, "source", source) ||
      !calls.text(PLYSECT_NETCDF_GLOBAL, "history", description.history) ||
      !calls.text(PLYSECT_NETCDF_GLOBAL, "plysect_version", PLYSECT_VERSION) ||
      !calls.text(PLYSECT_NETCDF_GLOBAL, "input_file", description.input_file) ||
      !calls.call(nc.end_definitions(m_file))) {
    return calls.outcome();
  }

  // The coordinates, then a first sync: from here on the file is whole.
  std::vector<std::int32_t> numbers(m_nsegl);
  const std::size_t start = 0;
  for (std::size_t i = 0; i < m_nsegl; ++i) numbers[i] = static_cast<std::int32_t>(i + 1);
  if (!calls.call(nc.put_values(m_file, segment_variable, plysect_netcdf_int, &start, &m_nsegl,
                                numbers.data()))) {
    return calls.outcome();
  }
  if (m_layer_axis) {
    if (!calls.take(put_layer_axis(description)) || !calls.call(nc.sync(m_file))) {
      return calls.outcome();
    }
    return {};
  }
  if (statistic) {
    const std::size_t bounds_count = 2;
    if (!calls.call(nc.put_values(m_file, layer_variable, plysect_netcdf_float, nullptr, nullptr,
                                  &statistic->layer)) ||
        !calls.call(nc.put_values(m_file, bounds_variable, plysect_netcdf_float, &start,
                                  &bounds_count, statistic->bounds.data())) ||
        !calls.call(nc.sync(m_file))) {
      return calls.outcome();
    }
    return {};
  }
  for (std::size_t i = 0; i < m_nsegl; ++i) {
    numbers[i] =
        static_cast<std::int32_t>(description.first_segment + static_cast<std::int64_t>(i));
  }
  const std::int32_t layer = description.layer;
  if (!calls.call(nc.put_values(m_file, global_variable, plysect_netcdf_int, &start, &m_nsegl,
                                numbers.data())) ||
      !calls.call(
          nc.put_values(m_file, layer_variable, plysect_netcdf_int, nullptr, nullptr, &layer)) ||
      !calls.call(nc.sync(m_file))) {
    return calls.outcome();
  }
  return {};
}

NetcdfOutcome NetcdfLibraryFile::define_layer_axis(int segment_dimension, int& layer_dimension) {
  const plysect_netcdf_calls& nc = *m_calls;
  DefinitionCalls calls(nc, m_file);
  int bounds_dimension;
  if (!calls.call(nc.define_dimension(m_file, "bnds", 2, &bounds_dimension)))
    return calls.outcome();
  const int bounds_dimensions[] = {layer_dimension, bounds_dimension};
  const int global_dimensions[] = {layer_dimension, segment_dimension};
  // Layer 1 is the surface: the numbers grow downwards. The bounds give
  // every layer the same width, so that vertical means weigh them alike.
  if (!calls.call(nc.define_variable(m_file, "layer", plysect_netcdf_int, 1, &layer_dimension,
                                     &m_layer_variable)) ||
      !calls.text(m_layer_variable, "long_name", "layer number in the 3D model") ||
      !calls.text(m_layer_variable, "axis", "Z") ||
      !calls.text(m_layer_variable, "positive", "down") ||
      !calls.text(m_layer_variable, "bounds", "layer_bnds") ||
      !calls.call(nc.define_variable(m_file, "layer_bnds", plysect_netcdf_float, 2,
                                     bounds_dimensions, &m_bounds_variable)) ||
      !calls.call(nc.define_variable(m_file, "global_segment", plysect_netcdf_int, 2,
                                     global_dimensions, &m_global_variable)) ||
      !calls.text(m_global_variable, "long_name", "segment number in the 3D model")) {
    return calls.outcome();
  }
  return {};
}

NetcdfOutcome NetcdfLibraryFile::define_statistic_layer(int& layer_variable, int& bounds_variable) {
  const plysect_netcdf_calls& nc = *m_calls;
  DefinitionCalls calls(nc, m_file);
  // The layer coordinate that the cell method names, as the layer axis of
  // a file of every layer has it, but one value: the layers reduced.
  int bounds_dimension;
  if (!calls.call(nc.define_dimension(m_file, "bnds", 2, &bounds_dimension)) ||
      !calls.call(
          nc.define_variable(m_file, "layer", plysect_netcdf_float, 0, nullptr, &layer_variable)) ||
      !calls.text(layer_variable, "long_name", "layer number in the 3D model") ||
      !calls.text(layer_variable, "axis", "Z") || !calls.text(layer_variable, "positive", "down") ||
      !calls.text(layer_variable, "bounds", "layer_bnds") ||
      !calls.call(nc.define_variable(m_file, "layer_bnds", plysect_netcdf_float, 1,
                                     &bounds_dimension, &bounds_variable))) {
    return calls.outcome();
  }
  return {};
}

NetcdfOutcome NetcdfLibraryFile::put_layer_axis(const NetcdfLayerDescription& description) {
  const plysect_netcdf_calls& nc = *m_calls;
  const std::size_t layers = description.layers.size();
  std::vector<float> bounds(2 * layers);
  for (std::size_t k = 0; k < layers; ++k) {
    bounds[2 * k] = static_cast<float>(description.layers[k]) - 0.5F;
    bounds[2 * k + 1] = static_cast<float>(description.layers[k]) + 0.5F;
  }
  const std::size_t start[] = {0, 0};
  const std::size_t bounds_count[] = {layers, 2};
  if (auto outcome = checked_call(nc.put_values(m_file, m_layer_variable, plysect_netcdf_int, start,
                                                &layers, description.layers.data()));
      !outcome.ok()) {
    return outcome;
  }
  if (auto outcome = checked_call(nc.put_values(m_file, m_bounds_variable, plysect_netcdf_float,
                                                start, bounds_count, bounds.data()));
      !outcome.ok()) {
    return outcome;
  }
  std::vector<std::int32_t> numbers(m_nsegl);
  for (std::size_t k = 0; k < layers; ++k) {
    const std::int64_t first =
        static_cast<std::int64_t>(description.layers[k] - 1) * description.nsegl + 1;
    for (std::size_t i = 0; i < m_nsegl; ++i) {
      numbers[i] = static_cast<std::int32_t>(first + static_cast<std::int64_t>(i));
    }
    const std::size_t row_start[] = {k, 0};
    const std::size_t row_count[] = {1, m_nsegl};
    if (auto outcome = checked_call(nc.put_values(m_file, m_global_variable, plysect_netcdf_int,
                                                  row_start, row_count, numbers.data()));
        !outcome.ok()) {
      return outcome;
    }
  }
  return {};
}

NetcdfOutcome NetcdfLibraryFile::append_rows(std::int32_t itime, std::span<const std::byte> rows) {
  if (auto outcome = begin_step(itime); !outcome.ok()) return outcome;
  const std::size_t layer_bytes = m_nsegl * 4 * m_substance_variables.size();
  for (std::size_t k = 0; k < m_layers; ++k) {
    if (auto outcome = put_layer(k, rows.subspan(k * layer_bytes, layer_bytes)); !outcome.ok())
      return outcome;
  }
  end_step();
  return {};
}

NetcdfOutcome NetcdfLibraryFile::begin_step(std::int32_t itime) {
  // The time first, straight to the file: every step that the time
  // dimension counts has its time on disk. A step whose values do not all
  // arrive reads as missing values, with its time.
  const auto start = static_cast<std::size_t>(m_time_steps);
  const std::size_t one = 1;
  return checked_call(
      m_calls->put_values(m_file, m_time_variable, plysect_netcdf_int, &start, &one, &itime));
}

NetcdfOutcome NetcdfLibraryFile::put_layer(std::size_t layer, std::span<const std::byte> rows) {
  const std::size_t row = m_nsegl * 4;
  for (std::size_t s = 0; s < m_substance_variables.size(); ++s) {
    if (auto outcome = put_row(layer, s, rows.subspan(s * row, row)); !outcome.ok()) return outcome;
  }
  return {};
}

NetcdfOutcome NetcdfLibraryFile::put_row(std::size_t layer, std::size_t substance,
                                         std::span<const std::byte> row) {
  // (time, segment), or (time, layer, segment) with a layer axis.
  const auto step = static_cast<std::size_t>(m_time_steps);
  const std::size_t start[] = {step, m_layer_axis ? layer : 0, 0};
  const std::size_t count[] = {1, m_layer_axis ? 1 : m_nsegl, m_nsegl};
  return checked_call(m_calls->put_values(m_file, m_substance_variables[substance],
                                          plysect_netcdf_float, start, count, row.data()));
}

NetcdfOutcome NetcdfLibraryFile::sync() {
  if (m_file < 0) return {};
  return checked_call(m_calls->sync(m_file));
}

NetcdfOutcome NetcdfLibraryFile::close() {
  if (m_file < 0) return {};
  return checked_call(m_calls->close(std::exchange(m_file, -1)));
}

void NetcdfLibraryFile::close_quietly() noexcept {
  if (m_file >= 0) m_calls->close(std::exchange(m_file, -1));
}

}  // namespace plysect
