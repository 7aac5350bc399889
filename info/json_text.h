// The pieces of the JSON that --info and --stats print for scripts: strings
// and numbers as JSON writes them. The output is ASCII whatever a header
// holds, and every number reads back as the value it stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plysect {

// `text` as a JSON string, quotes included. Control characters, '"', '\'
// and bytes past ASCII are escaped; a byte past ASCII stands for the Latin-1
// character of its number (a header's names are bytes, not UTF-8).
std::string json_string(std::string_view text);

// The shortest decimal that reads back as exactly `value`: a float32 ("0.1",
// "3e+38"), a double. Finite values only.
std::string json_number(float value);
std::string json_number(double value);

// `value`, or null.
std::string json_or_null(const std::optional<std::int64_t>& value);

}  // namespace plysect
