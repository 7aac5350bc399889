/*
 * Each method adds to the fixed buffer through append, which keeps what fits in the room left and
 * drops the rest, so the numeric and padded forms may be cut short near capacity.
 */
#include "runtime/diagnostic_text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

namespace plysect {

void DiagnosticText::append(std::string_view text) {
  // Clipped to the room left; once the buffer is full, every further append adds nothing.
  const std::size_t n = std::min(text.size(), k_capacity - m_size);
  std::memcpy(m_bytes + m_size, text.data(), n);
  m_size += n;
}

void DiagnosticText::append_decimal(std::int64_t value) {
  char digits[24];
  const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), value);
  append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void DiagnosticText::append_hex(std::uint64_t value) {
  char digits[16];
  const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), value, 16);
  append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void DiagnosticText::append_upper_hex(std::uint32_t value) {
  char digits[8];
  const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), value, 16);
  const std::string_view shown(digits, static_cast<std::size_t>(end - digits));
  // Zeros fill the width first: 0x1f gives "1f", so six '0' go before "1F", making "0000001F".
  for (std::size_t i = shown.size(); i < sizeof digits; ++i) append('0');
  for (const char c : shown) append(c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c);
}

void DiagnosticText::append_left(std::string_view text, std::size_t width, std::size_t cut) {
  // Cut before padding, so a text longer than `width` gets no blanks.
  text = text.substr(0, cut);
  append(text);
  for (std::size_t i = text.size(); i < width; ++i) append(' ');
}

void DiagnosticText::append_right(std::string_view text, std::size_t width) {
  // A text wider than `width` goes out whole, without blanks.
  for (std::size_t i = text.size(); i < width; ++i) append(' ');
  append(text);
}

}  // namespace plysect
