// The command line, read once into one value: the classic call (the map file
// alone, the answers from the dialogue), a call with options, a request for
// help, the version or a summary, or a usage error. Nothing below the driver
// looks at the argument vector.
//
//   plysect MAPFILE                   the classic call: one argument, a
//                                     second one ignored, no option
//   plysect [OPTION]... MAPFILE       options before or after the file
//
// Options start with two dashes (and -h); every other argument is the map
// file, so names such as "-lay-1.map" stay usable. `--opt value` and
// `--opt=value` both work. After `--` every argument is a file; `--` itself
// is no option, so `plysect -- FILE` is the classic call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plysect {

// The layers of --lay: runs of consecutive layers in the order given ("3",
// "1,5,10", "2-6", "1,4-6,9"), or every layer of the model ("all").
struct LayerList {
  struct Run {
    std::int32_t first = 0;
    std::int32_t last = 0;  // first <= last
  };
  bool all = false;
  std::vector<Run> runs;

  // The number of layers listed, for a model of `nlay` layers.
  std::int64_t count(std::int32_t nlay) const;
  // Layer `i` (0-based, below count()) of the list.
  std::int32_t at(std::int64_t i) const;
};

struct Invocation {
  enum class Kind {
    classic,      // the dialogue, exactly as it always was
    options,      // at least one option: answers, folder, quiet
    info,         // --info: a summary of the map file
    help,         // --help, -h
    version,      // --version
    usage_error,  // `error` says what is wrong
  };
  Kind kind = Kind::classic;
  // The map file, without blanks around it; empty (classic only) when it is
  // missing: the usage line.
  std::string input;
  std::optional<std::int32_t> nlay;       // --layers
  std::optional<LayerList> layers;        // --lay
  std::optional<std::string> output_dir;  // --output-dir
  bool quiet = false;                     // --quiet
  std::string error;                      // usage_error only
};

Invocation parse_invocation(std::span<char* const> args);

// What --help prints.
std::string_view help_text();
// What --version prints: "plysect X.Y.Z" and a line feed.
std::string_view version_text();

}  // namespace plysect
