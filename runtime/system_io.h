// Small wrappers over the system's byte-stream calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace plysect {

// Writes all bytes of `pieces` to `fd`, gathered from where they lie: one
// writev(2) call takes at most 1024 pieces and `max_call_bytes` bytes, and
// further calls carry the rest. Continues partial writes, retries interrupted
// ones and waits for room on a descriptor left non-blocking. Pieces without
// bytes make no call. Returns 0, or the errno of the write that failed.
int writev_all(int fd, std::span<const std::span<const std::byte>> pieces,
               std::size_t max_call_bytes = SIZE_MAX);

// The same for one piece, through write(2).
int write_all(int fd, std::string_view bytes);

}  // namespace plysect
