// Standard output as the console: its style, whether a prompt has left the
// last line open, and the one call through which console text goes out. It
// raises nothing, so that both the console lines (console_output, which makes
// a refused write fatal) and the endings (the line break before a fatal
// diagnostic) can use it.
#pragma once

#include <string_view>

namespace plysect {

enum class ConsoleStyle {
  classic,  // every line as the dialogue always wrote it
  options,  // the same lines; the line break before a fatal diagnostic only
            // where a prompt left its line open
  quiet,    // nothing at all on standard output (--quiet)
};
void set_console_style(ConsoleStyle style);

// Writes `text` to standard output, whole (see write_all), unless the style
// is quiet. Returns 0, or the errno of the write that failed.
int write_console(std::string_view text);

// The line break that goes to standard output before a fatal diagnostic, so
// that on a console shared with standard error the diagnostic starts on a
// fresh line after a prompt, or after an open progress line (which it ends
// as end_progress_line does, in every style but quiet). Allocates nothing (it
// may run in a signal handler); a failed write is let go, as the diagnostic
// is what matters.
void write_diagnostic_line_break();

// A progress line is a line of standard output rewritten in place (each
// state begins with a carriage return) and left open between its states.
// Its writer marks it open after each state it writes and closed once it
// has ended it.
void set_progress_line_open(bool open);
bool progress_line_open();

// Ends an open progress line with CR LF, so that what goes to standard error
// next (a warning, a refusal, a diagnostic) starts on a line of its own while
// the progress line's last state stays on screen; does nothing when no
// progress line is open. Call it before every write to standard error during
// a run. Allocates nothing; a failed write is let go.
void end_progress_line();

}  // namespace plysect
