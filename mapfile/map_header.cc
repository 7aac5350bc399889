#include "mapfile/map_header.h"

#include <algorithm>

#include "runtime/termination.h"

namespace plysect {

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
  if (notot > max_notot) end_run_with_message(" notot too large !");
  if (notot < 0) end_run_with_message(" notot too small !");
}

void check_segment_count(std::int32_t noseg, std::int32_t max_noseg) {
  if (noseg > max_noseg) end_run_with_message(" noseg too large !");
  if (noseg < 0) end_run_with_message(" noseg too small !");
}

void read_header_names(MapStream& input, MapHeader& header, EmptyNames empty) {
  constexpr std::size_t k_piece = std::size_t{1} << 20;
  const std::size_t total = static_cast<std::size_t>(header.notot) * k_name_size;
  header.names.clear();
  if (total == 0 && empty == EmptyNames::skip) return;
  std::size_t done = 0;
  do {
    const std::size_t piece = std::min(k_piece, total - done);
    header.names.resize(done + piece);
    read_map_items(input, {std::as_writable_bytes(std::span(header.names).subspan(done, piece))},
                   EndOfFile::fatal);
    done += piece;
  } while (done < total);
}

}  // namespace plysect
