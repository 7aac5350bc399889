// Building the one-line texts of usage errors and refusals, and reading the
// fixed-width text fields of a file or an argument without their padding.
#pragma once

#include <string>
#include <string_view>

namespace plysect {

// The pieces joined into one text. (Appended one by one, not by operator+.)
template <typename... Pieces>
std::string joined(const Pieces&... pieces) {
  std::string text;
  (text.append(std::string_view(pieces)), ...);
  return text;
}

// `text` between single quotes, as a refusal names what it refuses.
inline std::string quoted(std::string_view text) { return joined("'", text, "'"); }

// What pads a fixed-width field of a map file: blanks, and the NULs of a
// field that was never filled.
inline constexpr std::string_view k_field_padding{" \0", 2};

// `text` without the characters of `front` before it and of `back` after it
// (either may be empty: that end stays as it is).
constexpr std::string_view trimmed(std::string_view text, std::string_view front,
                                   std::string_view back) {
  const std::size_t first = text.find_first_not_of(front);
  if (first == std::string_view::npos) return {};
  text.remove_prefix(first);
  const std::size_t last = text.find_last_not_of(back);
  return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

// `text` without the characters of `around` on either side.
constexpr std::string_view trimmed(std::string_view text, std::string_view around) {
  return trimmed(text, around, around);
}

}  // namespace plysect
