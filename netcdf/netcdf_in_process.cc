#include "netcdf/netcdf_in_process.h"

#include <unistd.h>
#include <algorithm>
#include <limits>
#include <utility>

#include "runtime/termination.h"

namespace plysect {

NetcdfInProcessWriting::NetcdfInProcessWriting(const plysect_netcdf_calls& calls, std::size_t files,
                                               std::size_t step_bytes, bool each_holds_a_step)
    : m_table(calls, files), m_step_bytes(step_bytes), m_files(files) {
  const std::size_t buffers = each_holds_a_step ? std::max<std::size_t>(files, 1) : 1;
  if (step_bytes > 0 && buffers > std::numeric_limits<std::size_t>::max() / step_bytes) {
    raise_diagnostic(k_insufficient_memory);
  }
  m_memory = std::make_unique_for_overwrite<std::byte[]>(buffers * step_bytes);
  for (std::size_t i = buffers; i > 0; --i) m_free.push_back(i - 1);
}

void NetcdfInProcessWriting::create(std::size_t slot, const NetcdfStepTarget& target,
                                    const std::string& path,
                                    const NetcdfLayerDescription& description, int lock) {
  // The writer's claim holds the lock until the file is closed.
  if (lock >= 0) ::close(lock);
  m_files[slot].target = &target;
  if (const auto made = m_table.create(slot, path, description, -1); !made.ok()) {
    target.raise_creation_failure(made.error());
  }
  m_files[slot].made = true;
}

NetcdfWriting::Buffer NetcdfInProcessWriting::take_buffer() {
  // Every buffer comes back with its step at once, or when its writer's
  // block ends: none is missing where a writer asks.
  if (m_free.empty()) raise_diagnostic(k_internal_error);
  const std::size_t index = m_free.back();
  m_free.pop_back();
  return {index, {m_memory.get() + index * m_step_bytes, m_step_bytes}};
}

void NetcdfInProcessWriting::give_back(const Buffer& buffer) noexcept {
  m_free.push_back(buffer.index);
}

void NetcdfInProcessWriting::hand_over(std::size_t slot, std::int32_t itime, const Buffer& buffer,
                                       std::size_t rows) {
  rows = std::min(rows, buffer.bytes.size());
  const auto appended = m_table.append(slot, itime, buffer.bytes.first(rows));
  give_back(buffer);
  if (!appended.ok()) m_files[slot].target->raise_failure(appended.error());
}

bool NetcdfInProcessWriting::append_from_input(std::size_t /*slot*/, std::int32_t /*itime*/,
                                               MapStream& /*input*/, std::uint64_t /*offset*/,
                                               std::size_t /*length*/,
                                               std::span<const std::int32_t> /*substances*/) {
  // The engine's read, arranged by the writer, is the main flow's road.
  return false;
}

NetcdfOutcome NetcdfInProcessWriting::close(std::size_t slot) {
  m_files[slot].done = true;
  return m_table.close(slot);
}

void NetcdfInProcessWriting::close_at_ending(std::size_t slot) noexcept {
  if (std::exchange(m_files[slot].done, true)) return;
  m_table.close_at_ending(slot);
}

}  // namespace plysect
