// NetCDF layer maps that the main flow writes through the library itself
// (netcdf_writing.h): a run of one layer map, where a writing process would
// cost more to start than it saves, and a run that the system gives no
// process of its own. A step goes to the library on a thread of the run
// (netcdf_call_thread.h) while the main flow reads and arranges the next;
// its failure is raised at the next call here. Every other call of the
// library is made at once, once the step under way is in, and its failure
// raised at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "netcdf/netcdf_call_thread.h"
#include "netcdf/netcdf_file_table.h"
#include "netcdf/netcdf_writing.h"

namespace plysect {

class NetcdfInProcessWriting final : public NetcdfWriting {
 public:
  // As NetcdfWriting's maker says; takes the memory of a buffer for each
  // file when `each_holds_a_step`, of one otherwise (the engine moves one
  // layer at a time), and one more for the step that the thread puts.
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
  // Waits for the step under way, gives its buffer back, and raises its
  // failure.
  void settle();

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
  // The step that the thread puts: its file and buffer.
  struct UnderWay {
    std::size_t slot = 0;
    std::size_t buffer = 0;
  };
  std::optional<UnderWay> m_under_way;
  // After the table: it ends first, once its call is done.
  std::unique_ptr<NetcdfCallThread> m_thread;
};

}  // namespace plysect
