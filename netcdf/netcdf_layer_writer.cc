#include "netcdf/netcdf_layer_writer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "mapfile/map_layout.h"
#include "netcdf/step_rows.h"
#include "runtime/events.h"
#include "runtime/termination.h"

namespace plysect {

NetcdfLayerWriter::NetcdfLayerWriter(NetcdfLayerDescription description, NetcdfWriting& writing,
                                     std::size_t slot, Hold hold)
    : m_description(std::move(description)), m_writing(writing), m_slot(slot), m_hold(hold) {}

NetcdfLayerWriter::~NetcdfLayerWriter() { give_back_buffer(); }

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
  m_claim = std::make_unique<NetcdfFileClaim>(description);
  m_open = true;
  // Made under a hidden name, the file takes its own once it is whole.
  NetcdfLayerDescription placed = description;
  placed.place_at = m_claim->place_at();
  m_writing.create(m_slot, *this, m_claim->making_path(), placed, m_claim->duplicate_lock());
}

void NetcdfLayerWriter::begin_block(std::int32_t itime) {
  m_itime = itime;
  m_held = 0;
  m_step_handed = false;
}

void NetcdfLayerWriter::append_values(std::span<const std::byte> values) {
  if (values.size() > m_step_bytes - m_held) raise_diagnostic(k_internal_error);
  if (values.empty()) return;
  if (!m_buffer) {
    m_buffer = m_writing.take_buffer();
    if (m_buffer->bytes.size() < m_step_bytes) raise_diagnostic(k_internal_error);
  }
  const std::span<std::byte> step = m_buffer->bytes;
  // Each value goes to the row of its substance, at its segment: the step
  // is held as the variables take it.
  const std::byte* from = values.data();
  const std::byte* const end = from + values.size();
  const std::size_t substances = m_substances;
  const std::size_t segment_bytes = substances * k_value_size;
  // One byte where it belongs: for the bytes of a segment that a piece cuts.
  const auto place_byte = [&] {
    const std::size_t value = m_held / k_value_size;
    step[(value % substances) * m_row_bytes + (value / substances) * k_value_size +
         m_held % k_value_size] = *from++;
    ++m_held;
  };
  while (from != end && m_held % segment_bytes != 0) place_byte();
  // Whole segments, four at a time where the machine can turn a 4 x 4 block
  // of values in one go, then one by one.
  std::size_t segment = m_held / std::max<std::size_t>(segment_bytes, 1);
  const std::size_t whole =
      segment_bytes == 0 ? 0 : static_cast<std::size_t>(end - from) / segment_bytes;
  const std::size_t done =
      arrange_segments(from, whole, substances, step.data() + segment * k_value_size, m_row_bytes);
  from += done * segment_bytes;
  m_held += done * segment_bytes;
  while (from != end) place_byte();
  if (m_hold == Hold::layer && m_held == m_step_bytes) hand_over_step();
}

void NetcdfLayerWriter::end_block() {
  if (m_held != m_step_bytes) raise_diagnostic(k_internal_error);
  if (!m_step_handed) hand_over_step();
  m_held = 0;
}

void NetcdfLayerWriter::hand_over_step() {
  // A console event ends the run here, before the step is handed over: the
  // ending closes the file with the steps before it.
  end_run_if_event_pending();
  // A step without values (no substance chosen) still has its time.
  if (!m_buffer) m_buffer = m_writing.take_buffer();
  const NetcdfWriting::Buffer buffer = *m_buffer;
  m_buffer.reset();
  m_step_handed = true;
  m_writing.hand_over(m_slot, m_itime, buffer, m_step_bytes);
}

std::optional<std::uint64_t> NetcdfLayerWriter::take_from_input(MapStream& input,
                                                                std::uint64_t offset,
                                                                std::uint64_t length) {
  if (length != m_step_bytes) return std::nullopt;
  return hand_over_from_input(input, offset, length, {});
}

std::optional<std::uint64_t> NetcdfLayerWriter::take_selected_from_input(
    MapStream& input, std::uint64_t offset, std::uint64_t length, std::int32_t notot,
    const SubstanceSelection& substances) {
  if (notot <= 0 || substances.size() != m_substances ||
      length != m_row_bytes * static_cast<std::uint64_t>(notot)) {
    return std::nullopt;
  }
  return hand_over_from_input(input, offset, length, substances);
}

std::optional<std::uint64_t> NetcdfLayerWriter::hand_over_from_input(
    MapStream& input, std::uint64_t offset, std::uint64_t length,
    std::span<const std::int32_t> substances) {
  // Only a whole step, of a block known whole (a regular file's).
  if (m_hold != Hold::layer || m_held != 0 || m_buffer) return std::nullopt;
  // A console event ends the run here, before the step is handed over.
  end_run_if_event_pending();
  if (!m_writing.append_from_input(m_slot, m_itime, input, offset, static_cast<std::size_t>(length),
                                   substances)) {
    return std::nullopt;
  }
  m_held = m_step_bytes;
  m_step_handed = true;
  return length;
}

void NetcdfLayerWriter::give_back_buffer() noexcept {
  if (m_buffer) m_writing.give_back(*m_buffer);
  m_buffer.reset();
}

void NetcdfLayerWriter::raise_creation_failure(const NetcdfFailure& failure) const {
  m_claim->raise_creation_failure(failure);
}

void NetcdfLayerWriter::raise_failure(const NetcdfFailure& failure) const {
  m_claim->raise_write_failure(failure);
}

// A step handed over already (Hold::layer: an input that a run cuts while
// it grows shorter) stays.
void NetcdfLayerWriter::abandon_block() {
  m_held = 0;
  give_back_buffer();
}

void NetcdfLayerWriter::finish() {
  if (!m_open) return;
  m_open = false;
  if (const auto outcome = m_writing.close(m_slot); !outcome.ok())
    m_claim->raise_close_failure(outcome.error());
  m_claim->release();
}

void NetcdfLayerWriter::leave_whole() noexcept {
  // The block under way stays out of the file: it is only held here.
  m_held = 0;
  give_back_buffer();
  if (!m_claim) return;
  m_open = false;
  m_writing.close_at_ending(m_slot);
  // A file that its writing process did not live to make goes again, as
  // after a failed creation.
  if (!m_writing.made(m_slot)) m_claim->remove_if_created();
}

}  // namespace plysect
