#include "netcdf/netcdf_writing_process.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "netcdf/netcdf_file_table.h"
#include "netcdf/netcdf_wire.h"
#include "runtime/process.h"

namespace plysect {

namespace {

// The library's memory for a file is a few MiB of small blocks, touched
// page by page as it makes the file: the system's page faults were a third
// of the processor time of a short run. Room for `bytes` (at most 64 MiB) at
// the heap's end, marked for the system's transparent huge pages, takes them
// 2 MiB at a time instead. The room is taken and given back at once: only the
// huge pages that the library then touches become memory. Nothing here
// raises. (The sanitizers' allocator has a heap of its own.)
void make_heap_room(std::size_t bytes) noexcept {
#if !defined(__SANITIZE_ADDRESS__)
  // Pieces below the heap's block limit (set when the module is loaded), so
  // that they come from the heap and go back to it.
  constexpr std::size_t k_piece = std::size_t{16} << 20;
  constexpr std::size_t k_most_pieces = 4;
  constexpr std::uintptr_t k_huge_page = std::uintptr_t{2} << 20;
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>((k_most_pieces + 4) * k_piece));
  std::array<void*, k_most_pieces> pieces{};
  std::size_t taken = 0;
  while (taken < k_most_pieces && taken * k_piece < bytes) {
    void* piece = std::malloc(k_piece);
    if (piece == nullptr) break;
    pieces[taken++] = piece;
  }
  // Pieces side by side (none in the way), as the heap grows.
  bool adjacent = taken > 0;
  for (std::size_t i = 1; i < taken; ++i) {
    const auto here = reinterpret_cast<std::uintptr_t>(pieces[i]);
    const auto before = reinterpret_cast<std::uintptr_t>(pieces[i - 1]);
    adjacent = adjacent && here > before && here - before < k_piece + 4096;
  }
  if (adjacent) {
    const auto first = reinterpret_cast<std::uintptr_t>(pieces[0]);
    const auto last = reinterpret_cast<std::uintptr_t>(pieces[taken - 1]) + k_piece;
    const std::uintptr_t start = (first + k_huge_page - 1) & ~(k_huge_page - 1);
    const std::uintptr_t end = last & ~(k_huge_page - 1);
    if (end > start) {
      // The room spans the pieces: an address range for the system, not an
      // object of ours.
      void* room = reinterpret_cast<void*>(start);  // NOLINT(performance-no-int-to-ptr)
      ::madvise(room, end - start, MADV_HUGEPAGE);
    }
  }
  while (taken > 0) std::free(pieces[--taken]);
#else
  (void)bytes;
#endif
}

}  // namespace

void run_netcdf_writing_process(int connection, const NetcdfProcessShare& share) {
  prepare_helper_process(connection, "plysect-netcdf");
  {
    // Its files, about 2 MiB each in the library, a step arranged (and one
    // handed over in shared memory is not its heap's), a piece read, and
    // some to spare.
    constexpr std::size_t k_mib = std::size_t{1} << 20;
    const std::size_t steps = std::min(share.step_bytes, 64 * k_mib);
    make_heap_room(std::min(share.own_files, std::size_t{64}) * 2 * k_mib + steps + 5 * k_mib);
  }
  const std::size_t step_bytes = share.step_bytes;
  const std::size_t buffers = share.memory.size() / std::max<std::size_t>(step_bytes, 1);
  NetcdfFileTable table(*share.calls, share.files);
  int input = -1;  // the run's input, once a step is to be read from it
  std::vector<std::byte> read;
  std::vector<std::byte> rows;
  std::vector<std::int32_t> substances;  // gathered from the input's steps (none: all)
  for (;;) {
    NetcdfRequest request{};
    int lock = -1;
    if (!receive_netcdf_request(connection, request, lock)) break;
    std::string payload;
    NetcdfReply reply{request.op, request.slot, 0, 0};
    NetcdfOutcome outcome;
    const std::size_t slot = request.slot;
    if (slot >= share.files || request.payload > (std::uint64_t{1} << 32)) ::_exit(1);
    try {
      payload.resize(static_cast<std::size_t>(request.payload));
      if (!read_whole(connection, payload.data(), payload.size(), [] {})) break;
      switch (request.op) {
        case NetcdfOp::create: {
          std::string path;
          NetcdfLayerDescription description;
          if (!decode_netcdf_file(payload, path, description)) ::_exit(1);
          outcome = table.create(slot, path, description, lock);
          lock = -1;
          break;
        }
        case NetcdfOp::append:
          if (request.buffer >= buffers || request.rows > step_bytes) ::_exit(1);
          outcome = table.append(slot, request.itime,
                                 share.memory.subspan(request.buffer * step_bytes,
                                                      static_cast<std::size_t>(request.rows)));
          break;
        case NetcdfOp::append_from_input:
          if (lock >= 0) input = std::exchange(lock, -1);
          if (request.buffer == 1) {
            if (payload.size() % sizeof(std::int32_t) != 0) ::_exit(1);
            substances.resize(payload.size() / sizeof(std::int32_t));
            // Every substance: no list, and nothing to copy.
            if (!payload.empty()) std::memcpy(substances.data(), payload.data(), payload.size());
          }
          outcome = table.append_from_input(slot, request.itime, input, request.offset,
                                            static_cast<std::size_t>(request.rows), substances,
                                            read, rows);
          break;
        case NetcdfOp::close:
          outcome = table.close(slot);
          break;
        case NetcdfOp::close_at_ending:
          table.close_at_ending(slot);
          break;
        default:
          ::_exit(1);
      }
    } catch (const std::bad_alloc&) {
      table.fail(slot);
      outcome = Failed(NetcdfFailure{ENOMEM, 0});
    }
    if (lock >= 0) ::close(lock);
    if (!outcome.ok()) {
      reply.status = outcome.error().status;
      reply.system_error = outcome.error().system_error;
    }
    if (!write_whole(connection, &reply, sizeof reply)) break;
  }
  // The run is done with us, or gone: every file that did not fail is closed
  // with its whole steps.
  table.close_all_at_ending();
  ::_exit(0);
}

}  // namespace plysect
