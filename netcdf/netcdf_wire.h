// The messages between the main flow of a run and its NetCDF writing
// processes (netcdf_writing.h), over a stream socket of the pair that the
// fork shares: a fixed-size request, the bytes of its payload after it (a
// file's description), and a descriptor beside its first bytes (a file's
// lock, the input); a fixed-size reply to each request, in their order.
// Both ends are one build of the tool: nothing is versioned.
#pragma once

#include <sys/types.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "netcdf/netcdf_library_file.h"

namespace plysect {

enum class NetcdfOp : std::uint32_t {
  create = 1,
  append,             // a step from a buffer
  append_from_input,  // a step that the process reads from the input itself
  close,
  close_at_ending,
};

// A request to a writing process; `payload` bytes follow it (a create's
// description), and a create carries the file's lock as a descriptor.
// An append_from_input's `buffer` is 1 where its payload says the substances
// that the process gathers from the input's steps from then on (int32 each;
// none: every one, in order), 0 where they stay as they were.
struct NetcdfRequest {
  NetcdfOp op;
  std::uint32_t slot;
  std::int32_t itime;
  std::uint32_t buffer;
  std::uint64_t rows;     // the step's bytes
  std::uint64_t payload;  // bytes that follow
  std::uint64_t offset;   // append_from_input: where the step lies in the input
};

// The writing process's answer to each request, in the order of the requests.
struct NetcdfReply {
  NetcdfOp op;
  std::uint32_t slot;
  std::int32_t status;
  std::int32_t system_error;
};

// A file's path and description as a create's payload: numbers and texts,
// each text with its length before it; decode() is false for bytes that
// encode() did not make.
std::string encode_netcdf_file(const std::string& path, const NetcdfLayerDescription& description);
bool decode_netcdf_file(std::string_view bytes, std::string& path,
                        NetcdfLayerDescription& description);

// Reads `size` bytes whole; false at the end of the connection or on an
// error. An interruption before the first byte calls `interrupted` (which may
// end the run); one within the bytes is only resumed, so that the run never
// ends with part of a message read.
template <class Interrupted>
bool read_whole(int fd, void* into, std::size_t size, Interrupted interrupted) {
  auto* bytes = static_cast<char*>(into);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, bytes + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      if (got == 0) interrupted();
    } else {
      return false;
    }
  }
  return true;
}

// Writes `size` bytes whole, resuming after an interruption; false when the
// connection is gone.
bool write_whole(int fd, const void* from, std::size_t size);

// Sends `request`, `payload` after it, and `descriptor` (none when negative)
// with its first bytes. The rest follows whole even when the run is
// interrupted, so that the process never reads part of a request.
bool send_netcdf_request(int connection, const NetcdfRequest& request,
                         std::span<const char> payload, int descriptor);
// Receives a request, and the descriptor that comes with it (-1: none).
bool receive_netcdf_request(int connection, NetcdfRequest& request, int& descriptor);

}  // namespace plysect
