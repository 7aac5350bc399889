// Building the one-line texts of usage errors and refusals.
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

}  // namespace plysect
