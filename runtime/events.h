// The run's safety frame, installed first thing at start-up: console events
// (interrupt, break, window close) end the run with diagnostic 200, and a
// machine exception becomes a fatal diagnostic instead of a silent crash.
//
// Console events arrive as signals: SIGINT is control-C (exit status 130),
// SIGQUIT control-BREAK (1), SIGHUP window-CLOSE (2), and SIGTERM, what batch
// schedulers send, ends the run like them (143). They are blocked in every
// thread and taken by a thread of their own, which records the event and
// interrupts the main flow (a signal without restart, so a blocked read or
// write returns EINTR). The main flow ends the run for the event at its next
// write or interrupted call (end_run_if_event_pending): what it holds back
// goes out, every layer map is cut back to its whole items, the diagnostic is
// printed and the process ends; no write lands after the cut. When the main
// flow does not respond within a second, the event thread ends the run
// itself, leaving out the units that a transfer holds. An event signal that
// the tool inherited as ignored (nohup, a background job of a script) stays
// ignored. Every other signal keeps its default course.
//
// Machine exceptions arrive as SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP and
// SIGSYS, and a failed check of the tool's own as SIGABRT (error 172 with the
// signal number), handled on an alternate stack so that a stack overflow can
// be reported too.
#pragma once

#include <cstdint>

#include "runtime/termination.h"

namespace plysect {

enum class FaultReport {
  report,  // a machine exception becomes a fatal diagnostic
  keep,    // fault signals keep the course they had (a fuzzer must see the crash)
};

// Installs the console-event handler and the last-resort exception report.
// Call once, before any thread is started and before anything is printed.
void install_event_handlers(FaultReport faults = FaultReport::report);

// In a process forked from the run that takes no console event of its own
// (the run's ending tells it what to do): the console events and SIGPIPE are
// ignored, a fault signal or the interrupt signal takes its default course
// (the process ends outright and the run reports it), and no signal is
// blocked. Call first thing in the new process.
void leave_events_to_the_run() noexcept;

// On the main flow: whether a console event waits for the main flow to end
// the run. False on other threads and once the ending has begun.
bool event_pending();
// On the main flow: ends the run for a recorded console event; returns at
// once when there is none (or on another thread). Called before every write
// (install_event_handlers makes it the write hook of system_io) and wherever
// a system call came back interrupted.
void end_run_if_event_pending();

// How a machine exception is reported: its diagnostic code and the number
// that error 172 shows.
struct MachineException {
  DiagnosticCode code;
  long number = 0;
};

// Below the lowest address of the main thread's stack, this many bytes count
// as its guard: a fault there is the stack running over.
inline constexpr std::uintptr_t k_stack_guard_size = std::uintptr_t{64} * 1024;

// Classifies a fault signal from its siginfo. `si_code` <= 0 marks a signal
// that a process sent (kill): no fault took place, and it is reported as
// error 172 with the signal number, like any fault that has no error of its
// own. `main_stack_low` is the lowest address of the main thread's stack
// (0: unknown). The bounds trap (161) exists only where the platform reports
// it: x86-64 Linux has no such trap, and SEGV_BNDERR came only from MPX.
MachineException classify_machine_exception(int signal, int si_code, std::uintptr_t fault_address,
                                            std::uintptr_t main_stack_low);

}  // namespace plysect
