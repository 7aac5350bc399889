#include "runtime/console_stream.h"

#include <atomic>

#include "runtime/system_io.h"

namespace plysect {

namespace {

std::atomic<ConsoleStyle> g_style{ConsoleStyle::classic};
// Set while the last text out was a prompt, whose line stays open.
std::atomic<bool> g_line_open{false};

}  // namespace

void set_console_style(ConsoleStyle style) { g_style.store(style); }

int write_console(std::string_view text) {
  if (g_style.load() == ConsoleStyle::quiet) return 0;
  g_line_open.store(!text.empty() && text.back() != '\n');
  return write_all(1, text);
}

void write_diagnostic_line_break() {
  const ConsoleStyle style = g_style.load();
  if (style == ConsoleStyle::quiet) return;
  if (style == ConsoleStyle::options && !g_line_open.load()) return;
  write_all(1, "\n");
}

}  // namespace plysect
