#include "netcdf/netcdf_one_file.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "mapfile/map_layout.h"
#include "mapfile/map_stream.h"
#include "netcdf/step_rows.h"
#include "runtime/events.h"
#include "runtime/termination.h"

namespace plysect {

namespace {

// How often the file is handed to the system: a sync costs.
constexpr std::chrono::seconds k_sync_interval{1};

}  // namespace

// One layer's writer: its values go to the one file, at its place.
class NetcdfOneFile::Layer final : public LayerWriter {
 public:
  Layer(NetcdfOneFile& file, std::size_t place) : m_file(file), m_place(place) {}

  void begin(const LayerHeader& header) override { m_file.begin(header); }
  void begin_block(std::int32_t itime) override {
    m_itime = itime;
    m_held = 0;
    m_file.m_stretches[m_place] = k_held;
  }
  void append_values(std::span<const std::byte> values) override {
    if (values.size() > m_file.m_layer_bytes - m_held) raise_diagnostic(k_internal_error);
    m_file.place_values(m_place, m_held, values);
    m_held += values.size();
  }
  void end_block() override {
    if (m_held != m_file.m_layer_bytes) raise_diagnostic(k_internal_error);
    m_held = 0;
    m_file.end_layer(m_itime);
  }
  void abandon_block() override {
    m_held = 0;
    m_file.abandon_block();
  }
  std::optional<std::uint64_t> take_from_input(MapStream& input, std::uint64_t offset,
                                               std::uint64_t length) override {
    // The layer's whole block, of a file known to hold it.
    if (m_held != 0 || length != m_file.m_layer_bytes || !input.regular_size()) {
      return std::nullopt;
    }
    m_file.take_stretch(m_place, input, offset);
    m_held = m_file.m_layer_bytes;
    return length;
  }
  void finish() override { m_file.finish(); }
  void leave_whole() noexcept override { m_file.leave_whole(); }

 private:
  NetcdfOneFile& m_file;
  std::size_t m_place;
  std::size_t m_held = 0;  // bytes of the block under way
  std::int32_t m_itime = 0;
};

NetcdfOneFile::NetcdfOneFile(NetcdfLayerDescription description,
                             std::span<const std::int32_t> layers, std::size_t layer_bytes)
    : m_description(std::move(description)), m_layer_bytes(layer_bytes) {
  // The axis holds the layers ascending (a coordinate must be monotonic); a
  // map's place is its layer's there.
  std::vector<std::int32_t>& axis = m_description.layers;
  axis.assign(layers.begin(), layers.end());
  std::sort(axis.begin(), axis.end());
  for (const std::int32_t layer : layers) {
    m_places.push_back(
        static_cast<std::size_t>(std::lower_bound(axis.begin(), axis.end(), layer) - axis.begin()));
  }
  m_stretches.assign(axis.size(), k_held);
}

NetcdfOneFile::~NetcdfOneFile() = default;

std::unique_ptr<LayerWriter> NetcdfOneFile::layer_writer(std::size_t index) {
  return std::make_unique<Layer>(*this, m_places.at(index));
}

void NetcdfOneFile::begin(const LayerHeader& header) {
  // Each layer's writer begins; the first makes the file. Its titles are the
  // input's (the fourth, which names one layer, is not used).
  if (m_claim) return;
  NetcdfLayerDescription& description = m_description;
  for (std::size_t line = 0; line < description.titles.size(); ++line) {
    description.titles[line].assign(header.titles.data() + line * k_title_length, k_title_length);
  }
  description.nsegl = header.nsegl;
  description.substance_names.clear();
  for (std::int32_t k = 0; k < header.nsub; ++k) {
    description.substance_names.emplace_back(
        header.names.data() + static_cast<std::size_t>(k) * k_name_size, k_name_size);
  }
  m_substances = static_cast<std::size_t>(header.nsub);
  if (static_cast<std::size_t>(header.nsegl) * m_substances * k_value_size != m_layer_bytes) {
    raise_diagnostic(k_internal_error);
  }
  m_claim = std::make_unique<NetcdfFileClaim>(description);
  m_file = std::make_unique<NetcdfLibraryFile>(m_claim->calls());
  // Made under a hidden name, the file takes its own once it is whole.
  NetcdfLayerDescription placed = description;
  placed.place_at = m_claim->place_at();
  if (const auto outcome = m_file->create(m_claim->making_path(), placed); !outcome.ok()) {
    m_claim->raise_creation_failure(outcome.error());
  }
  m_open = true;
  m_made = true;
  m_last_sync = std::chrono::steady_clock::now();
}

void NetcdfOneFile::place_values(std::size_t place, std::size_t held,
                                 std::span<const std::byte> values) {
  if (values.empty()) return;
  if (!m_step) {
    m_step = std::make_unique_for_overwrite<std::byte[]>(m_layer_bytes * m_places.size());
  }
  std::byte* const rows = m_step.get() + place * m_layer_bytes;
  const std::size_t substances = m_substances;
  const std::size_t row_bytes = m_layer_bytes / std::max<std::size_t>(substances, 1);
  const std::size_t segment_bytes = substances * k_value_size;
  const std::byte* from = values.data();
  const std::byte* const end = from + values.size();
  // Each value goes to the row of its substance, at its segment. One byte
  // where it belongs: for the bytes of a segment that a piece cuts.
  const auto place_byte = [&] {
    const std::size_t value = held / k_value_size;
    rows[(value % substances) * row_bytes + (value / substances) * k_value_size +
         held % k_value_size] = *from++;
    ++held;
  };
  while (from != end && held % segment_bytes != 0) place_byte();
  const std::size_t segment = held / segment_bytes;
  const auto whole = static_cast<std::size_t>(end - from) / segment_bytes;
  const std::size_t done =
      arrange_segments(from, whole, substances, rows + segment * k_value_size, row_bytes);
  from += done * segment_bytes;
  held += done * segment_bytes;
  while (from != end) place_byte();
}

void NetcdfOneFile::take_stretch(std::size_t place, MapStream& input, std::uint64_t offset) {
  m_input = &input;
  m_stretches[place] = offset;
}

void NetcdfOneFile::end_layer(std::int32_t itime) {
  if (++m_layers_in < m_places.size()) return;
  m_layers_in = 0;
  // A console event ends the run here, before the step goes in: the ending
  // closes the file with the steps before it.
  end_run_if_event_pending();
  append_step(itime);
  if (const auto now = std::chrono::steady_clock::now(); now - m_last_sync >= k_sync_interval) {
    m_last_sync = now;
    if (const auto outcome = m_file->sync(); !outcome.ok()) {
      m_failed = true;
      m_claim->raise_write_failure(outcome.error());
    }
  }
}

void NetcdfOneFile::append_step(std::int32_t itime) {
  // The stretches left in the input must all be there still: one that a
  // shrinking file took away since its block was found whole ends the run
  // as a read past the end, with nothing of the step in the file.
  std::uint64_t end = 0;
  for (const std::uint64_t offset : m_stretches) {
    if (offset != k_held) end = std::max(end, offset + m_layer_bytes);
  }
  if (end > 0 && m_input->regular_size().value_or(0) < end) {
    raise_fatal(k_end_of_file_during_read, m_input->unit_number(), m_input->name());
  }
  const auto raise_write_failure = [this](const NetcdfFailure& failure) {
    m_failed = true;
    m_claim->raise_write_failure(failure);
  };
  if (const auto outcome = m_file->begin_step(itime); !outcome.ok())
    raise_write_failure(outcome.error());
  if (end > 0 && !m_put) start_layer_put();
  for (std::size_t place = 0; place < m_places.size(); ++place) {
    const std::span<const std::byte> rows = layer_rows(place);
    if (!m_put) {
      if (const auto outcome = m_file->put_layer(place, rows); !outcome.ok())
        raise_write_failure(outcome.error());
      continue;
    }
    if (const auto outcome = m_put->wait(); !outcome.ok()) raise_write_failure(outcome.error());
    m_put->run([this, place, rows] { return m_file->put_layer(place, rows); });
  }
  if (m_put) {
    if (const auto outcome = m_put->wait(); !outcome.ok()) raise_write_failure(outcome.error());
  }
  m_file->end_step();
}

void NetcdfOneFile::start_layer_put() {
  // Where no thread can be had, the main flow puts every layer itself.
  m_put = NetcdfCallThread::start(m_claim->calls());
}

std::span<const std::byte> NetcdfOneFile::layer_rows(std::size_t place) {
  const std::uint64_t offset = m_stretches[place];
  if (offset == k_held) return {m_step.get() + place * m_layer_bytes, m_layer_bytes};
  if (!m_read) {
    m_read = std::make_unique_for_overwrite<std::byte[]>(m_layer_bytes);
    for (auto& rows : m_rows) rows = std::make_unique_for_overwrite<std::byte[]>(m_layer_bytes);
  }
  // Only a file cut within the instant since the look above comes short
  // here: the layers from this one on read as missing values in the step.
  const std::span<std::byte> read(m_read.get(), m_layer_bytes);
  if (m_input->read_at(read, offset) < m_layer_bytes) {
    raise_fatal(k_end_of_file_during_read, m_input->unit_number(), m_input->name());
  }
  const std::size_t segments =
      m_layer_bytes / std::max<std::size_t>(m_substances * k_value_size, 1);
  // The rows of two layers in turn: the library may still be putting the
  // layer before.
  std::byte* const rows = m_rows[place % 2].get();
  arrange_segments(read.data(), segments, m_substances, rows, segments * k_value_size);
  return {rows, m_layer_bytes};
}

void NetcdfOneFile::finish() {
  m_put.reset();
  if (!m_open) return;
  m_open = false;
  if (const auto outcome = m_file->close(); !outcome.ok()) {
    m_failed = true;
    m_claim->raise_close_failure(outcome.error());
  }
  m_claim->release();
}

void NetcdfOneFile::leave_whole() noexcept {
  // The block under way stays out of the file: it is only held here.
  m_layers_in = 0;
  // A put under way ends first: the library is called by one thread at a
  // time.
  if (m_put) (void)m_put->wait();
  // A file claimed but not yet made by the library goes again, as after a
  // failed creation.
  if (m_claim && !m_made) m_claim->remove_if_created();
  if (!m_open) return;
  m_open = false;
  // A file whose own call failed is left as its last sync left it: the
  // library would only fail again.
  if (!m_failed) m_file->close_quietly();
}

}  // namespace plysect
