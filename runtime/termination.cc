#include "runtime/termination.h"

#include <unistd.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "runtime/console_stream.h"
#include "runtime/diagnostic_text.h"
#include "runtime/system_io.h"
#include "runtime/traceback.h"
#include "runtime/units.h"

namespace plysect {

namespace {

constexpr std::string_view k_prefix = "plysect";

struct CatalogueEntry {
  DiagnosticCode code;
  std::string_view template_text;
};

constexpr std::array k_catalogue{
    CatalogueEntry{k_end_of_file_during_read, "end-of-file during read, unit %d, file %s\n"},
    CatalogueEntry{k_error_during_read, "error during read, unit %d, file %s\n"},
    CatalogueEntry{k_error_during_write, "error during write, unit %d, file %s\n"},
    CatalogueEntry{k_permission_denied, "permission to access file denied, unit %d, file %s\n"},
    CatalogueEntry{k_file_not_found, "file not found, unit %d, file %s\n"},
    CatalogueEntry{k_open_failure, "open failure, unit %d, file %s\n"},
    CatalogueEntry{k_file_name_error, "file name specification error, unit %d, file %s\n"},
    CatalogueEntry{k_no_such_device, "no such device, unit %d, file %s\n"},
    CatalogueEntry{k_read_only_write, "write to READONLY file, unit %d, file %s\n"},
    CatalogueEntry{k_record_too_long, "input record too long, unit %d, file %s\n"},
    CatalogueEntry{k_close_error, "CLOSE error, unit %d, file %s\n"},
    CatalogueEntry{k_syntax_error, "list-directed I/O syntax error, unit %d, file %s\n"},
    CatalogueEntry{k_conversion_error, "input conversion error, unit %d, file %s\n"},
    CatalogueEntry{k_insufficient_memory, "insufficient virtual memory\n"},
    CatalogueEntry{k_internal_error, "internal consistency check failure\n"},
    CatalogueEntry{k_console_event, "program aborting due to %s event\n"},
    CatalogueEntry{k_array_bounds, "Program Exception - array bounds exceeded\n"},
    CatalogueEntry{k_integer_divide_by_zero, "Program Exception - integer divide by zero\n"},
    CatalogueEntry{k_access_violation, "Program Exception - access violation\n"},
    CatalogueEntry{k_stack_overflow, "Program Exception - stack overflow\n"},
    CatalogueEntry{k_other_exception, "Program Exception - exception code = 0x%lx (%ld)\n"},
};

std::string_view template_of(DiagnosticCode code) {
  for (const auto& entry : k_catalogue) {
    if (entry.code == code) return entry.template_text;
  }
  return "unknown diagnostic\n";
}

std::string_view severity_word(DiagnosticCode code) {
  switch (code >> 30) {
    case 1:
      return "info";
    case 2:
      return "error";
    case 3:
      return "severe";
    default:
      return "success";
  }
}

bool is_severe(DiagnosticCode code) { return (code >> 30) == 3; }

void append_system_error_line(DiagnosticText& text, int system_error) {
  text.append(k_prefix);
  text.append(": ");
  if (const char* description = ::strerrordesc_np(system_error)) {
    text.append(description);
  } else {
    text.append("FormatMessage failed for sysmem message number ");
    text.append_decimal(system_error);
  }
  text.append('\n');
}

// The code address in the caller of the public routine this is inlined into,
// as the stack walker reports that frame: a return address points past its
// call, which may be the first byte of the next routine.
[[gnu::always_inline]] inline std::uintptr_t caller_pc() {
  return reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) - 1;
}

[[noreturn]] void report_severe(DiagnosticCode code, const DiagnosticValues& values,
                                std::uintptr_t start_pc);

// The held warning. `g_held_busy` is set while one thread reads or replaces
// it; one that finds it set goes without (an ending that interrupted the main
// flow's hold_warning, in a signal handler, must not wait).
std::string g_held_warning;
std::atomic<bool> g_held_busy{false};
std::atomic<bool> g_warning_held{false};
std::atomic<bool> g_warning_said{false};

// One write of the whole text, retried where it stops short, without the
// hook that may end the run before a write: the warning is marked said
// before it goes out, so an ending begun there would never say it.
void write_unhooked(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a warning that cannot be written changes nothing
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The end-of-run close; a unit that fails to close is error 28, whose
// traceback starts where the run was ended.
void close_units(std::uintptr_t start_pc) {
  if (const OpenUnit* failed = close_all_units()) {
    report_severe(k_close_error,
                  DiagnosticValues{failed->number, failed->name, 0,
                                   failed->every_reason ? failed->close_error : 0},
                  start_pc);
  }
}

// The diagnostic note (set_diagnostic_note) and its unit.
int g_note_unit = 0;
std::function<std::string(DiagnosticCode)> g_note;

std::atomic<EndingHook> g_ending_hook{nullptr};
std::atomic<pid_t> g_hook_thread{0};
// Set when the ending reports a machine exception: the main flow's state may
// be anything, so only the cut back runs.
std::atomic<bool> g_in_exception_report{false};
// Set once a severe diagnostic has been printed.
std::atomic<bool> g_reporting_severe{false};

void run_ending_hook() {
  if (g_in_exception_report.load() || g_hook_thread.load() != ::gettid()) return;
  if (const EndingHook hook = g_ending_hook.exchange(nullptr)) hook();
}

// Every file back to its whole items; a cut that fails is error 38 on its
// unit, whose traceback starts where the run was ended.
void leave_files_whole(std::uintptr_t start_pc) {
  const CutFailure failure = leave_units_whole();
  // A cut that fails while a fatal diagnostic is being reported (the first
  // write's cut of that same file, say) adds no second report.
  if (failure && !g_reporting_severe.load()) {
    report_severe(k_error_during_write,
                  DiagnosticValues{failure.unit->number, failure.unit->name, 0, failure.error},
                  start_pc);
  }
}

[[noreturn]] void end_process(int status, std::uintptr_t start_pc) {
  say_held_warning();
  run_ending_hook();
  leave_files_whole(start_pc);
  close_units(start_pc);
  ::_exit(status);
}

// Prints a severe diagnostic with its traceback and ends the run.
[[noreturn]] void report_severe(DiagnosticCode code, const DiagnosticValues& values,
                                std::uintptr_t start_pc) {
  claim_end_of_run();
  static DiagnosticText text;  // static: too large for an alternate signal stack
  text.clear();                // a failed close during the end of a run reports afresh
  if (values.system_error != 0) append_system_error_line(text, values.system_error);
  append_diagnostic_line(text, code, values);
  if (append_traceback(text, start_pc)) {
    // The walk ended before the frame limit: the diagnostic starts on a fresh
    // line of a console that both streams share (after a prompt, say).
    write_diagnostic_line_break();
  } else {
    end_progress_line();
  }
  say_held_warning();
  write_all(2, text.view());
  g_reporting_severe.store(true);
  end_process(static_cast<int>(code), start_pc);
}

// A refused run: `text` to standard error in one write, then exit status 1.
[[noreturn]] void end_refused(std::string_view text, std::uintptr_t start_pc) {
  claim_end_of_run();
  end_progress_line();
  say_held_warning();
  write_all(2, text);
  end_process(1, start_pc);
}

}  // namespace

void append_diagnostic_line(DiagnosticText& text, DiagnosticCode code,
                            const DiagnosticValues& values) {
  text.append(k_prefix);
  text.append(": ");
  text.append(severity_word(code));
  text.append(" (");
  text.append_decimal(code & 0xFFFF);
  text.append("): ");
  const std::string_view pattern = template_of(code);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::string_view rest = pattern.substr(i);
    if (rest.starts_with("%d")) {
      text.append_decimal(values.unit);
      i += 1;
    } else if (rest.starts_with("%s")) {
      text.append(values.text);
      i += 1;
    } else if (rest.starts_with("%lx")) {
      text.append_hex(static_cast<std::uint64_t>(values.number));
      i += 2;
    } else if (rest.starts_with("%ld")) {
      text.append_decimal(values.number);
      i += 2;
    } else {
      text.append(pattern[i]);
    }
  }
}

void hold_warning(std::string text) {
  while (g_held_busy.exchange(true)) {
    // Another thread says the warning at this moment.
  }
  if (!g_warning_said.load()) {
    g_held_warning = std::move(text);
    g_warning_held.store(!g_held_warning.empty());
  }
  g_held_busy.store(false);
}

void say_held_warning() {
  if (!g_warning_held.load() || g_warning_said.load()) return;
  // An open progress line ends first: the warning starts a line of its own.
  // (On the main flow this write may begin an ending for an event that
  // waits; that ending says the warning.)
  end_progress_line();
  if (g_held_busy.exchange(true)) return;
  const bool say = !g_warning_said.load();
  if (say) g_warning_said.store(true);
  g_held_busy.store(false);
  // Said and never held again: the text stays as it is.
  if (say) write_unhooked(2, g_held_warning);
}

void set_ending_hook(EndingHook hook) {
  g_hook_thread.store(::gettid());
  g_ending_hook.store(hook);
}

void end_run_for_event(std::string_view word, int status) {
  const std::uintptr_t start_pc = caller_pc();
  claim_end_of_run();
  say_held_warning();
  run_ending_hook();
  leave_files_whole(start_pc);
  raise_diagnostic(k_console_event, DiagnosticValues{0, word});
  end_process(status, start_pc);
}

void end_run() { end_process(0, caller_pc()); }

void end_run_with_status(int status) { end_process(status, caller_pc()); }

void end_run_with_message(std::string_view message) {
  std::string line(message);
  line += "\r\n";
  end_refused(line, caller_pc());
}

void end_run_refused(std::string_view lines) { end_refused(lines, caller_pc()); }

void end_run_with_usage_error(std::string_view what) {
  std::string text(k_prefix);
  text.append(": ").append(what).append("\nTry '").append(k_prefix).append(" --help'.\n");
  end_refused(text, caller_pc());
}

void raise_diagnostic(DiagnosticCode code, const DiagnosticValues& values) {
  if (is_severe(code)) report_severe(code, values, caller_pc());
  DiagnosticText text;
  if (values.system_error != 0) append_system_error_line(text, values.system_error);
  append_diagnostic_line(text, code, values);
  end_progress_line();
  write_all(2, text.view());
}

void set_diagnostic_note(int unit, std::function<std::string(DiagnosticCode)> note) {
  g_note_unit = unit;
  g_note = std::move(note);
}

void raise_fatal(DiagnosticCode code, int unit, std::string_view name, int system_error) {
  if (g_note && unit == g_note_unit) {
    // Asked once: a note that fails in turn finds none.
    const std::function<std::string(DiagnosticCode)> note = std::exchange(g_note, nullptr);
    if (const std::string text = note(code); !text.empty()) {
      end_progress_line();
      write_all(2, text);  // the diagnostic follows whatever this does
    }
  }
  report_severe(code, DiagnosticValues{unit, name, 0, system_error}, caller_pc());
}

void raise_exception_diagnostic(DiagnosticCode code, const DiagnosticValues& values,
                                std::uintptr_t fault_pc) {
  g_in_exception_report.store(true);
  report_severe(code, values, fault_pc);
}

}  // namespace plysect
