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
//
// The options are one table (option_table()): each row names an option, says
// whether a value follows, gives its help line and sets its part of the
// Invocation. --help and the bash completion are made from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/layer_format.h"
#include "engine/selection.h"
#include "runtime/result.h"
#include "selection/selection_list.h"

namespace plysect {

struct Invocation {
  enum class Kind {
    classic,      // the dialogue, exactly as it always was
    options,      // at least one option: answers, folder, quiet
    info,         // --info: a summary of the map file (and of a selection)
    help,         // --help, -h
    version,      // --version
    usage_error,  // `error` says what is wrong
  };
  Kind kind = Kind::classic;
  // The map file: in the classic call without blanks around it, empty when
  // it is missing (the usage line); with options exactly as given.
  std::string input;
  std::optional<std::int32_t> nlay;         // --layers
  std::optional<ListedLayers> layers;       // --lay
  std::optional<SubstanceList> substances;  // --substances, checked against the header later
  std::optional<BlockSelection> blocks;     // --blocks
  std::optional<std::string> output_dir;    // --output-dir
  bool quiet = false;                       // --quiet
  bool overwrite = false;                   // --overwrite
  LayerFormat format;                       // --format and the NetCDF options
  std::string error;                        // usage_error only
};

Invocation parse_invocation(std::span<char* const> args);

// What the arguments say, gathered before the rules between them are
// checked; the rows of the option table write into it.
struct GatheredArguments;

// What the bash completion offers as an option's value.
enum class ValueCompletion {
  nothing,  // no guess: a number
  folder,   // the names of folders
  words,    // the words of `OptionRow::value_words`
  // The words of `OptionRow::value_words` and the substance names in the
  // header of the map file on the command line, for the last item of a list.
  substances,
};

// One option. Adding an option is a row here, the member it sets and its
// effect in the driver.
struct OptionRow {
  std::string_view name;        // without its two dashes
  char short_name;              // the one-letter form ("-h"), or '\0'
  std::string_view value_name;  // what follows ("N", "DIR"); empty: no value
  // The help text beside the option in --help: lines of at most 60
  // characters, split at '\n'.
  std::string_view help;
  // Records the option with its value (empty for one that takes none): a
  // usage error, or nothing.
  Result<void> (*record)(GatheredArguments& gathered, std::string_view value);
  ValueCompletion completion = ValueCompletion::nothing;
  std::string_view value_words;  // ValueCompletion::words: blank-separated
};

// Every option, in the order --help lists them.
std::span<const OptionRow> option_table();

// What --help prints.
std::string help_text();
// What --version prints: "plysect X.Y.Z" and a line feed.
std::string_view version_text();

}  // namespace plysect
