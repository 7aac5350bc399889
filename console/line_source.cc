#include "console/line_source.h"

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "runtime/events.h"
#include "runtime/units.h"

namespace plysect {

namespace {

constexpr char k_ctrl_z = 26;
// A hang-up makes the pending terminal read fail with EIO a few milliseconds
// before SIGHUP reaches the event handler; the handler must get to end the
// run (window-CLOSE, status 2) before the read failure is reported.
constexpr std::chrono::milliseconds k_hangup_wait{1000};

LineFetch end_of_input() { return LineFetch{}; }

LineFetch failed_fetch(DiagnosticCode code, int system_error) {
  LineFetch fetch;
  fetch.kind = LineFetch::Kind::failed;
  fetch.code = code;
  fetch.system_error = system_error;
  return fetch;
}

// A line as the sources hand it out: Ctrl-Z alone on a line ends the input.
LineFetch fetched_line(std::string_view text) {
  if (text.size() == 1 && text[0] == k_ctrl_z) return end_of_input();
  LineFetch fetch;
  fetch.kind = LineFetch::Kind::line;
  fetch.text = text;
  return fetch;
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineFetch MemoryLineSource::next_line() {
  if (m_rest.empty()) return end_of_input();
  const std::size_t lf = m_rest.find('\n');
  if (lf == std::string_view::npos) {
    // The input ends without a line feed: the last bytes still form a line.
    const std::string_view line = m_rest;
    m_rest = {};
    return fetched_line(line);
  }
  const std::string_view line = without_cr(m_rest.substr(0, lf));
  m_rest.remove_prefix(lf + 1);
  return fetched_line(line);
}

LineReader::LineReader(int fd, std::size_t initial_capacity)
    : m_fd(fd),
      m_is_terminal(::isatty(fd) == 1),
      m_initial_capacity(std::max<std::size_t>(initial_capacity, 1)) {}

LineFetch LineReader::next_line() {
  m_begin = m_next;
  m_scanned = std::max(m_scanned, m_begin);
  for (;;) {
    const char* data = m_buffer.data();
    if (const void* lf = std::memchr(data + m_scanned, '\n', m_end - m_scanned)) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
      const std::size_t line_end = at > m_begin && data[at - 1] == '\r' ? at - 1 : at;
      return hand_out(line_end, at + 1);
    }
    m_scanned = m_end;
    if (!make_room()) return failed_fetch(k_record_too_long, 0);
    const ssize_t n = ::read(m_fd, m_buffer.data() + m_end, m_buffer.size() - m_end);
    if (n > 0) {
      m_end += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0 || errno == EPIPE) {
      if (m_end == m_begin) return end_of_input();
      return hand_out(m_end, m_end);
    }
    const int error = errno;
    if (error == EINTR) {
      // A signal interrupted the wait: a console event ends the run here,
      // else give the event thread the processor before reading on.
      end_run_if_event_pending();
      ::sched_yield();
      continue;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // Standard input was left non-blocking by whoever started us: wait for
      // bytes instead of failing.
      pollfd wanted{m_fd, POLLIN, 0};
      if (::poll(&wanted, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return failed_read(error);
  }
}

// Makes room for the next read. Bytes of lines already handed out are dropped
// first; the buffer doubles when the current line fills more than half of it.
bool LineReader::make_room() {
  if (m_end < m_buffer.size()) return true;
  if (m_begin > 0) {
    std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
    m_end -= m_begin;
    m_scanned -= m_begin;
    m_next -= m_begin;
    m_begin = 0;
  }
  if (m_buffer.empty() || m_end > m_buffer.size() / 2) {
    // A line too long for memory is error 22 of its own: the process's
    // new-handler, which ends any other refused allocation with error 41,
    // stands aside while the buffer grows.
    const std::new_handler run_handler = std::set_new_handler(nullptr);
    bool grown = true;
    try {
      m_buffer.resize(m_buffer.empty() ? m_initial_capacity : m_buffer.size() * 2);
    } catch (const std::bad_alloc&) {
      grown = false;
    } catch (const std::length_error&) {
      grown = false;
    }
    std::set_new_handler(run_handler);
    return grown;
  }
  return true;
}

LineFetch LineReader::hand_out(std::size_t line_end, std::size_t next) {
  m_next = next;
  m_scanned = next;
  return fetched_line(std::string_view(m_buffer.data() + m_begin, line_end - m_begin));
}

LineFetch LineReader::failed_read(int error) {
  if (error == EIO && m_is_terminal) {
    // The hang-up signal follows the failed read: the event's ending wins,
    // here on the main flow once the event thread has recorded it.
    const auto deadline = std::chrono::steady_clock::now() + k_hangup_wait;
    while (std::chrono::steady_clock::now() < deadline &&
           !wait_for_end_claim(std::chrono::milliseconds(10))) {
      end_run_if_event_pending();
    }
  }
  return failed_fetch(k_error_during_read, error);
}

}  // namespace plysect
