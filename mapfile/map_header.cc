/*
 * Builds and reads the header of a map file. Encoding lays the 160 title bytes, the two counts as
 * little-endian 32-bit values and the names into one byte vector. Reading goes in stages: titles
 * and counts first, then the caller's count checks, then the names in pieces. header_beyond_file
 * compares the length the counts imply with a regular file's size.
 */
#include "mapfile/map_header.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "runtime/message_text.h"
#include "runtime/termination.h"

namespace plysect {

std::vector<std::byte> encode_map_header(std::span<const char> titles, std::int32_t notot,
                                         std::int32_t noseg, std::span<const char> names) {
  // `titles` must hold at least k_titles_size (160) bytes; `names` is copied whole, whatever notot
  // says.
  std::vector<std::byte> bytes(k_names_offset + names.size());
  std::memcpy(bytes.data(), titles.data(), k_titles_size);
  // notot lands at byte 160, noseg at 164, so the names begin at 168.
  encode_fixed32(bytes.data() + k_titles_size, notot);
  encode_fixed32(bytes.data() + k_titles_size + 4, noseg);
  if (!names.empty()) std::memcpy(bytes.data() + k_names_offset, names.data(), names.size());
  return bytes;
}

MapHeader read_header_counts(MapStream& input) {
  MapHeader header;
  std::array<std::byte, k_counts_size> counts;
  read_map_items(input, {std::as_writable_bytes(std::span(header.titles))}, EndOfFile::fatal);
  read_map_items(input, {counts}, EndOfFile::fatal);
  header.notot = decode_fixed32(counts.data());
  header.noseg = decode_fixed32(counts.data() + 4);
  return header;
}

void check_substance_count(std::int32_t notot, std::int32_t max_notot) {
  // A count equal to the limit passes; each refusal ends the run.
  if (notot > max_notot) end_run_with_message(" notot too large !");
  if (notot < 0) end_run_with_message(" notot too small !");
}

void check_segment_count(std::int32_t noseg, std::int32_t max_noseg) {
  if (noseg > max_noseg) end_run_with_message(" noseg too large !");
  if (noseg < 0) end_run_with_message(" noseg too small !");
}

std::string header_beyond_file(const MapStream& input, const MapHeader& header) {
  const std::optional<std::uint64_t> size = input.regular_size();
  const std::uint64_t needed = header_size(header.notot);
  // A pipe or other non-regular input has no size and gets no line. Example: notot 3 needs 168 +
  // 60 = 228 bytes, so a 200-byte file gets the line.
  if (!size || needed <= *size) return {};
  return joined("plysect: ", input.name(), ": the header claims ", std::to_string(header.notot),
                " substances, whose names end at byte ", std::to_string(needed),
                ", but the file holds ", std::to_string(*size), " bytes\n");
}

void read_header_names(MapStream& input, MapHeader& header, EmptyNames empty) {
  constexpr std::size_t k_piece = std::size_t{1} << 20;
  const std::size_t total = static_cast<std::size_t>(header.notot) * k_name_size;
  header.names.clear();
  // With `ask` and no names, the loop still runs once with an empty piece, which asks the stream
  // for bytes.
  if (total == 0 && empty == EmptyNames::skip) return;
  std::size_t done = 0;
  do {
    // The names grow one piece (1 MiB at most) at a time, so a false huge notot fails at the end
    // of the file. Example: 2.5 MiB reads as 1, 1 and 0.5 MiB.
    const std::size_t piece = std::min(k_piece, total - done);
    header.names.resize(done + piece);
    read_map_items(input, {std::as_writable_bytes(std::span(header.names).subspan(done, piece))},
                   EndOfFile::fatal);
    done += piece;
  } while (done < total);
}

}  // namespace plysect
