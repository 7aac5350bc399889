/*
 * Turns the argument array into one Invocation. A single pass sorts each argument into a file name
 * or an option, matches options against k_options, takes a value from after '=' or from the next
 * argument, and parses --layers and --lay at once. The first bad argument ends the pass with a
 * usage_error Invocation that carries its message. After the pass the kind is settled: no option
 * at all means the classic call; otherwise help beats version, and version beats every check on
 * files and combinations.
 */
#include "splitter/invocation.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "splitter/command_line.h"

#ifndef PLYSECT_VERSION
// A build that defines no version prints "plysect unknown".
#define PLYSECT_VERSION "unknown"
#endif

namespace plysect {

namespace {

constexpr std::string_view k_help = R"(Usage: plysect MAPFILE
       plysect [OPTION]... MAPFILE
       plysect --info [--layers=N] MAPFILE
Cut the map file of a layered (3D) water-quality model into 2D layer maps,
one file per layer asked for.

With the map file alone, plysect asks on standard output for the number of
layers, the number of layer maps and the layer of each map, and reads each
answer from a line of standard input. Options answer those questions instead:
a question answered by an option is not asked.

  --layers=N        the model's layer count; its segment count must be a
                    multiple of N
  --lay=LIST        the layers to cut out, in this order: 3, 1,5,10, 2-6,
                    1,4-6,9 or all; each layer once (needs --layers)
  --output-dir=DIR  write the layer maps into DIR (which must exist)
  --quiet           print nothing on standard output
  --info            print a summary of the map file (header, time blocks)
                    and cut nothing
  -h, --help        print this help and exit
  --version         print the version and exit
  --                every argument after it is the map file

An option's value may also follow as the next argument (--layers 10).

Layer maps are named after the map file: RUN.map gives RUN-lay-3.map and so
on. With options they go beside the map file, or into DIR; the name is the
file name up to its first full stop. The classic call names them after the
whole argument up to its first full stop, as it always did.

With options there are no fixed limits on layers, maps, substances or
segments; the classic call keeps its limits of 20 layers, 20 maps, 120
substances and 235000 segments.

Exit status: 0 done; 1 a refused answer or header value, a usage error or
control-BREAK; 2 hang-up; 130 control-C; otherwise the number of the fatal
diagnostic printed on standard error (29 file not found, 24 end of file,
38 write error, 41 no memory, ...).

Full documentation: man plysect
)";

constexpr std::string_view k_version = "plysect " PLYSECT_VERSION "\n";

// "--" alone is left to the end-of-options check, and a single-dash word other than "-h", such as
// "-" or "-v", is a file name.
bool is_option(std::string_view arg) {
  return (arg.size() > 2 && arg.starts_with("--")) || arg == "-h";
}

enum class Takes { nothing, value };

struct KnownOption {
  std::string_view name;
  Takes takes;
};

// Names without the leading dashes, matched whole: "--lay" and "--layers" are distinct, and no
// abbreviation is accepted.
constexpr KnownOption k_options[] = {
    {"layers", Takes::value},    {"lay", Takes::value},    {"output-dir", Takes::value},
    {"quiet", Takes::nothing},   {"info", Takes::nothing}, {"help", Takes::nothing},
    {"version", Takes::nothing},
};

// A 32-bit integer written in full: an optional sign, then digits.
std::optional<std::int32_t> whole_int32(std::string_view text) {
  // One sign at most: "+-2" is no number.
  if (text.starts_with('+')) {
    // from_chars accepts a leading '-' but not '+', so a '+' is stripped here; "+5" gives 5.
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out-of-range values, trailing text and leading blanks all fail here, e.g. "3x" or
  // "2147483648".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A layer number in a list: digits only, so that "2-6" is a range.
std::optional<std::int32_t> layer_number(std::string_view text) {
  // Layer 0 and leading zeros pass ("007" is 7); only the sign and other non-digits are kept out.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return whole_int32(text);
}

std::optional<LayerList> layer_list(std::string_view text) {
  LayerList list;
  if (text == "all") {
    list.all = true;
    return list;
  }
  // Each pass takes the text up to the next comma, so "3," ends on an empty item and fails, as
  // does an empty text; a layer named twice is not refused here.
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t dash = item.find('-');
    // "2-6" splits at its first dash into 2 and 6; "2-", "-3" and "2-3-4" each leave a side that
    // is not all digits.
    const auto first = layer_number(item.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : layer_number(item.substr(dash + 1));
    if (!first || !last || *last < *first) return std::nullopt;
    list.runs.push_back({*first, *last});
    if (comma == std::string_view::npos) return list;
    text.remove_prefix(comma + 1);
  }
}

// The pieces joined into one text. (Appended one by one: GCC 12 warns falsely
// at -O3 on a literal joined to the front of a temporary string.)
template <typename... Pieces>
std::string joined(const Pieces&... pieces) {
  std::string text;
  (text.append(std::string_view(pieces)), ...);
  return text;
}

Invocation usage_error(std::string what) {
  Invocation invocation;
  invocation.kind = Invocation::Kind::usage_error;
  invocation.error = std::move(what);
  return invocation;
}

std::string quoted(std::string_view text) { return joined("'", text, "'"); }

}  // namespace

std::int64_t LayerList::count(std::int32_t nlay) const {
  // A negative layer count lists nothing rather than a negative number.
  if (all) return nlay < 0 ? 0 : nlay;
  std::int64_t total = 0;
  // Summed in 64 bits, since two runs of 1-2147483647 exceed int32; runs {2,6},{9,9} give 5 + 1 =
  // 6.
  for (const Run& run : runs) total += std::int64_t{run.last} - run.first + 1;
  return total;
}

std::int32_t LayerList::at(std::int64_t i) const {
  if (all) return static_cast<std::int32_t>(i + 1);
  // Walks the runs, taking each run's length off i: for runs {1,1},{4,6} and i = 2, the first run
  // leaves i = 1 and the second returns 4 + 1 = 5.
  for (const Run& run : runs) {
    const std::int64_t length = std::int64_t{run.last} - run.first + 1;
    if (i < length) return static_cast<std::int32_t>(run.first + i);
    i -= length;
  }
  return 0;  // beyond the list: callers stay within count()
}

Invocation parse_invocation(std::span<char* const> args) {
  Invocation invocation;
  std::vector<std::string_view> files;
  bool any_option = false, ended = false, help = false, version = false, info = false;

  for (std::size_t i = 1; i < args.size() && args[i] != nullptr; ++i) {
    const std::string_view arg(args[i]);
    // After "--", every argument, a second "--" included, is a file name.
    if (!ended && arg == "--") {
      ended = true;
      continue;
    }
    if (ended || !is_option(arg)) {
      files.push_back(arg);
      continue;
    }
    any_option = true;
    if (arg == "-h") {
      help = true;
      continue;
    }
    const std::string_view body = arg.substr(2);
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    const auto known =
        std::find_if(std::begin(k_options), std::end(k_options),
                     [name](const KnownOption& option) { return option.name == name; });
    if (known == std::end(k_options)) {
      // Only the dashes and the name are quoted: "--colour=red" gives "unrecognized option
      // '--colour'".
      return usage_error(joined("unrecognized option ", quoted(arg.substr(0, 2 + name.size()))));
    }
    std::optional<std::string_view> value;
    // "--lay=" has an empty value and does not take the next argument.
    if (equals != std::string_view::npos) value = body.substr(equals + 1);
    if (known->takes == Takes::nothing) {
      // Even an empty value is refused: "--quiet=" counts as a value.
      if (value) return usage_error(joined("option '--", name, "' takes no value"));
      if (name == "quiet") invocation.quiet = true;
      if (name == "info") info = true;
      if (name == "help") help = true;
      if (name == "version") version = true;
      continue;
    }
    // The next argument is taken whatever it looks like, so "--layers --quiet" reports an invalid
    // layer count; ++i keeps it from being read again as a file.
    if (!value) {
      if (i + 1 >= args.size() || args[i + 1] == nullptr) {
        return usage_error(joined("option '--", name, "' needs a value"));
      }
      value = std::string_view(args[++i]);
    }
    // An option given twice keeps its last value.
    if (name == "layers") {
      // A zero or negative count is not judged here.
      invocation.nlay = whole_int32(*value);
      if (!invocation.nlay) return usage_error(joined("invalid layer count ", quoted(*value)));
    } else if (name == "lay") {
      invocation.layers = layer_list(*value);
      if (!invocation.layers) return usage_error(joined("invalid layer list ", quoted(*value)));
    } else if (name == "output-dir") {
      if (value->empty()) return usage_error("option '--output-dir' needs a folder");
      invocation.output_dir = std::string(*value);
    }
  }

  // The classic call: the first file name, trimmed, is the input; further names are ignored, and
  // an empty or blank name is left for run_classic to refuse.
  if (!any_option) {
    invocation.input = std::string(trim_blanks(files.empty() ? std::string_view() : files[0]));
    return invocation;
  }
  // Help is chosen before version and before any check on files or combinations, so "plysect
  // --help" needs no map file.
  if (help) {
    invocation.kind = Invocation::Kind::help;
    return invocation;
  }
  if (version) {
    invocation.kind = Invocation::Kind::version;
    return invocation;
  }
  if (files.empty()) return usage_error("missing map file");
  if (files.size() > 1) {
    return usage_error(
        joined("more than one map file: ", quoted(files[0]), " and ", quoted(files[1])));
  }
  invocation.input = std::string(trim_blanks(files[0]));
  if (invocation.input.empty()) return usage_error("empty map file name");
  // Checked after the pass, so the order of --lay and --layers does not matter.
  if (invocation.layers && !invocation.nlay) return usage_error("option '--lay' needs '--layers'");
  if (info) {
    if (invocation.layers || invocation.output_dir || invocation.quiet) {
      return usage_error("option '--info' takes only '--layers'");
    }
    invocation.kind = Invocation::Kind::info;
    return invocation;
  }
  invocation.kind = Invocation::Kind::options;
  return invocation;
}

std::string_view help_text() { return k_help; }
std::string_view version_text() { return k_version; }

}  // namespace plysect
