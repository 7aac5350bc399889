#include "cut/resume.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "engine/map_writer.h"
#include "header/header_step.h"
#include "mapfile/map_layout.h"
#include "mapfile/map_names.h"
#include "runtime/system_io.h"
#include "runtime/termination.h"
#include "selection/selection_list.h"

namespace plysect {

namespace {

// The time stamps of the blocks this run writes, in order, read from the
// input as far as a map asks for them: 4 bytes at each block's offset.
class OutputTimes {
 public:
  OutputTimes(MapStream& input, const MapHeader& header, const BlockSelection& blocks)
      : m_input(input),
        m_blocks(blocks),
        m_data(header_size(header.notot)),
        m_block(block_size(header.notot, header.noseg)) {}

  // The time of the run's `k`-th block out (1-based, at most the blocks the
  // run writes).
  std::int32_t at(std::uint64_t k) {
    while (m_times.size() < k) {
      m_number = *m_blocks.next_kept(m_number + 1);
      std::byte bytes[k_itime_size];
      const auto offset = m_data + static_cast<std::uint64_t>(m_number - 1) * m_block;
      if (m_input.read_at(bytes, offset) != k_itime_size) {
        raise_fatal(k_end_of_file_during_read, m_input.unit_number(), m_input.name());
      }
      m_times.push_back(decode_fixed32(bytes));
    }
    return m_times[k - 1];
  }

 private:
  MapStream& m_input;
  const BlockSelection& m_blocks;
  std::uint64_t m_data;
  std::uint64_t m_block;
  std::int64_t m_number = 0;  // the input block of the last time read
  std::vector<std::int32_t> m_times;
};

// What keeps the map `stream` (of `size` bytes) from being resumed by this
// run, or nothing; counts its whole blocks into `kept`.
template <class Kept>
std::optional<std::string> differs(MapStream& stream, std::uint64_t size,
                                   std::span<const std::byte> header, std::uint64_t block,
                                   std::uint64_t writes, OutputTimes& times, Kept& kept) {
  // An empty map is what a run stopped between making the file and writing
  // its header leaves (the header goes out in one write): it holds nothing
  // and gets its header now.
  if (size == 0) return std::nullopt;
  if (size < header.size()) {
    return "it holds " + std::to_string(size) + " bytes, less than its header of " +
           std::to_string(header.size());
  }
  std::vector<std::byte> held(header.size());
  if (stream.read_at(held, 0) != held.size() || !std::ranges::equal(held, header)) {
    return std::string("its header differs from this run's");
  }
  const BlockCount count = count_blocks(size, header.size(), block);
  kept.blocks = count.whole;
  kept.leftover = count.leftover;
  kept.length = header.size() + count.whole * block;
  if (count.whole > writes) {
    return "it holds " + std::to_string(count.whole) + " blocks, this run writes " +
           std::to_string(writes);
  }
  for (std::uint64_t k = 1; k <= count.whole; ++k) {
    std::byte bytes[k_itime_size];
    if (stream.read_at(bytes, header.size() + (k - 1) * block) != k_itime_size) {
      raise_fatal(k_end_of_file_during_read, stream.unit_number(), stream.name());
    }
    const std::int32_t its = decode_fixed32(bytes);
    const std::int32_t ours = times.at(k);
    if (its != ours) {
      return "its time block " + std::to_string(k) + " is at time " + std::to_string(its) +
             ", this run's at " + std::to_string(ours);
    }
  }
  return std::nullopt;
}

}  // namespace

ResumedMaps::ResumedMaps(const ResumeSetup& setup) {
  MapStream& input = *setup.input;
  const std::optional<std::uint64_t> input_size = input.regular_size();
  if (!input_size) {
    end_run_with_usage_error(
        "option '--resume' needs a map file as input, not a pipe: a pipe cannot skip the blocks "
        "that the layer maps hold");
  }
  const MapHeader& header = *setup.header;
  const std::uint64_t input_blocks =
      count_blocks(*input_size, header_size(header.notot), block_size(header.notot, header.noseg))
          .whole;
  const auto writes = static_cast<std::uint64_t>(
      blocks_present(*setup.blocks, static_cast<std::int64_t>(input_blocks)).present);
  const std::uint64_t block = block_size(setup.nsub, setup.nsegl);
  OutputTimes times(input, header, *setup.blocks);

  std::string refusals;
  m_maps.resize(setup.maps.size());
  for (std::size_t i = 0; i < setup.maps.size(); ++i) {
    Kept& kept = m_maps[i];
    kept.name = setup.maps[i].name;
    struct stat status;
    // A map that does not exist is made as a fresh cut makes it; a dangling
    // symbolic link is left to that refusal too.
    if (::stat(kept.name.c_str(), &status) != 0) continue;
    kept.exists = true;
    // Nothing can be kept of a FIFO or a device (and opening a FIFO would
    // wait for its reader).
    if (!S_ISREG(status.st_mode)) {
      refusals.append("plysect: cannot resume ").append(kept.name).append(": it is no file\n");
      continue;
    }
    kept.stream = open_map_stream(k_input_unit + 1 + static_cast<int>(i), kept.name,
                                  OpenRule::open_or_create, setup.style);
    const std::optional<std::uint64_t> size = kept.stream->regular_size();
    if (!size) {
      refusals.append("plysect: cannot resume ").append(kept.name).append(": it is no file\n");
      continue;
    }
    const std::vector<std::byte> bytes =
        encode_map_header(setup.maps[i].titles, setup.nsub, setup.nsegl, setup.names);
    if (const std::optional<std::string> why =
            differs(*kept.stream, *size, bytes, block, writes, times, kept)) {
      refusals.append("plysect: cannot resume ").append(kept.name).append(": ");
      refusals.append(*why).append("\n");
    }
  }
  if (!refusals.empty()) end_run_refused(refusals);
}

ResumedMaps::~ResumedMaps() = default;

std::unique_ptr<LayerWriter> ResumedMaps::kept_writer(const LayerWriterMaker& maker,
                                                      std::size_t index, const LayerHeader& header,
                                                      std::uint64_t& holds) {
  Kept& kept = m_maps[index];
  holds = 0;
  if (!kept.stream) return nullptr;
  if (kept.leftover > 0) {
    std::string line = "plysect: warning: ";
    line.append(kept.name).append(" ends ").append(std::to_string(kept.leftover));
    line.append(" bytes into time block ").append(std::to_string(kept.blocks + 1));
    line.append("; cut back to its ").append(std::to_string(kept.blocks));
    line.append(" whole blocks\n");
    write_all(2, line);  // a warning that cannot be written changes nothing
  }
  std::unique_ptr<MapLayerWriter> writer = maker.keep(index, std::move(kept.stream));
  if (kept.length == 0) {
    writer->begin(header);
    return writer;
  }
  writer->continue_after(header, kept.length);
  holds = kept.blocks;
  return writer;
}

std::uint64_t ResumedMaps::held_by_all() const {
  std::uint64_t least = UINT64_MAX;
  for (const Kept& kept : m_maps) least = std::min(least, kept.exists ? kept.blocks : 0);
  return m_maps.empty() ? 0 : least;
}

}  // namespace plysect
