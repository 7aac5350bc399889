/*
 * Writes JSON strings and numbers as ASCII text for the info output.
 */
#include "info/json_text.h"

#include <charconv>

namespace plysect {

namespace {

template <typename T>
std::string shortest(T value) {
  char text[40];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  // std::to_chars without a precision gives the shortest text that reads back exactly; 40
  // characters are enough for a double, and a failure yields null.
  return error == std::errc() ? std::string(text, end) : std::string("null");
}

}  // namespace

std::string json_string(std::string_view text) {
  constexpr char k_hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      out += "\\u00";
      out += k_hex[byte >> 4];
      out += k_hex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out + '"';
}

std::string json_number(float value) { return shortest(value); }
std::string json_number(double value) { return shortest(value); }

std::string json_or_null(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : "null";
}

}  // namespace plysect
