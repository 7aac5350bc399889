// The command line: argument 1 is the name of the 3D map file.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace plysect {

// Argument `n` of `args` (argument 0 is the program name), whole; nothing
// when there is no such argument.
std::optional<std::string_view> get_argument(std::span<char* const> args, int n);

// `text` without its leading and trailing blanks. The input name is argument 1
// trimmed so; an empty result counts as missing.
std::string_view trim_blanks(std::string_view text);

}  // namespace plysect
