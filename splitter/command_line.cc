/*
 * Reads one command-line argument as a view into the argument array, and trims blanks from both
 * ends of a text.
 */
#include "splitter/command_line.h"

namespace plysect {

std::optional<std::string_view> get_argument(std::span<char* const> args, int n) {
  if (n < 0 || static_cast<std::size_t>(n) >= args.size() ||
      args[static_cast<std::size_t>(n)] == nullptr) {
    return std::nullopt;
  }
  return std::string_view(args[static_cast<std::size_t>(n)]);
}

std::string_view trim_blanks(std::string_view text) {
  // Only the space character counts as a blank; a tab stays part of the text.
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace plysect
