// NetCDF layer maps that the main flow writes through the library itself
// (netcdf_writing.h): a run of one layer map, where a writing process would
// cost more to start than it saves, and a run that the system gives no
// process of its own. Every call of the library is made at once, and its
// failure raised at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "netcdf/netcdf_file_table.h"
#include "netcdf/netcdf_writing.h"

namespace plysect {

class NetcdfInProcessWriting final : public NetcdfWriting {
 public:
  // As NetcdfWriting's maker says; takes the memory of a buffer for each
  // file when `each_holds_a_step`, of one otherwise (the engine moves one
  // layer at a time, and a step is in its file when it is handed over).
  NetcdfInProcessWriting(const plysect_netcdf_calls& calls, std::size_t files,
                         std::size_t step_bytes, bool each_holds_a_step);

  void create(std::size_t slot, const NetcdfStepTarget& target, const std::string& path,
              const NetcdfLayerDescription& description, int lock) override;
  Buffer take_buffer() override;
  void give_back(const Buffer& buffer) noexcept override;
  void hand_over(std::size_t slot, std::int32_t itime, const Buffer& buffer,
                 std::size_t rows) override;
  bool append_from_input(std::size_t slot, std::int32_t itime, MapStream& input,
                         std::uint64_t offset, std::size_t length,
                         std::span<const std::int32_t> substances) override;
  NetcdfOutcome close(std::size_t slot) override;
  void close_at_ending(std::size_t slot) noexcept override;
  bool made(std::size_t slot) const override { return m_files[slot].made; }

 private:
  NetcdfFileTable m_table;
  std::size_t m_step_bytes;
  std::unique_ptr<std::byte[]> m_memory;
  std::vector<std::size_t> m_free;
  // What the main flow knows of one layer map.
  struct File {
    const NetcdfStepTarget* target = nullptr;
    bool made = false;
    bool done = false;  // closed, or given up at the ending
  };
  std::vector<File> m_files;
};

}  // namespace plysect
