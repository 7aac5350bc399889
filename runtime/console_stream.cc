#include "runtime/console_stream.h"

#include <atomic>

#include "runtime/system_io.h"

namespace plysect {

namespace {

std::atomic<ConsoleStyle> g_style{ConsoleStyle::classic};
// Set while the last text out was a prompt, whose line stays open.
std::atomic<bool> g_line_open{false};
// Set while a progress line is open; cleared by whoever ends it, once.
std::atomic<bool> g_progress_open{false};

}  // namespace

void set_console_style(ConsoleStyle style) { g_style.store(style); }

int write_console(std::string_view text) {
  if (g_style.load() == ConsoleStyle::quiet) return 0;
  g_line_open.store(!text.empty() && text.back() != '\n');
  return write_all(1, text);
}

void set_progress_line_open(bool open) {
  // Nothing shows in the quiet style, so nothing is open.
  g_progress_open.store(open && g_style.load() != ConsoleStyle::quiet);
}

bool progress_line_open() { return g_progress_open.load(); }

void end_progress_line() {
  // The exchange lets one caller end the line when two race (the main flow
  // and the event thread).
  if (!g_progress_open.exchange(false)) return;
  g_line_open.store(false);
  write_all(1, "\r\n");
}

void write_diagnostic_line_break() {
  const ConsoleStyle style = g_style.load();
  if (style == ConsoleStyle::quiet) return;
  if (g_progress_open.load()) {
    end_progress_line();
    return;
  }
  if (style == ConsoleStyle::options && !g_line_open.load()) return;
  write_all(1, "\n");
}

}  // namespace plysect
