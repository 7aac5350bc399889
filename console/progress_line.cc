/*
 * Turns the progress of a cut into one line of text and redraws that line in place through a sink.
 * render_progress builds the text from a ProgressState. ProgressLine keeps the latest state on
 * each update, skips drawing when the last draw was too recent, and draw starts each state with a
 * carriage return and pads it over the longer text before it. finish draws the last state, closes
 * the line with CR LF, and makes later calls to update and finish do nothing. warn_cut_short_block
 * calls end_progress_line before its warning goes to standard error.
 */
#include "console/progress_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "console/console_output.h"
#include "runtime/console_stream.h"
#include "runtime/system_io.h"

namespace plysect {

namespace {

// "35.2 MiB/s": binary units, one decimal above bytes.
std::string render_rate(double bytes_per_second) {
  constexpr const char* k_units[] = {"KiB/s", "MiB/s", "GiB/s", "TiB/s", "PiB/s"};
  char text[32];
  if (bytes_per_second < 1024) {
    std::snprintf(text, sizeof text, "%.0f B/s", bytes_per_second);
    return text;
  }
  double value = bytes_per_second / 1024;
  std::size_t unit = 0;
  // The value starts in KiB and moves up one unit per division, stopping at PiB so the index stays
  // inside k_units; 36909875 B/s gives 36044.8 KiB, then 35.2 MiB/s.
  while (value >= 1024 && unit + 1 < std::size(k_units)) {
    value /= 1024;
    ++unit;
  }
  std::snprintf(text, sizeof text, "%.1f %s", value, k_units[unit]);
  return text;
}

// "1:02:03": hours, minutes, seconds, rounded to the nearest second.
std::string render_duration(double seconds) {
  constexpr double k_longest = 99999.0 * 3600;  // beyond it, no estimate means much
  // Clamping first keeps negative or huge estimates in range; 3723.4 seconds rounds to 3723, shown
  // as "1:02:03".
  const auto whole = static_cast<std::int64_t>(std::llround(std::clamp(seconds, 0.0, k_longest)));
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(whole / 3600),
                static_cast<long long>(whole / 60 % 60), static_cast<long long>(whole % 60));
  return text;
}

}  // namespace

std::string render_progress(const ProgressState& state) {
  std::string line = "block " + std::to_string(state.blocks_done);
  if (state.blocks_kept) line += " of " + std::to_string(*state.blocks_kept);
  if (state.time) {
    line +=
        "  day " + std::to_string(state.time->day) + " hour " + std::to_string(state.time->hour);
  }
  // While no time has passed there is neither a rate nor an estimate, which also keeps these
  // divisions from dividing by zero.
  if (state.seconds > 0) {
    line += "  " + render_rate(static_cast<double>(state.bytes) / state.seconds);
    if (state.finished) {
      line += "  done in " + render_duration(state.seconds);
    } else if (state.blocks_kept && state.blocks_done > 0) {
      // Time left is elapsed time × blocks left ÷ blocks done: 12 s after 120 of 365 blocks gives
      // 12 × 245 ÷ 120 = 24.5 s, shown as "0:00:25". The max turns a negative count into zero.
      const auto left =
          static_cast<double>(std::max<std::int64_t>(*state.blocks_kept - state.blocks_done, 0));
      line += "  " +
              render_duration(state.seconds * left / static_cast<double>(state.blocks_done)) +
              " left";
    }
  }
  if (line.size() > k_progress_width) line.resize(k_progress_width);
  return line;
}

ProgressLine::ProgressLine(std::optional<std::int64_t> blocks_kept, Clock clock, Sink sink)
    : m_clock(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)),
      m_sink(sink ? std::move(sink) : Sink(&write_progress_to_console)),
      m_start(m_clock()) {
  m_state.blocks_kept = blocks_kept;
}

void ProgressLine::update(std::int64_t blocks_done, ProgressState::DayHour time,
                          std::uint64_t bytes) {
  if (m_finished) return;
  m_state.blocks_done = blocks_done;
  m_state.time = time;
  m_state.bytes = bytes;
  const auto now = m_clock();
  // The first update always draws because m_last_draw is empty. A later update within the interval
  // only stores its state, and finish draws the newest one.
  if (m_last_draw && now - *m_last_draw < k_redraw_interval) return;
  m_last_draw = now;
  draw(now, true);
}

void ProgressLine::finish() {
  if (m_finished) return;
  m_finished = true;
  m_state.finished = true;
  draw(m_clock(), false);
}

void ProgressLine::draw(std::chrono::steady_clock::time_point now, bool open) {
  m_state.seconds = std::chrono::duration<double>(now - m_start).count();
  const std::string line = render_progress(m_state);
  std::string text = "\r" + line;
  // Blanks over the rest of a longer state before it.
  if (m_shown > line.size()) text.append(m_shown - line.size(), ' ');
  // Remembers the width on screen so that the next, shorter state can blank out what is left over.
  m_shown = line.size();
  if (!open) text += "\r\n";
  m_sink(text, open);
}

void write_progress_to_console(std::string_view text, bool open) {
  write_console_text(text);
  set_progress_line_open(open);
}

void warn_cut_short_block(std::uint64_t into_block, std::uint64_t block) {
  std::string line = "plysect: warning: the input ends ";
  line.append(std::to_string(into_block)).append(" bytes into time block ");
  line.append(std::to_string(block)).append("; that block is left out\n");
  end_progress_line();
  write_all(2, line);  // a warning that cannot be written changes nothing
}

}  // namespace plysect
