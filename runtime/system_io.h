// Small wrappers over the system's byte-stream calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace plysect {

// Called before every write call of writev_all and write_all, on the thread
// that writes; it may end the run instead of returning (the console events
// register theirs at start-up: a write of the main flow stops there while an
// event waits). None until one is set.
using BeforeWriteHook = void (*)();
void set_before_write_hook(BeforeWriteHook hook);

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
