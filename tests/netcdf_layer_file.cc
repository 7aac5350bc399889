/*
 * Creates a NetCDF layer map through a file claim and the library's file, then appends time steps
 * and closes it. The constructor builds the claim first, because the library file is made from the
 * claim's calls. `create` gives a copy of the description the claim's `place_at` and creates the
 * file at the claim's making path. `append_block` turns a segment-by-segment block into substance
 * rows and passes them to `append_rows`. Each failing outcome goes to one of the claim's raise
 * methods, and a successful `close` releases the claim.
 */
#include "tests/netcdf_layer_file.h"

#include <cstddef>

#include "netcdf/step_rows.h"
#include "runtime/termination.h"

namespace plysect {

NetcdfLayerFile::NetcdfLayerFile(const NetcdfLayerDescription& description)
    : m_claim(description), m_file(m_claim.calls()) {}

std::unique_ptr<NetcdfLayerFile> NetcdfLayerFile::create(
    const NetcdfLayerDescription& description) {
  std::unique_ptr<NetcdfLayerFile> file(new NetcdfLayerFile(description));
  // A copy, because the caller's description is const and the claim decides where the file is
  // placed.
  NetcdfLayerDescription placed = description;
  placed.place_at = file->m_claim.place_at();
  if (const auto outcome = file->m_file.create(file->m_claim.making_path(), placed);
      !outcome.ok()) {
    file->m_claim.raise_creation_failure(outcome.error());
  }
  return file;
}

NetcdfLayerFile::~NetcdfLayerFile() = default;

void NetcdfLayerFile::append_block(std::int32_t itime, std::span<const std::byte> values) {
  const std::size_t nsegl = m_file.nsegl();
  const std::size_t substances = m_file.substances();
  // The size is checked before `m_row` is resized, so a block of the wrong length never reaches
  // the arrangement.
  if (!m_file.is_open() || values.size() != m_file.step_bytes()) raise_diagnostic(k_internal_error);
  m_row.resize(values.size());
  // Regroups the segment-major block into rows of `nsegl * 4` bytes, one row per substance, e.g. 7
  // segments give rows of 28 bytes.
  arrange_segments(values.data(), nsegl, substances, m_row.data(), nsegl * 4);
  append_rows(itime, m_row);
}

void NetcdfLayerFile::append_rows(std::int32_t itime, std::span<const std::byte> rows) {
  if (!m_file.is_open() || rows.size() != m_file.step_bytes()) raise_diagnostic(k_internal_error);
  if (const auto outcome = m_file.append_rows(itime, rows); !outcome.ok())
    m_claim.raise_write_failure(outcome.error());
}

void NetcdfLayerFile::sync() {
  if (const auto outcome = m_file.sync(); !outcome.ok())
    m_claim.raise_write_failure(outcome.error());
}

void NetcdfLayerFile::close() {
  // Closing a file that is already closed does nothing, so a second call neither raises nor
  // releases again.
  if (!m_file.is_open()) return;
  if (const auto outcome = m_file.close(); !outcome.ok())
    m_claim.raise_close_failure(outcome.error());
  // The claim is released only after the library close has been tried.
  m_claim.release();
}

void NetcdfLayerFile::close_at_ending() noexcept { m_file.close_quietly(); }

}  // namespace plysect
