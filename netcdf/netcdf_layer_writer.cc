#include "netcdf/netcdf_layer_writer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "mapfile/map_layout.h"
#include "runtime/events.h"
#include "runtime/termination.h"

namespace plysect {

NetcdfLayerWriter::NetcdfLayerWriter(NetcdfLayerDescription description, std::span<std::byte> step,
                                     Hold hold)
    : m_description(std::move(description)), m_step(step), m_hold(hold) {}

NetcdfLayerWriter::~NetcdfLayerWriter() = default;

void NetcdfLayerWriter::begin(const LayerHeader& header) {
  NetcdfLayerDescription& description = m_description;
  for (std::size_t line = 0; line < description.titles.size(); ++line) {
    description.titles[line].assign(header.titles.data() + line * k_title_length, k_title_length);
  }
  description.layer = header.layer;
  description.nsegl = header.nsegl;
  description.first_segment = (header.layer - 1) * header.nsegl + 1;
  description.substance_names.clear();
  for (std::int32_t k = 0; k < header.nsub; ++k) {
    description.substance_names.emplace_back(
        header.names.data() + static_cast<std::size_t>(k) * k_name_size, k_name_size);
  }
  m_row_bytes = static_cast<std::size_t>(header.nsegl) * k_value_size;
  m_step_bytes = m_row_bytes * static_cast<std::size_t>(header.nsub);
  m_substances = static_cast<std::size_t>(header.nsub);
  if (m_step.size() < m_step_bytes) raise_diagnostic(k_internal_error);
  m_busy = true;
  m_file = NetcdfLayerFile::create(description);
  m_busy = false;
  m_last_sync = Clock::now();
}

void NetcdfLayerWriter::begin_block(std::int32_t itime) {
  m_itime = itime;
  m_held = 0;
  m_step_written = false;
}

void NetcdfLayerWriter::append_values(std::span<const std::byte> values) {
  if (values.size() > m_step_bytes - m_held) raise_diagnostic(k_internal_error);
  // Each value goes to the row of its substance, at its segment: the step
  // is held as the variables take it.
  const std::byte* from = values.data();
  const std::byte* const end = from + values.size();
  const std::size_t substances = m_substances;
  const std::size_t segment_bytes = substances * k_value_size;
  // One byte where it belongs: for the bytes of a segment that a piece cuts.
  const auto place_byte = [&] {
    const std::size_t value = m_held / k_value_size;
    m_step[(value % substances) * m_row_bytes + (value / substances) * k_value_size +
           m_held % k_value_size] = *from++;
    ++m_held;
  };
  while (from != end && m_held % segment_bytes != 0) place_byte();
  // Whole segments, a tile of them at a time: each substance's values of the
  // tile go out as one run of its row.
  constexpr std::size_t k_tile = 16;
  std::size_t segment = m_held / std::max<std::size_t>(segment_bytes, 1);
  while (static_cast<std::size_t>(end - from) >= segment_bytes && segment_bytes > 0) {
    const std::size_t tile = std::min(k_tile, static_cast<std::size_t>(end - from) / segment_bytes);
    std::byte* row = m_step.data() + segment * k_value_size;
    for (std::size_t s = 0; s < substances; ++s, row += m_row_bytes) {
      const std::byte* value = from + s * k_value_size;
      for (std::size_t k = 0; k < tile; ++k, value += segment_bytes) {
        std::memcpy(row + k * k_value_size, value, k_value_size);
      }
    }
    from += tile * segment_bytes;
    segment += tile;
    m_held += tile * segment_bytes;
  }
  while (from != end) place_byte();
  if (m_hold == Hold::layer && m_held == m_step_bytes) write_step();
}

void NetcdfLayerWriter::end_block() {
  if (m_held != m_step_bytes) raise_diagnostic(k_internal_error);
  if (!m_step_written) write_step();
  m_held = 0;
}

void NetcdfLayerWriter::write_step() {
  // A console event ends the run here, before the step goes out: the ending
  // closes the file with the steps before it.
  end_run_if_event_pending();
  m_busy = true;
  m_file->append_rows(m_itime, m_step.first(m_step_bytes));
  if (const Clock::time_point now = Clock::now(); now - m_last_sync >= k_sync_interval) {
    m_file->sync();
    m_last_sync = now;
  }
  m_busy = false;
  m_step_written = true;
}

// A step that went out already (Hold::layer: an input that a run cuts while
// it grows shorter) stays.
void NetcdfLayerWriter::abandon_block() { m_held = 0; }

void NetcdfLayerWriter::finish() {
  if (!m_file) return;
  m_busy = true;
  m_file->close();
  m_busy = false;
}

void NetcdfLayerWriter::leave_whole() noexcept {
  // The block under way stays out of the file: it is only held here.
  m_held = 0;
  // A call of this writer's own that failed (a full disk, a write error)
  // ends the run: its step may be in part in the file, and a close would
  // make that part a step. The file is left as the library last handed it
  // to the system, with the steps of its last sync.
  if (m_file && !m_busy) m_file->close_at_ending();
}

}  // namespace plysect
