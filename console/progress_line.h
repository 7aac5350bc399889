// The progress of a cut on a terminal: one line of standard output rewritten
// in place instead of a line per time block. Each state begins with a
// carriage return and is padded with blanks over what the one before left;
// the last state stays on screen, ended with CR LF. The caller decides that
// standard output is a terminal and that the run is not quiet.
//
//   block 120 of 365  day 119 hour 0  35.2 MiB/s  0:00:12 left
//   block 365 of 365  day 364 hour 0  35.2 MiB/s  done in 0:00:37
//
// While the line is open the console stream knows it (progress_line_open),
// so that anything bound for standard error ends it first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace plysect {

struct ProgressState {
  std::int64_t blocks_done = 0;
  std::optional<std::int64_t> blocks_kept;  // none: not known ahead (a pipe)
  struct DayHour {
    std::int32_t day = 0;
    std::int32_t hour = 0;
  };
  std::optional<DayHour> time;  // of the last block done; none before the first
  std::uint64_t bytes = 0;      // bytes of the input read so far
  double seconds = 0;           // since the cut began
  bool finished = false;        // the last state: time taken instead of time left
};

// The longest state: a line of 80 columns would wrap on a terminal of 80
// columns, and a carriage return goes back to the start of the last row only.
inline constexpr std::size_t k_progress_width = 79;

// One state as the line shows it, without carriage return or padding; at
// most k_progress_width characters. No rate before any time has passed, no
// time left before a block is done or when the blocks kept are not known.
std::string render_progress(const ProgressState& state);

class ProgressLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Hands one state out whole; `open` says whether the line stays open after
  // it (every state but the last).
  using Sink = std::function<void(std::string_view text, bool open)>;

  // Redraws at most this often.
  static constexpr std::chrono::milliseconds k_redraw_interval{100};

  // Begins the clock; draws nothing yet. By default the time is the steady
  // clock and the states go to the console (write_progress_to_console).
  explicit ProgressLine(std::optional<std::int64_t> blocks_kept, Clock clock = {}, Sink sink = {});

  // A block is done: draws the new state unless the last one was drawn less
  // than k_redraw_interval ago.
  void update(std::int64_t blocks_done, ProgressState::DayHour time, std::uint64_t bytes);
  // Draws the last state and ends the line. Once; later calls do nothing.
  void finish();

 private:
  void draw(std::chrono::steady_clock::time_point now, bool open);

  Clock m_clock;
  Sink m_sink;
  std::chrono::steady_clock::time_point m_start;
  std::optional<std::chrono::steady_clock::time_point> m_last_draw;
  ProgressState m_state;
  std::size_t m_shown = 0;  // characters of the state on screen
  bool m_finished = false;
};

// The console sink: writes `text` to standard output as console text (a
// refused write is the fatal diagnostic 38) and tells the console stream
// whether the progress line is open.
void write_progress_to_console(std::string_view text, bool open);

// The warning of a run that reads blocks (a cut, --stats) when the input ends
// `into_block` bytes (1 or more) into a block that it keeps, number `block`:
// a file still being written, or copied incompletely. Said on standard error,
// the progress line ended first; a warning that cannot be written changes
// nothing.
void warn_cut_short_block(std::uint64_t into_block, std::uint64_t block);

}  // namespace plysect
