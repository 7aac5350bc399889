#include "info/map_info.h"

#include <sys/stat.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "console/console_output.h"
#include "info/json_text.h"
#include "mapfile/map_header.h"
#include "mapfile/map_layout.h"
#include "mapfile/map_names.h"
#include "mapfile/map_stream.h"
#include "runtime/console_stream.h"
#include "runtime/message_text.h"
#include "runtime/system_io.h"
#include "runtime/termination.h"
#include "selection/chosen_substances.h"

namespace plysect {

namespace {

using namespace std::string_view_literals;

// Values start in the column after the longest key, "ends on block boundary: ".
constexpr std::size_t k_key_width = 24;
// Summary text is handed out once this much has gathered, and at the end.
constexpr std::size_t k_flush_size = 65536;
// The most bytes read at a time: memory stays constant whatever the file.
constexpr std::size_t k_chunk_size = std::size_t{1} << 20;
// Blocks at least this long have only their time read, one call each; below
// it, copying a block costs less than a call, so the blocks are read through.
constexpr std::uint64_t k_time_alone_from = 4096;

// The summary text; written out in pieces so that a long name list costs no
// more memory than a short one.
class Summary {
 public:
  // A silent summary prints nothing (the JSON is printed instead).
  explicit Summary(bool silent = false) : m_silent(silent) {}

  void line(std::string_view key, std::string_view value) {
    if (m_silent) return;
    m_text += key;
    m_text += ':';
    if (!value.empty()) {
      m_text.append(k_key_width - std::min(k_key_width - 1, key.size() + 1), ' ');
      m_text += value;
    }
    m_text += '\n';
    if (m_text.size() >= k_flush_size) flush();
  }
  void flush() {
    if (!m_text.empty()) write_console_text(m_text);
    m_text.clear();
  }

 private:
  std::string m_text;
  bool m_silent;
};

// A title or name as shown: trailing blanks and NULs dropped, control
// characters as '?', so a name with a line feed cannot split its line.
std::string shown_text(std::string_view raw) {
  std::string text(trimmed(raw, "", k_field_padding));
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return text;
}

// Seconds, day and hour, truncated as the progress lines of a cut show them.
std::string time_text(std::int32_t itime) {
  const DayHour time = day_and_hour(itime);
  return std::to_string(itime) + " s, day " + std::to_string(time.day) + ", hour " +
         std::to_string(time.hour);
}

// The times of the whole blocks: the first, second and last, and the range of
// the steps between neighbours (64-bit: a step spans up to 2^32 - 1 seconds).
struct BlockTimes {
  std::uint64_t count = 0;
  std::int32_t first = 0;
  std::int32_t second = 0;
  std::int32_t last = 0;
  std::int64_t min_step = 0;
  std::int64_t max_step = 0;

  void add(std::int32_t itime) {
    if (count == 0) first = itime;
    if (count >= 1) {
      const std::int64_t step = std::int64_t{itime} - last;
      if (count == 1) {
        second = itime;
        min_step = max_step = step;
      }
      min_step = std::min(min_step, step);
      max_step = std::max(max_step, step);
    }
    last = itime;
    ++count;
  }
};

// Follows the blocks through the bytes after the header, however they are
// split into pieces, keeping each block's time.
class BlockScanner {
 public:
  explicit BlockScanner(std::uint64_t block) : m_block(block) {}

  void take(std::span<const std::byte> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
      if (m_at < k_itime_size) {
        m_itime[m_at++] = bytes[i++];
      } else {
        const std::size_t skip =
            static_cast<std::size_t>(std::min<std::uint64_t>(m_block - m_at, bytes.size() - i));
        m_at += skip;
        i += skip;
      }
      if (m_at == m_block) {
        m_times.add(decode_fixed32(m_itime.data()));
        m_at = 0;
      }
    }
  }
  const BlockTimes& times() const { return m_times; }
  // The bytes of the block in progress.
  std::uint64_t partial() const { return m_at; }

 private:
  std::uint64_t m_block;
  std::uint64_t m_at = 0;  // bytes of the current block seen so far
  std::array<std::byte, k_itime_size> m_itime{};
  BlockTimes m_times;
};

struct Scan {
  std::uint64_t size = 0;  // of the whole file
  BlockTimes times;
  std::uint64_t leftover = 0;  // bytes of a block cut short
};

// A regular file: the block count from its size, and each block's time read
// where it lies. A file cut while it is read ends the count where it ends.
Scan scan_regular_file(MapStream& stream, std::uint64_t size, std::uint64_t header,
                       std::uint64_t block) {
  Scan scan;
  scan.size = size;
  const BlockCount count = count_blocks(scan.size, header, block);
  scan.leftover = count.leftover;
  if (block >= k_time_alone_from) {
    std::array<std::byte, k_itime_size> itime;
    for (std::uint64_t k = 0; k < count.whole; ++k) {
      const std::size_t got = stream.read_at(itime, header + k * block);
      if (got < itime.size()) {
        scan.leftover = got;
        break;
      }
      scan.times.add(decode_fixed32(itime.data()));
    }
    return scan;
  }
  BlockScanner scanner(block);
  std::vector<std::byte> window(k_chunk_size);
  const std::uint64_t end = header + count.whole * block;
  for (std::uint64_t at = header; at < end;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(k_chunk_size, end - at));
    const std::size_t got = stream.read_at(std::span(window).first(want), at);
    scanner.take(std::span(window).first(got));
    if (got < want) {
      scan.leftover = scanner.partial();
      break;
    }
    at += got;
  }
  scan.times = scanner.times();
  return scan;
}

// A pipe or other stream: read through with status reads of at most one
// chunk. The stream counts the bytes each read delivered, so the read that
// meets the end still tells how many of its bytes arrived.
Scan scan_stream(MapStream& stream, std::uint64_t block) {
  BlockScanner scanner(block);
  std::vector<std::byte> buffer(k_chunk_size);
  for (bool ended = false; !ended;) {
    const std::uint64_t before = stream.delivered();
    ended = read_map_items(stream, {buffer}, EndOfFile::report) != 0;
    scanner.take(std::span(buffer).first(static_cast<std::size_t>(stream.delivered() - before)));
  }
  Scan scan;
  scan.size = stream.delivered();
  scan.times = scanner.times();
  scan.leftover = scanner.partial();
  return scan;
}

// Lists the names that the header holds.
void list_names(Summary& summary, const MapHeader& header) {
  for (std::int32_t k = 0; k < header.notot; ++k) {
    summary.line("substance " + std::to_string(k + 1),
                 shown_text(header.name(static_cast<std::size_t>(k))));
  }
}

void list_layers(Summary& summary, std::int32_t noseg, std::int32_t nlay) {
  summary.line("layers", std::to_string(nlay));
  if (nlay < 1) {
    summary.line("segments per layer", "none: the layer count must be at least 1");
  } else if (noseg % nlay != 0) {
    summary.line("segments per layer", "noseg not a multiple of Nr layers !");
  } else {
    summary.line("segments per layer", std::to_string(noseg / nlay));
  }
}

void list_blocks(Summary& summary, const Scan& scan, std::uint64_t block) {
  const BlockTimes& times = scan.times;
  summary.line("file size", std::to_string(scan.size) + " bytes");
  summary.line("block size", std::to_string(block) + " bytes");
  summary.line("time blocks", std::to_string(times.count));
  if (times.count >= 1) {
    summary.line("first time", time_text(times.first));
    summary.line("last time", time_text(times.last));
  }
  if (times.count >= 2) {
    summary.line("time step", std::to_string(std::int64_t{times.second} - times.first) + " s");
    summary.line("steps equal", times.min_step == times.max_step
                                    ? "yes"
                                    : "no, " + std::to_string(times.min_step) + " to " +
                                          std::to_string(times.max_step) + " s");
  }
  summary.line("ends on block boundary", scan.leftover == 0 ? "yes" : "no");
  summary.line("cut-short bytes", std::to_string(scan.leftover));
}

// "1, 25, 49": the kept blocks of an input of `input_blocks`, the first and
// last few of a long list.
std::string kept_block_numbers(const BlockSelection& blocks, std::int64_t input_blocks,
                               std::int64_t kept) {
  constexpr std::int64_t k_head = 5;
  constexpr std::int64_t k_tail = 2;
  std::string text;
  std::int64_t shown = 0;
  for (std::optional<std::int64_t> b = blocks.next_kept(1); b && *b <= input_blocks;
       b = blocks.next_kept(*b + 1)) {
    if (shown < k_head || kept <= k_head + k_tail || shown >= kept - k_tail) {
      if (!text.empty()) text += ", ";
      text += std::to_string(*b);
    } else if (shown == k_head) {
      text += ", ...";
    }
    ++shown;
  }
  return text;
}

// What a cut with the selection would keep and write.
void list_selection(Summary& summary, const MapHeader& header, std::optional<std::int32_t> nlay,
                    const InfoSelection& selection, std::uint64_t input_blocks) {
  const SubstanceSelection substances = chosen_substances(header, selection.substances);
  const BlockSelection blocks = selection.blocks ? *selection.blocks : BlockSelection{};
  const auto whole = static_cast<std::int64_t>(input_blocks);
  const BlocksPresent present = blocks_present(blocks, whole);

  summary.line("kept substances", std::to_string(substances.size()));
  for (std::size_t i = 0; i < substances.size(); ++i) {
    const auto k = static_cast<std::size_t>(substances[i]);
    summary.line("kept substance " + std::to_string(i + 1),
                 std::to_string(k + 1) + " " + shown_text(header.name(k)));
  }
  summary.line("kept time blocks", std::to_string(present.present));
  if (present.present > 0) {
    summary.line("kept blocks", kept_block_numbers(blocks, whole, present.present));
  }
  // The layer maps, where the layer count gives them a size.
  if (!selection.layers.empty() && nlay && *nlay >= 1 && header.noseg % *nlay == 0) {
    const std::int32_t nsub = static_cast<std::int32_t>(substances.size());
    const std::uint64_t size = header_size(nsub) + static_cast<std::uint64_t>(present.present) *
                                                       block_size(nsub, header.noseg / *nlay);
    for (std::size_t i = 0; i < selection.layers.size(); ++i) {
      const std::string map = layer_map_name(selection.map_prefix, selection.layers[i]);
      struct stat status;
      const bool exists = ::lstat(map.c_str(), &status) == 0;
      summary.line("layer map " + std::to_string(i + 1), shown_text(map) + ", " +
                                                             std::to_string(size) + " bytes, " +
                                                             (exists ? "exists already" : "new"));
    }
  }
  summary.flush();
  const std::string missing = missing_blocks_warning(present, whole);
  if (!missing.empty()) write_all(2, missing);  // a warning that cannot be written changes nothing
}

// The summary as one JSON object (the schema is in doc/plysect.1).
std::string json_summary(const MapHeader& header, std::optional<std::int32_t> nlay,
                         const Scan& scan, std::uint64_t block, const InfoSelection* selection) {
  const BlockTimes& times = scan.times;
  std::string out = "{\n  \"titles\": [";
  for (std::size_t i = 0; i < k_title_lines; ++i) {
    out += (i == 0 ? "" : ", ") + json_string(trimmed(header.title(i), "", k_field_padding));
  }
  out += "],\n  \"notot\": " + std::to_string(header.notot);
  out += ",\n  \"noseg\": " + std::to_string(header.noseg);
  const bool divides = nlay && *nlay >= 1 && header.noseg % *nlay == 0;
  out += ",\n  \"layers\": " + json_or_null(nlay);
  out += ",\n  \"segments_per_layer\": " +
         json_or_null(divides ? std::optional<std::int64_t>(header.noseg / *nlay) : std::nullopt);
  out += ",\n  \"substances\": [";
  for (std::int32_t k = 0; k < header.notot; ++k) {
    out += (k == 0 ? "" : ", ") +
           json_string(trimmed(header.name(static_cast<std::size_t>(k)), "", k_field_padding));
  }
  const auto if_blocks = [&](std::uint64_t least, std::int64_t value) {
    return times.count >= least ? std::to_string(value) : std::string("null");
  };
  out += "],\n  \"file_size\": " + std::to_string(scan.size);
  out += ",\n  \"block_size\": " + std::to_string(block);
  out += ",\n  \"time_blocks\": " + std::to_string(times.count);
  out += ",\n  \"first_time\": " + if_blocks(1, times.first);
  out += ",\n  \"last_time\": " + if_blocks(1, times.last);
  out += ",\n  \"time_step\": " + if_blocks(2, std::int64_t{times.second} - times.first);
  out += ",\n  \"steps_equal\": " +
         (times.count >= 2 ? std::string(times.min_step == times.max_step ? "true" : "false")
                           : std::string("null"));
  out += ",\n  \"ends_on_block_boundary\": " + std::string(scan.leftover == 0 ? "true" : "false");
  out += ",\n  \"cut_short_bytes\": " + std::to_string(scan.leftover);
  if (selection != nullptr) {
    const SubstanceSelection substances = chosen_substances(header, selection->substances);
    const BlockSelection blocks = selection->blocks ? *selection->blocks : BlockSelection{};
    const auto whole = static_cast<std::int64_t>(times.count);
    out += ",\n  \"kept_substances\": [";
    for (std::size_t i = 0; i < substances.size(); ++i) {
      const auto k = static_cast<std::size_t>(substances[i]);
      out += (i == 0 ? "" : ", ") + std::string("{\"substance\": ") + std::to_string(k + 1) +
             ", \"name\": " + json_string(trimmed(header.name(k), "", k_field_padding)) + "}";
    }
    out += "],\n  \"kept_blocks\": [";
    bool first = true;
    for (std::optional<std::int64_t> b = blocks.next_kept(1); b && *b <= whole;
         b = blocks.next_kept(*b + 1)) {
      out += (first ? "" : ", ") + std::to_string(*b);
      first = false;
    }
    out += "],\n  \"layer_maps\": [";
    if (!selection->layers.empty() && divides) {
      const auto nsub = static_cast<std::int32_t>(substances.size());
      const std::uint64_t size =
          header_size(nsub) + static_cast<std::uint64_t>(blocks_present(blocks, whole).present) *
                                  block_size(nsub, header.noseg / *nlay);
      for (std::size_t i = 0; i < selection->layers.size(); ++i) {
        const std::string map = layer_map_name(selection->map_prefix, selection->layers[i]);
        struct stat status;
        const bool exists = ::lstat(map.c_str(), &status) == 0;
        out += std::string(i == 0 ? "" : ", ") +
               "{\"layer\": " + std::to_string(selection->layers[i]) +
               ", \"name\": " + json_string(map) + ", \"size\": " + std::to_string(size) +
               ", \"exists\": " + (exists ? "true" : "false") + "}";
      }
    }
    out += "]";
  }
  return out + "\n}\n";
}

}  // namespace

void print_map_info(std::string_view name, std::optional<std::int32_t> nlay,
                    const InfoSelection* selection, bool json) {
  const std::unique_ptr<MapStream> input =
      open_map_stream(k_input_unit, name, OpenRule::read_unlocked, StreamStyle::options);
  MapHeader header = read_header_counts(*input);
  const std::int32_t notot = header.notot;
  const std::int32_t noseg = header.noseg;

  Summary summary(json);
  for (std::size_t i = 0; i < k_title_lines; ++i) {
    summary.line("title " + std::to_string(i + 1), shown_text(header.title(i)));
  }
  summary.line("notot", std::to_string(notot));
  summary.line("noseg", std::to_string(noseg));
  // Nothing of such a header can be measured; a cut refuses it the same way.
  if (notot < 0 || noseg < 0) {
    summary.flush();
    check_substance_count(notot, notot);
    check_segment_count(noseg, noseg);
  }
  if (nlay) list_layers(summary, noseg, *nlay);

  // The names are read whole before they are listed, so that a name list
  // longer than the file ends in the diagnostic 24 with no summary text
  // before it (the summary is held until the end or a long listing), but
  // for a line that says what the header claims and what the file holds.
  if (const std::string beyond = header_beyond_file(*input, header); !beyond.empty()) {
    write_all(2, beyond);  // the diagnostic follows whatever this does
  }
  read_header_names(*input, header);
  // A substance list that the header cannot meet refuses the run now, before
  // any of the summary is out.
  if (selection != nullptr) chosen_substances(header, selection->substances);
  list_names(summary, header);

  const std::optional<std::uint64_t> size = input->regular_size();
  const std::uint64_t block = block_size(notot, noseg);
  const Scan scan = size ? scan_regular_file(*input, *size, header_size(notot), block)
                         : scan_stream(*input, block);
  list_blocks(summary, scan, block);
  if (selection != nullptr) list_selection(summary, header, nlay, *selection, scan.times.count);
  summary.flush();
  if (json) write_console_text(json_summary(header, nlay, scan, block, selection));
}

}  // namespace plysect
