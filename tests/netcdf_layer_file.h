// A NetCDF layer map written by the calling process itself, block by block,
// through a file claim and the library's file as the tool's writers use
// them: for tests and the benchmark, which make layer maps without a run.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "netcdf/netcdf_file_claim.h"
#include "netcdf/netcdf_library_file.h"

namespace plysect {

class NetcdfLayerFile {
 public:
  // Creates the file (an existing one is replaced) with its dimensions,
  // variables, attributes and coordinates, and no time step; loads the
  // NetCDF module on first use. Does not return on failure.
  static std::unique_ptr<NetcdfLayerFile> create(const NetcdfLayerDescription& description);

  // Closes the file without a word when close() has not.
  ~NetcdfLayerFile();
  NetcdfLayerFile(const NetcdfLayerFile&) = delete;
  NetcdfLayerFile& operator=(const NetcdfLayerFile&) = delete;

  // Appends one time step: `values` as in a map file's block, segment by
  // segment, each segment's values of the chosen substances in order
  // (nsegl * substances * 4 bytes). Written bit for bit; error 38 on failure.
  void append_block(std::int32_t itime, std::span<const std::byte> values);
  // The same step from `rows`: each substance's values of all segments in
  // turn, in the order of the substances (substances * nsegl * 4 bytes), as
  // the variables hold them.
  void append_rows(std::int32_t itime, std::span<const std::byte> rows);
  // Hands what was appended to the file, so that a run that ends without
  // close() leaves a readable file. Costly: at most about once a second.
  void sync();
  // Closes the file and gives up its lock; error 28 on failure.
  void close();
  // Closes the file through the library during the ending of a run, without
  // a word whatever the library says, so that it holds the time steps
  // appended whole. The lock stays with the end-of-run close.
  void close_at_ending() noexcept;

  std::int64_t time_steps() const { return m_file.time_steps(); }
  const std::string& path() const { return m_claim.path(); }

 private:
  explicit NetcdfLayerFile(const NetcdfLayerDescription& description);

  NetcdfFileClaim m_claim;
  NetcdfLibraryFile m_file;
  std::vector<std::byte> m_row;  // one substance's values of one time step (append_block)
};

}  // namespace plysect
