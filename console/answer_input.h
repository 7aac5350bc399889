// Console answer input: the integer answers of the set-up dialogue, one per
// call, read from standard input with a small, forgiving syntax.
//
// The lines come from a line source (console/line_source.h).
//
// One answer, starting on a fresh line (the rest of the previous answer's
// line is discarded), after blanks, tabs and empty lines:
//   ,  or  /                  no value: the variable keeps its value
//   T... t... F... f... .T... a logical word: -1 for T, 0 for F
//   'text'  "text"            never valid: conversion error (syntax error
//                             when longer than 2049 characters)
//   (                         passed over once; a second one is an error
//   r*value                   a repeat count (any 32-bit integer, no further
//                             effect); r* with nothing after it gives no value
//   123  -7  +5  007          integer form, in the 32-bit range
//   5.7  1e3  -2.9D0  .1Q4    floating form: truncated toward zero, the low
//                             32 bits of the 64-bit result stored (1e10 gives
//                             1410065408; 2^63 and beyond give 0)
// Nothing after the value on its line is looked at. What cannot be read ends
// the run with a fatal diagnostic on unit -4, file "CONIN$".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "console/line_source.h"
#include "runtime/termination.h"

namespace plysect {

// The outcome of one answer.
struct AnswerOutcome {
  enum class Kind { value, unchanged, failed };
  Kind kind = Kind::unchanged;
  std::int32_t value = 0;   // Kind::value
  DiagnosticCode code = 0;  // Kind::failed: 24, 59, 64, or the source's 39 or 22
  int system_error = 0;     // Kind::failed: errno of a failed read, or 0
};

// A 32-bit integer written in full: one optional sign, then decimal digits
// (leading zeros allowed), nothing else, in the 32-bit range. The integer
// form of an answer, and the counts of the command line ("+-2", "2.5", " 2"
// and "" are no integers).
std::optional<std::int32_t> whole_int32(std::string_view text);

// The answer grammar: reads one answer from `lines`, starting with a new line.
// Touches nothing but `lines`.
AnswerOutcome parse_answer(LineSource& lines);

// Reads one answer from standard input into `variable`, or leaves it as it
// was when the answer gives no value. A failure does not return: it raises
// the fatal diagnostic on unit -4, file "CONIN$".
void read_answer(std::int32_t& variable);

}  // namespace plysect
