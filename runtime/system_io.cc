#include "runtime/system_io.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

namespace plysect {

namespace {

std::atomic<BeforeWriteHook> g_before_write{nullptr};

using Pieces = std::span<const std::span<const std::byte>>;

// The next byte of `pieces` to hand over: piece `next`, `offset` bytes in.
struct PieceCursor {
  Pieces pieces;
  std::size_t next = 0;
  std::size_t offset = 0;

  // Fills `gather` from here with at most `max_bytes` bytes; returns the
  // number of entries filled (0 when no bytes are left).
  template <std::size_t Entries>
  int gather(std::array<iovec, Entries>& gather, std::size_t max_bytes) const {
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::size_t from = offset;
    for (std::size_t i = next; i < pieces.size() && count < Entries && bytes < max_bytes; ++i) {
      const std::size_t take = std::min(pieces[i].size() - from, max_bytes - bytes);
      if (take > 0) {
        gather[count++] = {const_cast<std::byte*>(pieces[i].data() + from), take};
        bytes += take;
      }
      from = 0;
    }
    return static_cast<int>(count);
  }

  // Steps over `done` bytes that went out.
  void advance(std::size_t done) {
    while (done > 0) {
      const std::size_t left = pieces[next].size() - offset;
      if (done < left) {
        offset += done;
        return;
      }
      done -= left;
      ++next;
      offset = 0;
    }
  }
};

// The loop around one kind of write call, `call(fd, entries, count)`.
template <std::size_t Entries, class Call>
int write_pieces(int fd, Pieces pieces, std::size_t max_call_bytes, Call call) {
  std::array<iovec, Entries> gather;
  PieceCursor cursor{pieces};
  for (;;) {
    const int count = cursor.gather(gather, max_call_bytes);
    if (count == 0) return 0;
    // The hook between two calls: a console event ends the run here, on the
    // main flow.
    if (const BeforeWriteHook hook = g_before_write.load(std::memory_order_relaxed)) hook();
    const ssize_t n = call(fd, gather.data(), count);
    if (n > 0) {
      cursor.advance(static_cast<std::size_t>(n));  // a short write goes on from there
      continue;
    }
    if (n == 0) return EIO;  // a regular write never gets here; do not spin
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // The descriptor was left non-blocking by whoever started us and its
      // reader is behind: wait for room instead of failing.
      pollfd room{fd, POLLOUT, 0};
      if (::poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return error;
  }
}

}  // namespace

void set_before_write_hook(BeforeWriteHook hook) { g_before_write.store(hook); }

int writev_all(int fd, Pieces pieces, std::size_t max_call_bytes) {
  return write_pieces<1024>(fd, pieces, max_call_bytes, ::writev);
}

int write_all(int fd, std::string_view bytes) {
  const std::span<const std::byte> piece = std::as_bytes(std::span(bytes.data(), bytes.size()));
  return write_pieces<1>(fd, Pieces(&piece, 1), SIZE_MAX, [](int to, const iovec* entry, int) {
    return ::write(to, entry->iov_base, entry->iov_len);
  });
}

}  // namespace plysect
