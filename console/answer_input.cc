#include "console/answer_input.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "runtime/units.h"

namespace plysect {

namespace {

constexpr std::size_t k_max_quoted_length = 2049;

}  // namespace

namespace {

AnswerOutcome value_of(std::int32_t value) {
  AnswerOutcome outcome;
  outcome.kind = AnswerOutcome::Kind::value;
  outcome.value = value;
  return outcome;
}
AnswerOutcome unchanged() { return AnswerOutcome{}; }
AnswerOutcome failure(DiagnosticCode code, int system_error = 0) {
  AnswerOutcome outcome;
  outcome.kind = AnswerOutcome::Kind::failed;
  outcome.code = code;
  outcome.system_error = system_error;
  return outcome;
}

// A CR left in a line (one not before LF, as at the end of a last line
// without LF) counts as a blank, so "5" CR still reads 5.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Ends a number token or a logical word; a number token also ends at '*'.
bool ends_value(char c) { return is_blank(c) || c == ',' || c == '/' || c == ')'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_sign(char c) { return c == '+' || c == '-'; }
bool is_exponent_letter(char c) {
  return c == 'E' || c == 'e' || c == 'D' || c == 'd' || c == 'Q' || c == 'q';
}
bool is_logical_letter(char c) { return c == 'T' || c == 't' || c == 'F' || c == 'f'; }

// The current line of one answer and the position in it.
struct AnswerCursor {
  LineSource& lines;
  std::string_view line{};
  std::size_t pos = 0;

  bool at_line_end() const { return pos >= line.size(); }
  char current() const { return line[pos]; }
};

// Moves to the start of the next line; the end of the input or a failed read
// gives the outcome of the answer.
std::optional<AnswerOutcome> advance_line(AnswerCursor& cursor) {
  const LineFetch fetch = cursor.lines.next_line();
  switch (fetch.kind) {
    case LineFetch::Kind::line:
      cursor.line = fetch.text;
      cursor.pos = 0;
      return std::nullopt;
    case LineFetch::Kind::end_of_input:
      return failure(k_end_of_file_during_read);
    case LineFetch::Kind::failed:
      break;
  }
  return failure(fetch.code, fetch.system_error);
}

// Passes over blanks, empty lines and line ends up to the next character.
std::optional<AnswerOutcome> skip_blanks(AnswerCursor& cursor) {
  for (;;) {
    while (!cursor.at_line_end() && is_blank(cursor.current())) ++cursor.pos;
    if (!cursor.at_line_end()) return std::nullopt;
    if (auto failed = advance_line(cursor)) return failed;
  }
}

// Quoted text never gives a value. It is scanned to its closing mark, over as
// many lines as it takes, only to tell a conversion error from a syntax error
// (too long) and from the end of the input (never closed); the scan stops as
// soon as the text is too long, so it never waits for more than that.
AnswerOutcome read_quoted_text(AnswerCursor& cursor) {
  const char mark = cursor.current();
  ++cursor.pos;
  std::size_t length = 0;
  for (;;) {
    if (cursor.at_line_end()) {
      if (auto failed = advance_line(cursor)) return *failed;
      continue;
    }
    const char c = cursor.current();
    ++cursor.pos;
    if (c == mark) {
      if (cursor.at_line_end() || cursor.current() != mark) return failure(k_conversion_error);
      ++cursor.pos;  // a doubled mark stands for one
    }
    if (++length > k_max_quoted_length) return failure(k_syntax_error);
  }
}

// The shape rules of a number token, before any conversion: digits, signs,
// one full stop, one exponent letter after a digit, a digit after the start
// and after every sign, and no sign right after a sign.
bool is_well_formed(std::string_view token) {
  bool seen_sign = false;
  bool digit_since_sign = false;  // since the start or the last sign
  bool seen_stop = false;
  bool seen_exponent = false;
  for (const char c : token) {
    if (is_digit(c)) {
      digit_since_sign = true;
    } else if (is_sign(c)) {
      if (seen_sign && !digit_since_sign) return false;
      seen_sign = true;
      digit_since_sign = false;
    } else if (c == '.') {
      if (seen_stop) return false;
      seen_stop = true;
    } else if (is_exponent_letter(c)) {
      if (seen_exponent || !digit_since_sign) return false;
      seen_exponent = true;
    } else {
      return false;
    }
  }
  return digit_since_sign;
}

// Truncated toward zero as a 64-bit integer, of which the low 32 bits are
// kept; a magnitude of 2^63 or more has no 64-bit value and gives 0.
std::int32_t low_32_bits_toward_zero(double number) {
  const double whole = std::trunc(number);
  if (!(std::fabs(whole) < 9223372036854775808.0)) return 0;
  const auto wide = static_cast<std::uint64_t>(static_cast<std::int64_t>(whole));
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
}

// Floating form: a decimal number in double precision with an optional
// exponent after E, D or Q. The exponent needs digits ("1e" does not
// convert) and a sign alone does not start one ("1.5-3" does not convert).
// Beyond the double range, either way, the number has no 64-bit value: 0.
std::optional<std::int32_t> floating_of(std::string_view token) {
  if (token.front() == '+') token.remove_prefix(1);
  std::string spelled;  // from_chars knows E only
  if (std::any_of(token.begin(), token.end(), [](char c) { return is_exponent_letter(c); })) {
    spelled.assign(token);
    for (char& c : spelled) {
      if (is_exponent_letter(c)) c = 'e';
    }
    token = spelled;
  }
  double number = 0;
  const char* end = token.data() + token.size();
  const auto [stop, error] = std::from_chars(token.data(), end, number);
  if (stop != end) return std::nullopt;
  if (error == std::errc::result_out_of_range) return 0;
  if (error != std::errc{}) return std::nullopt;
  return low_32_bits_toward_zero(number);
}

AnswerOutcome converted(std::string_view token) {
  const bool floating = std::any_of(token.begin(), token.end(),
                                    [](char c) { return c == '.' || is_exponent_letter(c); });
  const std::optional<std::int32_t> value = floating ? floating_of(token) : whole_int32(token);
  if (!value) return failure(k_conversion_error);
  return value_of(*value);
}

AnswerOutcome parse_from_fresh_line(LineSource& lines) {
  AnswerCursor cursor{.lines = lines};
  if (auto failed = advance_line(cursor)) return *failed;
  if (auto failed = skip_blanks(cursor)) return *failed;
  bool parenthesis_open = false;
  // One pass per item: the value, or what comes before it ('(' or a repeat
  // count); each pass starts on a character of the current line.
  for (;;) {
    const char first = cursor.current();
    if (first == ',' || first == '/') return unchanged();
    if (first == '\'' || first == '"') return read_quoted_text(cursor);
    if (first == ')') return failure(k_syntax_error);
    if (first == '(') {
      if (parenthesis_open) return failure(k_syntax_error);
      parenthesis_open = true;
      ++cursor.pos;
      if (auto failed = skip_blanks(cursor)) return *failed;
      continue;
    }
    const std::string_view rest = cursor.line.substr(cursor.pos);
    const char letter = first == '.' && rest.size() > 1 ? rest[1] : first;
    if (is_logical_letter(letter)) return value_of(letter == 'T' || letter == 't' ? -1 : 0);

    std::size_t length = 0;
    while (length < rest.size() && !ends_value(rest[length]) && rest[length] != '*') ++length;
    const std::string_view token = rest.substr(0, length);
    if (!is_well_formed(token)) return failure(k_syntax_error);
    cursor.pos += length;
    if (cursor.at_line_end() || cursor.current() != '*') return converted(token);

    // A repeat count: it must convert, but has no further effect.
    if (!whole_int32(token)) return failure(k_conversion_error);
    ++cursor.pos;
    if (cursor.at_line_end() || is_blank(cursor.current()) || cursor.current() == ',') {
      return unchanged();
    }
  }
}

}  // namespace

std::optional<std::int32_t> whole_int32(std::string_view text) {
  // from_chars takes a minus sign, not a plus.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

AnswerOutcome parse_answer(LineSource& lines) {
  // An answer too long for memory is error 22 of its own: the process's
  // new-handler, which ends any other refused allocation with error 41,
  // stands aside while the answer is read, so that the refusal comes here.
  const std::new_handler run_handler = std::set_new_handler(nullptr);
  AnswerOutcome outcome;
  try {
    outcome = parse_from_fresh_line(lines);
  } catch (const std::bad_alloc&) {
    // Spelling out a very long floating token found no memory.
    outcome = failure(k_record_too_long);
  }
  std::set_new_handler(run_handler);
  return outcome;
}

void read_answer(std::int32_t& variable) {
  static LineReader console(0);
  const AnswerOutcome outcome = parse_answer(console);
  switch (outcome.kind) {
    case AnswerOutcome::Kind::value:
      variable = outcome.value;
      return;
    case AnswerOutcome::Kind::unchanged:
      return;
    case AnswerOutcome::Kind::failed:
      break;
  }
  raise_fatal(outcome.code, k_console_input_unit, "CONIN$", outcome.system_error);
}

}  // namespace plysect
