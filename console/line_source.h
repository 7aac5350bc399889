// Console lines: the input of the set-up dialogue cut into lines, from
// standard input or from bytes in memory.
//
// The console input is cut into lines at LF (a CR right before it is dropped
// too); a final line needs no LF; a line may be of any length. The input ends
// at end of file, at a broken pipe, or at a line holding only Ctrl-Z (byte 26).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/termination.h"

namespace plysect {

// What a line source delivers for one request.
struct LineFetch {
  enum class Kind { line, end_of_input, failed };
  Kind kind = Kind::end_of_input;
  // Kind::line: the line without its line end; valid until the next request.
  std::string_view text;
  // Kind::failed: k_error_during_read (with the errno of the failed read) or
  // k_record_too_long (no memory to hold the line).
  DiagnosticCode code = 0;
  int system_error = 0;
};

// Where the answer grammar takes its lines from.
class LineSource {
 public:
  virtual LineFetch next_line() = 0;

 protected:
  ~LineSource() = default;
};

// Console lines from bytes held in memory (tests and the fuzzer); cut exactly
// as LineReader cuts the bytes it reads.
class MemoryLineSource final : public LineSource {
 public:
  explicit MemoryLineSource(std::string_view bytes) : m_rest(bytes) {}
  LineFetch next_line() override;

 private:
  std::string_view m_rest;
};

// The console input on a file descriptor, read with plain read(), so a
// terminal, a pipe and a redirected file are read alike. Bytes read beyond
// the current line wait in the buffer for the next request.
class LineReader final : public LineSource {
 public:
  static constexpr std::size_t k_initial_capacity = 4096;

  // `initial_capacity` (at least 1) only lets tests make the buffer grow.
  explicit LineReader(int fd, std::size_t initial_capacity = k_initial_capacity);
  LineFetch next_line() override;

 private:
  bool make_room();  // false: no memory for a larger buffer
  LineFetch hand_out(std::size_t line_end, std::size_t next);
  LineFetch failed_read(int error);

  int m_fd;
  bool m_is_terminal;  // known before a hang-up: a hung-up terminal is no tty
  std::size_t m_initial_capacity;
  std::string m_buffer;
  std::size_t m_begin = 0;    // first byte of the current line
  std::size_t m_next = 0;     // first byte after the current line
  std::size_t m_scanned = 0;  // bytes before this hold no LF of the line
  std::size_t m_end = 0;      // end of the bytes read
};

}  // namespace plysect
