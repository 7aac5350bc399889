#include "netcdf/netcdf_layer_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <utility>

#include "mapfile/map_stream.h"
#include "netcdf/netcdf_library.h"
#include "netcdf/netcdf_module.h"
#include "runtime/system_io.h"
#include "runtime/termination.h"
#include "runtime/units.h"

namespace plysect {

namespace {

// Each variable's chunk cache: none. A chunk is one time step of one
// variable, written whole and once, so a cache would only hold memory (the
// library's default grows it to several chunks per variable).
constexpr std::size_t k_chunk_cache_bytes = 1;

constexpr std::string_view k_reserved_names[] = {"time", "segment", "global_segment", "layer"};

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A fixed-width text field without its padding at the end.
std::string_view without_trailing_padding(std::string_view text) {
  const std::size_t last = text.find_last_not_of(std::string_view(" \0", 2));
  return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

std::string_view trimmed(std::string_view text) {
  text = without_trailing_padding(text);
  const std::size_t first = text.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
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

// Errors that mean the disk (or the file size limit) is full.
bool is_full_disk(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// The system errors below a failure of the library that are worth saying: a
// full disk, a device that fails.
bool is_write_failure(int error) { return is_full_disk(error) || error == EIO; }

// The diagnostic of a failed creation, as a map file's open or header write
// gets it for the same cause: the library's status when it is a system error,
// a full disk also when the library only tells of its own failure.
DiagnosticCode creation_code(int status, int error_after) {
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

// Ends the run with `code` on the file, after the line "plysect: <reason>".
[[noreturn]] void raise_with_reason(DiagnosticCode code, int unit, const std::string& path,
                                    std::string_view reason) {
  // Claimed first, so that no other ending prints between the two lines.
  claim_end_of_run();
  std::string line = "plysect: ";
  line.append(reason);
  line += '\n';
  write_all(2, line);
  raise_fatal(code, unit, path);
}

}  // namespace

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

std::unique_ptr<NetcdfLayerFile> NetcdfLayerFile::create(
    const NetcdfLayerDescription& description) {
  std::unique_ptr<NetcdfLayerFile> file(new NetcdfLayerFile);
  file->m_path = description.path;
  file->m_unit = description.unit;

  std::string reason;
  file->m_calls = load_netcdf_module(reason);
  if (file->m_calls == nullptr) {
    raise_with_reason(k_open_failure, description.unit, description.path, reason);
  }

  // The library needs a file it can seek in: a pipe or a device is refused
  // before anything waits on it. (A file that must be new is never opened
  // as found.)
  struct stat status;
  const bool existed =
      description.rule != OpenRule::create_new && ::stat(description.path.c_str(), &status) == 0;
  if (existed && (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))) {
    raise_with_reason(k_open_failure, description.unit, description.path,
                      "a NetCDF file must be a regular file");
  }
  // The open and the lock of a map file, with its diagnostics, its
  // exclusive creation and its refusal of a file that exists; the library
  // then opens the file itself, by name, and replaces what it holds.
  file->m_lock =
      open_map_stream(description.unit, description.path, description.rule, description.style);
  file->m_path = file->m_lock->name();
  if (file->m_lock->read_only()) {
    raise_fatal(k_read_only_write, file->m_unit, file->m_path, file->m_lock->read_only_reason());
  }
  file->m_created_file = !existed;

  file->define(description);
  return file;
}

void NetcdfLayerFile::define(const NetcdfLayerDescription& description) {
  const plysect_netcdf_calls& nc = *m_calls;
  check_definition(nc.create(m_path.c_str(), &m_file));

  m_nsegl = static_cast<std::size_t>(description.nsegl);
  int time_dimension, segment_dimension;
  check_definition(nc.define_dimension(m_file, "time", 0, &time_dimension));
  check_definition(nc.define_dimension(m_file, "segment", m_nsegl, &segment_dimension));

  const auto text = [&](int variable, const char* name, std::string_view value) {
    check_definition(nc.put_text_attribute(m_file, variable, name, value.size(), value.data()));
  };

  check_definition(
      nc.define_variable(m_file, "time", plysect_netcdf_int, 1, &time_dimension, &m_time_variable));
  text(m_time_variable, "long_name", "time");
  if (description.time_origin) text(m_time_variable, "standard_name", "time");
  text(m_time_variable, "units", time_units(description.time_origin));
  if (description.time_origin) text(m_time_variable, "calendar", "standard");
  text(m_time_variable, "axis", "T");

  int segment_variable, global_variable, layer_variable;
  check_definition(nc.define_variable(m_file, "segment", plysect_netcdf_int, 1, &segment_dimension,
                                      &segment_variable));
  text(segment_variable, "long_name", "segment number within the layer");
  check_definition(nc.define_variable(m_file, "global_segment", plysect_netcdf_int, 1,
                                      &segment_dimension, &global_variable));
  text(global_variable, "long_name", "segment number in the 3D model");
  check_definition(
      nc.define_variable(m_file, "layer", plysect_netcdf_int, 0, nullptr, &layer_variable));
  text(layer_variable, "long_name", "layer number in the 3D model");

  const std::vector<std::string> names = netcdf_variable_names(description.substance_names);
  const int dimensions[] = {time_dimension, segment_dimension};
  const std::size_t chunk[] = {1, m_nsegl};
  const float* fill = description.missing_value ? &*description.missing_value : nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    int variable;
    check_definition(nc.define_variable(m_file, names[i].c_str(), plysect_netcdf_float, 2,
                                        dimensions, &variable));
    check_definition(nc.set_variable_storage(m_file, variable, chunk, description.deflate_level,
                                             fill, k_chunk_cache_bytes));
    text(variable, "long_name", without_trailing_padding(description.substance_names[i]));
    text(variable, "coordinates", "global_segment layer");
    if (fill) check_definition(nc.put_float_attribute(m_file, variable, "missing_value", *fill));
    m_substance_variables.push_back(variable);
  }

  std::string source;
  for (std::size_t line = 0; line < 3; ++line) {
    if (line > 0) source += '\n';
    source += without_trailing_padding(description.titles[line]);
  }
  text(PLYSECT_NETCDF_GLOBAL, "Conventions", "CF-1.8");
  text(PLYSECT_NETCDF_GLOBAL, "title", trimmed(description.titles[0]));
  text(PLYSECT_NETCDF_GLOBAL, "source", source);
  text(PLYSECT_NETCDF_GLOBAL, "history", description.history);
  text(PLYSECT_NETCDF_GLOBAL, "plysect_version", PLYSECT_VERSION);
  text(PLYSECT_NETCDF_GLOBAL, "input_file", description.input_file);
  check_definition(nc.end_definitions(m_file));

  // The coordinates, then a first sync: from here on the file is whole.
  std::vector<std::int32_t> numbers(m_nsegl);
  const std::size_t start = 0;
  for (std::size_t i = 0; i < m_nsegl; ++i) numbers[i] = static_cast<std::int32_t>(i + 1);
  check_definition(nc.put_values(m_file, segment_variable, &start, &m_nsegl, numbers.data()));
  for (std::size_t i = 0; i < m_nsegl; ++i) {
    numbers[i] =
        static_cast<std::int32_t>(description.first_segment + static_cast<std::int64_t>(i));
  }
  check_definition(nc.put_values(m_file, global_variable, &start, &m_nsegl, numbers.data()));
  const std::int32_t layer = description.layer;
  check_definition(nc.put_values(m_file, layer_variable, nullptr, nullptr, &layer));
  check_definition(nc.sync(m_file));
}

void NetcdfLayerFile::check_definition(int status) {
  if (status == 0) return;
  const int error_after = errno;
  // A file that this run created goes again: a failed creation leaves
  // nothing behind, as a map file's open does.
  if (m_created_file) ::unlink(m_path.c_str());
  fail(creation_code(status, error_after), status, status < 0 ? error_after : 0);
}

void NetcdfLayerFile::fail(std::uint32_t code, int status, int system_error) const {
  std::string reason = m_calls->strerror(status);
  // The library tells only of its own (HDF5) failure; a full disk or a
  // failing device below it is worth saying.
  if (is_write_failure(system_error))
    reason.append(" (").append(std::strerror(system_error)) += ')';
  raise_with_reason(code, m_unit, m_path, reason);
}

void NetcdfLayerFile::append_block(std::int32_t itime, std::span<const std::byte> values) {
  const std::size_t substances = m_substance_variables.size();
  if (m_file < 0 || values.size() != m_nsegl * substances * 4) {
    raise_diagnostic(k_internal_error);
  }
  // The values of one substance lie every `substances` values apart; a row
  // gathers them in segment order, as raw bytes.
  m_row.resize(m_nsegl * 4);
  for (std::size_t s = 0; s < substances; ++s) {
    const std::byte* from = values.data() + s * 4;
    std::byte* into = m_row.data();
    for (std::size_t segment = 0; segment < m_nsegl; ++segment) {
      std::memcpy(into, from, 4);
      into += 4;
      from += substances * 4;
    }
    put_row(s, m_row);
  }
  put_time(itime);
}

void NetcdfLayerFile::append_rows(std::int32_t itime, std::span<const std::byte> rows) {
  const std::size_t substances = m_substance_variables.size();
  const std::size_t row = m_nsegl * 4;
  if (m_file < 0 || rows.size() != row * substances) raise_diagnostic(k_internal_error);
  for (std::size_t s = 0; s < substances; ++s) put_row(s, rows.subspan(s * row, row));
  put_time(itime);
}

void NetcdfLayerFile::put_row(std::size_t substance, std::span<const std::byte> row) {
  const std::size_t start[] = {static_cast<std::size_t>(m_time_steps), 0};
  const std::size_t count[] = {1, m_nsegl};
  if (const int status =
          m_calls->put_values(m_file, m_substance_variables[substance], start, count, row.data());
      status != 0) {
    fail(k_error_during_write, status, status < 0 ? errno : 0);
  }
}

void NetcdfLayerFile::put_time(std::int32_t itime) {
  // The time last: a step whose values did not all arrive has none.
  const auto start = static_cast<std::size_t>(m_time_steps);
  const std::size_t one = 1;
  if (const int status = m_calls->put_values(m_file, m_time_variable, &start, &one, &itime);
      status != 0) {
    fail(k_error_during_write, status, status < 0 ? errno : 0);
  }
  ++m_time_steps;
}

void NetcdfLayerFile::sync() {
  if (m_file < 0) return;
  if (const int status = m_calls->sync(m_file); status != 0) {
    fail(k_error_during_write, status, status < 0 ? errno : 0);
  }
}

void NetcdfLayerFile::close() {
  if (m_file < 0) return;
  const int file = std::exchange(m_file, -1);
  if (const int status = m_calls->close(file); status != 0) {
    const int error = errno;
    fail(is_full_disk(error) ? k_error_during_write : k_close_error, status,
         status < 0 ? error : 0);
  }
  m_lock.reset();
}

void NetcdfLayerFile::close_at_ending() noexcept {
  if (m_file < 0) return;
  m_calls->close(std::exchange(m_file, -1));
}

NetcdfLayerFile::~NetcdfLayerFile() {
  if (m_file >= 0) m_calls->close(m_file);
}

}  // namespace plysect
