// The traceback appended to every severe diagnostic: a header line, then one
// line per stack frame (image, code address, routine, line, source), at most
// 20 frames. Left out where the tool was built without a stack walker.
//
// A frame line reads: the file name of the executable or library that holds
// the code (cut to 17), the code address as its offset within that file in 8
// upper-case hex digits (what `addr2line -e FILE` takes), the routine's own
// name (cut to 17), the line number right-aligned in 10 and the source file
// name, two blanks between the fields; "Unknown" where a value is not found.
//
// Everything here runs without allocating on the heap, so the last-resort
// report of a machine exception can use it inside its signal handler.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/diagnostic_text.h"

namespace plysect {

// Sets up the stack walker. Called once at start-up; the first traceback
// does it otherwise.
void prepare_traceback();

// Appends the traceback of the current stack to `text`, starting at the frame
// whose code address is `start_pc` (the faulting instruction, or a call in
// the routine that raised the diagnostic; 0 starts at the walk's own first
// frame). A walk that cannot reach the outermost frame ends its traceback
// with the line "Stack trace terminated abnormally.". Returns true when the
// walk ended before the frame limit (and false when there is no traceback).
bool append_traceback(DiagnosticText& text, std::uintptr_t start_pc);

// Called first by the machine-exception handler: when the fault happened
// while this thread was walking its stack (a damaged stack can make the
// walker itself fault), the walk is abandoned and the traceback completed as
// far as it got; the call then does not return. Otherwise it returns.
void abandon_traceback_after_fault();

// The routine's own name from its symbol, as the Routine column shows it: a
// C++ symbol gives its last name component without namespace, class or
// parameters (a constructor its class name, a destructor "~" and the class
// name, a lambda the routine it sits in), put into `scratch` and cut to its
// size; any other symbol, one that does not demangle, one longer than
// k_longest_named_symbol and every symbol of a build without the demangler
// is shown as it is.
// The demangler keeps its parse on the stack, up to about 250 bytes per
// character of the symbol: the bound keeps the report of a stack overflow
// inside the 256 KiB alternate signal stack.
inline constexpr std::size_t k_longest_named_symbol = 512;
std::string_view short_routine_name(std::string_view symbol, std::span<char> scratch);

}  // namespace plysect
