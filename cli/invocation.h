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
// The options are one table (option_table()): a row is everything about its
// option (its value, help line, completion, what it sets, what it needs and
// where it may be given). --help, the bash completion and the rules between
// the options are made from it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/layer_format.h"
#include "engine/reduction.h"
#include "engine/selection.h"
#include "runtime/result.h"
#include "selection/selection_list.h"

namespace plysect {

struct Invocation {
  enum class Kind {
    classic,      // the dialogue, exactly as it always was
    options,      // at least one option: answers, folder, quiet
    info,         // --info: a summary of the map file (and of a selection)
    stats,        // --stats: a table of the values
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
  bool resume = false;                      // --resume
  LayerFormat format;                       // --format and the NetCDF options
  // --reduce (its statistics) and --weights; the missing value is the
  // format's (--missing-value), set by the driver.
  std::optional<Reduction> reduction;
  bool json = false;  // --json: --info and --stats as JSON
  std::string error;  // usage_error only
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

// What a run with options does: cut the layer maps out, or describe them
// (--info). An option row says in which modes it may be given; adding a mode
// is an enumerator here, the row of the option that asks for it (`selects`),
// its Invocation::Kind and its arm in the driver.
enum class Mode : std::uint8_t {
  cut,    // the default
  info,   // --info
  stats,  // --stats
};

// A set of modes, written as a list: {Mode::cut, Mode::info}.
class ModeSet {
 public:
  // Implicit, so that a row writes its modes as a list.
  constexpr ModeSet(std::initializer_list<Mode> modes) {
    for (const Mode mode : modes) m_bits |= bit(mode);
  }
  constexpr bool has(Mode mode) const { return (m_bits & bit(mode)) != 0; }
  constexpr bool empty() const { return m_bits == 0; }

 private:
  static constexpr unsigned bit(Mode mode) { return 1u << static_cast<unsigned>(mode); }
  unsigned m_bits = 0;
};

// One option: everything about it is a field here, and a row names only what
// is its own (the rest keeps its default). Adding an option is a row, the
// member it sets and its effect in the driver.
struct OptionRow {
  std::string_view name;             // without its two dashes
  char short_name = '\0';            // the one-letter form ("-h"), or '\0'
  std::string_view value_name = {};  // what follows ("N", "DIR"); empty: no value
  // The help text beside the option in --help: lines of at most 60
  // characters, split at '\n'.
  std::string_view help = {};
  // Records the option with its value (empty for one that takes none): a
  // usage error, or nothing. None for an option whose whole effect is its
  // mode or its request.
  Result<void> (*record)(GatheredArguments& gathered, std::string_view value) = nullptr;
  ValueCompletion completion = ValueCompletion::nothing;
  std::string_view value_words = {};  // ValueCompletion::words: blank-separated

  // The rules between the options, checked in the order the options are
  // given (the first option that breaks one is the usage error):
  // another option that must be given too (--lay needs --layers) ...
  std::string_view needs_option = {};
  // ... another option that must not be given with it (--resume and
  // --overwrite) ...
  std::string_view excludes_option = {};
  // ... the format that the layer maps of a cut must have (the NetCDF
  // options), and why, where the name of the format does not say it ...
  std::optional<LayerFormat::Kind> needs_format = std::nullopt;
  std::string_view needs_format_why = {};
  // ... unless this option is given too (--missing-value with --reduce) ...
  std::string_view needs_format_unless = {};
  // ... and the modes in which the option may be given.
  ModeSet modes = {Mode::cut};
  // Given, the run is of this mode, and every option given must allow it.
  std::optional<Mode> selects = std::nullopt;
  // An option that is the whole request (--help, --version): once every
  // argument is read, it is answered whatever else is given; of two, the
  // one higher in the table. It is answered instead of a run: its modes and
  // needs are not looked at.
  std::optional<Invocation::Kind> request = std::nullopt;
};

// Every option, in the order --help lists them.
std::span<const OptionRow> option_table();

// What --help prints.
std::string help_text();
// What --version prints: "plysect X.Y.Z" and a line feed.
std::string_view version_text();

}  // namespace plysect
