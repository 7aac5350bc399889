/*
 * Turns the command line into an Invocation in two steps. gather walks the arguments once and
 * matches each against the option table k_options, as "-h", "--name=value" or "--name value". It
 * records every option met in `given` and calls the row's record function to fill the gathered
 * Invocation; arguments that are not options, and all arguments after "--", become files. checked
 * then applies the rules between arguments: the help and version requests, exactly one map file,
 * each given row's needs, excludes, format and mode rules, and the --reduce rules. The same table
 * also drives help_text, and rows_agree checks it at compile time.
 */
#include "cli/invocation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "console/answer_input.h"
#include "netcdf/netcdf_library_file.h"
#include "runtime/message_text.h"

#ifndef PLYSECT_VERSION
// Without a build definition, version_text prints "plysect unknown".
#define PLYSECT_VERSION "unknown"
#endif

namespace plysect {

// Filled by gather and then read by checked; the Invocation inside is what parse_invocation
// returns.
struct GatheredArguments {
  Invocation invocation;        // what the options set
  // Held here only until a --reduce exists; record_reduce moves them into the reduction, and
  // record_weights writes straight there once one does.
  std::vector<double> weights;  // --weights given before --reduce
  std::vector<std::string_view> files;
  // Pointers into k_options. A repeated option appears once per occurrence. The order matters:
  // selected_mode takes the first selecting row, and checked tests the rows in this order.
  std::vector<const OptionRow*> given;  // every option met, in order
};

namespace {

// help_text puts this first, then one aligned line group per row of k_options, then k_help_tail.
constexpr std::string_view k_help_head = R"(Usage: plysect MAPFILE
       plysect [OPTION]... MAPFILE
       plysect --info [--layers=N [--lay=LIST]] [--substances=LIST]
                      [--blocks=LIST] [--json] MAPFILE
       plysect --stats [--layers=N [--lay=LIST]] [--substances=LIST]
                       [--blocks=LIST] [--missing-value=X] [--json] MAPFILE
Cut the map file of a layered (3D) water-quality model into 2D layer maps,
one file per layer asked for.

With the map file alone, plysect asks on standard output for the number of
layers, the number of layer maps and the layer of each map, and reads each
answer from a line of standard input. Options answer those questions instead:
a question answered by an option is not asked.

)";

constexpr std::string_view k_help_tail =
    R"(  --                every argument after it is the map file

An option's value may also follow as the next argument (--layers 10).

The lists of --lay, --substances and --blocks are items separated by commas;
blanks around an item are ignored (--lay="1, 20"); A-B is a range, all is
everything. --substances and --blocks keep every substance and every block
when not given. A block past the end of the map file is no error: a warning
says how many of the blocks asked for the file has. With --info they show the
layer maps that the cut would write, what they keep and their sizes; with
--stats they choose the values of its table (a row per substance, or per
substance and layer of --lay).

On a terminal a cut with options shows its progress on one line, rewritten in
place, instead of a line per time block.

Layer maps are named after the map file: RUN.map gives RUN-lay-3.map and so
on (RUN-lay-3.nc with --format=netcdf). With options they go beside the map
file, or into DIR; the name is the file name without its last extension
(a.2019.map gives a.2019-lay-3.map), and a layer map that exists is replaced
only with --overwrite (--resume goes on after its whole time blocks). The
classic call names them after the whole argument up to its first full stop
and replaces what exists, as it always did.

With options there are no fixed limits on layers, maps, substances or
segments; the classic call keeps its limits of 20 layers, 20 maps, 120
substances and 235000 segments.

Exit status: 0 done; 1 a refusal (an answer, a header value, the command
line, a layer map that exists, the output folder) or control-BREAK; 2 hang-up;
130 control-C; 143 SIGTERM; otherwise the number of the fatal diagnostic
printed on standard error (29 file not found, 24 end of file, 30 open
failure, 38 write error, 41 no memory, ...).

Full documentation: man plysect
)";

// The help text of an option starts in this column.
constexpr std::size_t k_help_column = 20;

// Adjacent literals are joined at compile time, so the text is a single static constant.
constexpr std::string_view k_version = "plysect " PLYSECT_VERSION "\n";

// ---------------------------------------------------------------------------
// The effects of the options: each records its option in what is gathered.

Result<void> record_layers(GatheredArguments& gathered, std::string_view value) {
  // A value that whole_int32 does not accept leaves nlay testing false, and the count is refused
  // with the value quoted.
  gathered.invocation.nlay = whole_int32(value);
  if (!gathered.invocation.nlay) return Failed(joined("invalid layer count ", quoted(value)));
  return {};
}

// A list option: its value parsed into `member`, or the parser's reason.
template <typename T>
Result<void> record_list(std::optional<T>& member, Result<T> parsed) {
  // A failed parse leaves `member` as it was. A repeated option replaces the earlier list, so the
  // last one given wins.
  if (!parsed.ok()) return Failed(parsed.error());
  member = std::move(parsed).value();
  return {};
}

Result<void> record_lay(GatheredArguments& gathered, std::string_view value) {
  return record_list(gathered.invocation.layers, parse_layer_list(value));
}

Result<void> record_substances(GatheredArguments& gathered, std::string_view value) {
  return record_list(gathered.invocation.substances, parse_substance_list(value));
}

Result<void> record_blocks(GatheredArguments& gathered, std::string_view value) {
  return record_list(gathered.invocation.blocks, parse_block_list(value));
}

Result<void> record_output_dir(GatheredArguments& gathered, std::string_view value) {
  if (value.empty()) return Failed("option '--output-dir' needs a folder");
  gathered.invocation.output_dir = std::string(value);
  return {};
}

Result<void> record_quiet(GatheredArguments& gathered, std::string_view) {
  gathered.invocation.quiet = true;
  return {};
}

Result<void> record_overwrite(GatheredArguments& gathered, std::string_view) {
  gathered.invocation.overwrite = true;
  return {};
}

Result<void> record_json(GatheredArguments& gathered, std::string_view) {
  gathered.invocation.json = true;
  return {};
}

Result<void> record_resume(GatheredArguments& gathered, std::string_view) {
  gathered.invocation.resume = true;
  return {};
}

// One of the formats' names; the refusal names them all ("map or netcdf").
Result<void> record_format(GatheredArguments& gathered, std::string_view value) {
  // The names are gathered only for the refusal. They are joined with ", ", and " or " goes before
  // the last one, which is recognised by its kind. With two formats this gives "map or netcdf".
  std::string names;
  for (const LayerFormatDescription& format : k_layer_formats) {
    if (value == format.name) {
      gathered.invocation.format.kind = format.kind;
      return {};
    }
    if (!names.empty()) names += format.kind == k_layer_formats.back().kind ? " or " : ", ";
    names += format.name;
  }
  return Failed(joined("invalid format ", quoted(value), " (", names, ")"));
}

Result<void> record_time_origin(GatheredArguments& gathered, std::string_view value) {
  if (!valid_time_origin(value)) {
    return Failed(
        joined("invalid time origin ", quoted(value), " (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)"));
  }
  gathered.invocation.format.time_origin = std::string(value);
  return {};
}

Result<void> record_deflate(GatheredArguments& gathered, std::string_view value) {
  // Exactly one digit is accepted. "10", "" and " 3" are all refused; 0 is stored as given.
  if (value.size() != 1 || value[0] < '0' || value[0] > '9') {
    return Failed(joined("invalid deflate level ", quoted(value), " (0 to 9)"));
  }
  gathered.invocation.format.deflate_level = value[0] - '0';
  return {};
}

// A number that a float holds: decimal or with an exponent, finite; one too
// large for a float is refused rather than made infinite. Minus zero is
// refused too: it compares equal to zero, so tools would mask every 0 (and
// every -0) while the file declares -0.
Result<void> record_missing_value(GatheredArguments& gathered, std::string_view value) {
  float number = 0;
  const char* end = value.data() + value.size();
  // from_chars takes no plus sign; a leading one is allowed here.
  const char* begin = value.starts_with('+') ? value.data() + 1 : value.data();
  const auto [at, error] = std::from_chars(begin, end, number, std::chars_format::general);
  // The checks refuse an empty value, a lone "+", a number from_chars cannot read or finds out of
  // range, trailing characters ("1x"), inf or nan spelled out, and "+-5": after the skipped plus,
  // from_chars would otherwise accept the minus.
  if (value.empty() || begin == end || error != std::errc() || at != end ||
      !std::isfinite(number) || (begin != value.data() && *begin == '-')) {
    return Failed(joined("invalid missing value ", quoted(value), " (a finite number)"));
  }
  // "-0", "-0.0" and "-0e3" all parse to a zero with the sign bit set. Only signbit tells them
  // from 0, since the comparison with 0 is true for both.
  if (number == 0 && std::signbit(number)) {
    return Failed(joined("invalid missing value ", quoted(value),
                         " (-0 equals 0: tools would mask every 0; give 0 to mean it)"));
  }
  gathered.invocation.format.missing_value = number;
  return {};
}

Result<void> record_one_file(GatheredArguments& gathered, std::string_view) {
  gathered.invocation.format.one_file = true;
  return {};
}

// The items of a comma-separated list, blanks around each ignored.
std::vector<std::string_view> list_items(std::string_view value) {
  // An empty value gives one empty item, and "a,,b" or a trailing comma gives empty items too.
  // Callers refuse these through their own item checks.
  std::vector<std::string_view> items;
  for (std::size_t start = 0;;) {
    const std::size_t comma = value.find(',', start);
    // With no comma left, comma is npos, and substr then takes the rest of the value.
    items.push_back(trimmed(value.substr(start, comma - start), " \t"));
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

Result<void> record_reduce(GatheredArguments& gathered, std::string_view value) {
  std::vector<Statistic> statistics;
  // Each item is checked in order, and the first bad or repeated name is the refusal:
  // "mean,max,mean" fails on the second "mean".
  for (const std::string_view item : list_items(value)) {
    const std::optional<Statistic> statistic = statistic_named(item);
    if (!statistic) {
      return Failed(joined("invalid statistic ", quoted(item), " (mean, min, max or sum)"));
    }
    if (std::find(statistics.begin(), statistics.end(), *statistic) != statistics.end()) {
      return Failed(joined("statistic ", quoted(item), " asked for twice"));
    }
    statistics.push_back(*statistic);
  }
  // Weights given before (or with an earlier --reduce) stay.
  std::vector<double> weights = gathered.invocation.reduction
                                    ? std::move(gathered.invocation.reduction->weights)
                                    : std::move(gathered.weights);
  // emplace discards any earlier reduction, which is why its weights were moved out first. The
  // statistics of the last --reduce win.
  Reduction& reduction = gathered.invocation.reduction.emplace();
  reduction.statistics = std::move(statistics);
  reduction.weights = std::move(weights);
  return {};
}

// Finite numbers, 0 or more, not all 0; their count is checked against the
// layers once they are known.
Result<void> record_weights(GatheredArguments& gathered, std::string_view value) {
  // Parsed with the same plus-sign and finiteness rules as --missing-value, and negatives are
  // refused. Each item is checked in turn, and the first bad one names the refusal.
  std::vector<double> weights;
  for (const std::string_view item : list_items(value)) {
    double weight = 0;
    const char* end = item.data() + item.size();
    const char* begin = item.starts_with('+') ? item.data() + 1 : item.data();
    const auto [at, error] = std::from_chars(begin, end, weight, std::chars_format::general);
    if (begin == end || error != std::errc() || at != end || !std::isfinite(weight) || weight < 0 ||
        (begin != item.data() && *begin == '-')) {
      return Failed(joined("invalid weight ", quoted(item), " (a finite number, 0 or more)"));
    }
    weights.push_back(weight);
  }
  // list_items never returns an empty vector, so this refuses only lists that parsed to zeros,
  // such as "0,0".
  if (std::all_of(weights.begin(), weights.end(), [](double w) { return w == 0; })) {
    return Failed("the weights are all 0: a mean or sum over no weight is missing everywhere");
  }
  // The last --weights given replaces any earlier one, whether it came before or after --reduce.
  if (gathered.invocation.reduction) {
    gathered.invocation.reduction->weights = std::move(weights);
  } else {
    gathered.weights = std::move(weights);  // until --reduce comes
  }
  return {};
}

// The options, in the order --help lists them.
constexpr OptionRow k_options[] = {
    {.name = "layers",
     .value_name = "N",
     .help = "the model's layer count; its segment count must be a\nmultiple of N",
     .record = record_layers,
     .modes = {Mode::cut, Mode::info, Mode::stats}},
    {.name = "lay",
     .value_name = "LIST",
     .help = "the layers to cut out, in this order: 3 or 1,5,10 or\n"
             "2-6 or 1,4-6,9 or all; each layer once (needs --layers)",
     .record = record_lay,
     .completion = ValueCompletion::words,
     .value_words = "all",
     .needs_option = "layers",
     .modes = {Mode::cut, Mode::info, Mode::stats}},
    {.name = "substances",
     .value_name = "LIST",
     .help = "the substances to keep, in this order, by number or\n"
             "name (any case): 1,3 or 2-4 or \"salinity, OXY\" or all",
     .record = record_substances,
     .completion = ValueCompletion::substances,
     .value_words = "all",
     .modes = {Mode::cut, Mode::info, Mode::stats}},
    {.name = "blocks",
     .value_name = "LIST",
     .help = "the time blocks to keep, from 1, in file order: 5 or\n"
             "1-24 or 1,10,20 or 1-8760/24 (every 24th) or 100-\n"
             "or 100-/24 (to the end) or all",
     .record = record_blocks,
     .completion = ValueCompletion::words,
     .value_words = "all",
     .modes = {Mode::cut, Mode::info, Mode::stats}},
    // With --info: where the layer maps that it describes would go.
    {.name = "output-dir",
     .value_name = "DIR",
     .help = "write the layer maps into DIR (which must exist)",
     .record = record_output_dir,
     .completion = ValueCompletion::folder,
     .modes = {Mode::cut, Mode::info}},
    {.name = "quiet", .help = "print nothing on standard output", .record = record_quiet},
    {.name = "overwrite",
     .help = "replace layer maps that exist (without it, a run that\nwould replace one is refused)",
     .record = record_overwrite},
    {.name = "resume",
     .help = "keep the whole time blocks of layer maps that exist\n"
             "(from a cut that was stopped) and write only the\n"
             "blocks they lack",
     .record = record_resume,
     .excludes_option = "overwrite",
     .needs_format = LayerFormat::Kind::map,
     .needs_format_why = "it resumes map files only, for now"},
    // The words are the names of k_layer_formats (a test holds them together).
    {.name = "format",
     .value_name = "FORMAT",
     .help = "the layer maps' format: map (map files, the default)\n"
             "or netcdf (NetCDF-4 files, RUN-lay-3.nc, for xarray,\n"
             "CDO and the like)",
     .record = record_format,
     .completion = ValueCompletion::words,
     .value_words = "map netcdf"},
    {.name = "time-origin",
     .value_name = "DATE",
     .help = "NetCDF: the times are seconds since DATE,\n"
             "YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS (tools show dates)",
     .record = record_time_origin,
     .needs_format = LayerFormat::Kind::netcdf},
    {.name = "deflate",
     .value_name = "N",
     .help = "NetCDF: compress with shuffle and deflate level N,\n"
             "1 to 9 (0, the default, stores the values as they are)",
     .record = record_deflate,
     .needs_format = LayerFormat::Kind::netcdf},
    {.name = "missing-value",
     .value_name = "X",
     .help = "NetCDF: declare X (-999, say) the values' missing\n"
             "value (_FillValue and missing_value); no value changes;\n"
             "--reduce: values equal to X are skipped;\n"
             "--stats: the values equal to X are counted apart",
     .record = record_missing_value,
     .needs_format = LayerFormat::Kind::netcdf,
     .needs_format_unless = "reduce",
     .modes = {Mode::cut, Mode::stats}},
    // With --reduce, --lay names the layers reduced; no layer map is written.
    {.name = "reduce",
     .value_name = "LIST",
     .help = "write statistics over the layers of --lay (all layers\n"
             "without it) instead of layer maps, one file each:\n"
             "mean, min, max, sum, as mean,max (RUN-mean.map or\n"
             "RUN-mean.nc, ...); NaN and --missing-value=X are\n"
             "skipped (needs --layers)",
     .record = record_reduce,
     .completion = ValueCompletion::words,
     .value_words = "mean min max sum",
     .needs_option = "layers",
     .excludes_option = "one-file"},
    {.name = "weights",
     .value_name = "LIST",
     .help = "--reduce: the weight of each layer of --lay, in its\n"
             "order (0 or more; sigma layers' thicknesses), for\n"
             "mean and sum; without it the layers weigh the same",
     .record = record_weights,
     .needs_option = "reduce"},
    {.name = "one-file",
     .help = "NetCDF: every layer in one file, RUN.nc, with a layer\n"
             "axis (levels for CDO, a dimension for xarray)",
     .record = record_one_file,
     .needs_format = LayerFormat::Kind::netcdf},
    {.name = "info",
     .help = "print a summary of the map file (header, time blocks)\nand cut nothing",
     .modes = {Mode::info},
     .selects = Mode::info},
    {.name = "stats",
     .help = "print a table of the values and cut nothing: per\n"
             "substance (and layer of --lay) their count, NaN, inf,\n"
             "min, mean and max, and the first block with a NaN",
     .modes = {Mode::stats},
     .selects = Mode::stats},
    {.name = "json",
     .help = "with --info or --stats: print JSON instead, for scripts",
     .record = record_json,
     .modes = {Mode::info, Mode::stats}},
    {.name = "help",
     .short_name = 'h',
     .help = "print this help and exit",
     .request = Invocation::Kind::help},
    {.name = "version", .help = "print the version and exit", .request = Invocation::Kind::version},
};

// The row of the option named `name`, or none.
constexpr const OptionRow* long_option(std::string_view name) {
  // A linear search over the table, constexpr so that rows_agree can use it during compilation.
  for (const OptionRow& row : k_options) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// The table's rows agree with one another: checked as the tool is built.
constexpr bool rows_agree() {
  // Each cross-reference in a row must name a real row. Otherwise keeps_its_rules would refuse an
  // option for needing one that cannot be given.
  for (const OptionRow& row : k_options) {
    if (!row.needs_option.empty() && long_option(row.needs_option) == nullptr) return false;
    if (!row.excludes_option.empty() && long_option(row.excludes_option) == nullptr) return false;
    if (!row.needs_format_unless.empty() && long_option(row.needs_format_unless) == nullptr) {
      return false;
    }
    if (row.modes.empty()) return false;
    if (row.selects && !row.modes.has(*row.selects)) return false;
    // A flag takes no value, so it can offer neither completion nor value words.
    if (row.value_name.empty() &&
        (row.completion != ValueCompletion::nothing || !row.value_words.empty())) {
      return false;
    }
  }
  return true;
}
// A table that breaks any of these rules stops the build rather than misbehaving at run time.
static_assert(rows_agree(),
              "an option row needs or excludes an option that no row names, allows no mode, "
              "selects a mode it does not allow, or completes a value that it does not take");

// ---------------------------------------------------------------------------
// Step 1: the arguments gathered, each option recorded by its row.

const OptionRow* short_option(std::string_view arg) {
  // Only the exact form "-x" is considered. An unknown letter returns none, and gather then takes
  // the argument as a file name.
  if (arg.size() != 2 || arg[0] != '-') return nullptr;
  const auto row =
      std::find_if(std::begin(k_options), std::end(k_options), [arg](const OptionRow& option) {
        return option.short_name != '\0' && option.short_name == arg[1];
      });
  return row == std::end(k_options) ? nullptr : row;
}

// "--" alone is left to gather's end-of-options test, and a single "-" is not an option at all.
bool is_long_option(std::string_view arg) { return arg.size() > 2 && arg.starts_with("--"); }

// Gathers the arguments; a usage error as soon as one is met.
Result<void> gather(std::span<char* const> args, GatheredArguments& gathered) {
  bool ended = false;
  // argv[0] is skipped, and a null entry ends the walk as the argv terminator does.
  for (std::size_t i = 1; i < args.size() && args[i] != nullptr; ++i) {
    const std::string_view arg(args[i]);
    // Only the first "--" ends the options; a later "--" is taken as a file name.
    if (!ended && arg == "--") {
      ended = true;
      continue;
    }
    // After "--", even "-h" or "--help" is a file name.
    const OptionRow* row = ended ? nullptr : short_option(arg);
    std::optional<std::string_view> value;
    if (row == nullptr) {
      if (ended || !is_long_option(arg)) {
        gathered.files.push_back(arg);
        continue;
      }
      const std::string_view body = arg.substr(2);
      const std::size_t equals = body.find('=');
      const std::string_view name = body.substr(0, equals);
      row = long_option(name);
      if (row == nullptr) {
        // Only the name part is quoted, so "--colour=red" is refused as '--colour'.
        return Failed(joined("unrecognized option ", quoted(arg.substr(0, 2 + name.size()))));
      }
      // "--layers=" sets an empty value that is present, so the next argument is not taken as the
      // value.
      if (equals != std::string_view::npos) value = body.substr(equals + 1);
    }
    gathered.given.push_back(row);
    // A short option never sets `value`, so "-h" is a flag; "--quiet=1" is refused.
    if (row->value_name.empty()) {
      if (value) return Failed(joined("option '--", row->name, "' takes no value"));
    } else if (!value) {
      // The next argument is taken whatever it looks like. "--layers --quiet" gives --layers the
      // value "--quiet", which record_layers then refuses.
      if (i + 1 >= args.size() || args[i + 1] == nullptr) {
        return Failed(joined("option '--", row->name, "' needs a value"));
      }
      value = std::string_view(args[++i]);
    }
    // Rows without a record function (--info, --stats, --help, --version) count only through
    // `given`.
    if (row->record == nullptr) continue;
    // Flags get an empty view, which their record functions ignore.
    if (Result<void> recorded = row->record(gathered, value.value_or(std::string_view()));
        !recorded.ok()) {
      return recorded;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Step 2: the rules between the arguments.

Invocation usage_error(std::string what) {
  // Only kind and error are set. checked and parse_invocation return this at once, so no other
  // field of the run applies.
  Invocation invocation;
  invocation.kind = Invocation::Kind::usage_error;
  invocation.error = std::move(what);
  return invocation;
}

bool was_given(const GatheredArguments& gathered, std::string_view name) {
  return std::any_of(gathered.given.begin(), gathered.given.end(),
                     [name](const OptionRow* row) { return row->name == name; });
}

// The run's mode, and the option given that asked for it (none for a cut).
struct SelectedMode {
  Mode mode = Mode::cut;
  const OptionRow* by = nullptr;
};

// The first selecting option given sets the mode. With "--info --stats" the mode is info, and
// --stats is then refused by its mode rule through not_in_mode.
SelectedMode selected_mode(const GatheredArguments& gathered) {
  for (const OptionRow* row : gathered.given) {
    if (row->selects) return {*row->selects, row};
  }
  return {};
}

// "'--layers', '--lay' and '--blocks'": the options that a run of `mode` takes
// beside the one that asks for it.
std::string options_of_mode(Mode mode) {
  // Selecting rows and help/version requests are left out. Three names read "'--a', '--b' and
  // '--c'"; an empty result means the mode takes no other option.
  std::vector<std::string_view> names;
  for (const OptionRow& row : k_options) {
    if (row.modes.has(mode) && !row.selects && !row.request) names.push_back(row.name);
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += joined("'--", names[i], "'");
  }
  return text;
}

// The refusal of `row`, given in a run of `mode` that it is not allowed in.
std::string not_in_mode(const OptionRow& row, const SelectedMode& mode) {
  // In info or stats mode, the refusal names the option that chose the mode and lists what that
  // mode accepts.
  if (mode.by != nullptr) {
    const std::string others = options_of_mode(mode.mode);
    if (others.empty()) return joined("option '--", mode.by->name, "' takes no other option");
    return joined("option '--", mode.by->name, "' takes only ", others);
  }
  // A cut: the option belongs to modes that other options ask for.
  std::vector<std::string_view> selectors;
  // --json in a cut gives "option '--json' needs '--info' or '--stats'", because both selecting
  // rows select a mode that --json allows.
  for (const OptionRow& other : k_options) {
    if (other.selects && row.modes.has(*other.selects)) selectors.push_back(other.name);
  }
  if (selectors.empty()) return joined("option '--", row.name, "' cannot be given here");
  std::string text = joined("option '--", row.name, "' needs ");
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    if (i > 0) text += i + 1 == selectors.size() ? " or " : ", ";
    text += joined("'--", selectors[i], "'");
  }
  return text;
}

// The rules of `row`'s option, given with the others gathered.
Result<void> keeps_its_rules(const OptionRow& row, const GatheredArguments& gathered,
                             const SelectedMode& mode) {
  // The checks run in this order: needs, excludes, format, mode. The first one broken is the
  // refusal, so "--resume --overwrite" fails on the exclusion even when the format rule would fail
  // too.
  if (!row.needs_option.empty() && !was_given(gathered, row.needs_option)) {
    return Failed(joined("option '--", row.name, "' needs '--", row.needs_option, "'"));
  }
  if (!row.excludes_option.empty() && was_given(gathered, row.excludes_option)) {
    return Failed(
        joined("option '--", row.name, "' cannot be given with '--", row.excludes_option, "'"));
  }
  // The format is a cut's: in another mode that the option is allowed in,
  // its format rule does not apply.
  const bool format_applies = mode.mode == Mode::cut || !row.modes.has(mode.mode);
  if (format_applies && row.needs_format && gathered.invocation.format.kind != *row.needs_format &&
      (row.needs_format_unless.empty() || !was_given(gathered, row.needs_format_unless))) {
    std::string text =
        joined("option '--", row.name,
               "' needs '--format=", layer_format_description(*row.needs_format).name, "'");
    // For --resume this gives "...needs '--format=map': it resumes map files only, for now".
    if (!row.needs_format_why.empty()) text.append(": ").append(row.needs_format_why);
    return Failed(text);
  }
  if (!row.modes.has(mode.mode)) return Failed(not_in_mode(row, mode));
  return {};
}

// What the option rows cannot say of --reduce: weights need a statistic that
// weighs.
Result<void> reduction_rules(const Invocation& invocation) {
  // Empty weights mean none were given, since record_weights never stores an empty list; --weights
  // without --reduce was already refused by its row.
  if (!invocation.reduction || invocation.reduction->weights.empty()) return {};
  const std::vector<Statistic>& asked = invocation.reduction->statistics;
  // "--reduce=min,max --weights=1,2" is refused here; "--reduce=min,mean" with the same weights
  // passes.
  if (std::none_of(asked.begin(), asked.end(), uses_weights)) {
    return Failed("option '--weights' needs mean or sum in '--reduce': min and max weigh no layer");
  }
  return {};
}

Invocation::Kind kind_of(Mode mode) {
  switch (mode) {
    case Mode::cut:
      return Invocation::Kind::options;
    case Mode::info:
      return Invocation::Kind::info;
    case Mode::stats:
      return Invocation::Kind::stats;
  }
  // Reached only by a Mode value outside its three enumerators; it keeps every path returning.
  return Invocation::Kind::options;
}

Invocation checked(GatheredArguments& gathered) {
  Invocation& invocation = gathered.invocation;
  const std::vector<std::string_view>& files = gathered.files;
  // With no option at all this is the classic call, and the kind is left at the Invocation
  // default. The first file, trimmed of blanks, is the input, later files are ignored, and none
  // gives an empty input. "plysect -- RUN.map" is classic too, because "--" is never recorded in
  // `given`.
  if (gathered.given.empty()) {
    invocation.input = std::string(trimmed(files.empty() ? std::string_view() : files[0], " "));
    return invocation;
  }
  // A help or version request wins over every later rule, even a missing map file. The table order
  // makes --help win over --version, though errors found while gathering still come first.
  for (const OptionRow& row : k_options) {
    if (row.request && was_given(gathered, row.name)) {
      invocation.kind = *row.request;
      return invocation;
    }
  }
  if (files.empty()) return usage_error("missing map file");
  if (files.size() > 1) {
    return usage_error(
        joined("more than one map file: ", quoted(files[0]), " and ", quoted(files[1])));
  }
  // Blanks are part of a name given with options.
  invocation.input = std::string(files[0]);
  if (invocation.input.empty()) return usage_error("empty map file name");
  const SelectedMode mode = selected_mode(gathered);
  // Each option is checked as often as it was given, in the order given, and the first broken rule
  // is the refusal.
  for (const OptionRow* row : gathered.given) {
    if (const Result<void> kept = keeps_its_rules(*row, gathered, mode); !kept.ok()) {
      return usage_error(kept.error());
    }
  }
  if (const Result<void> kept = reduction_rules(invocation); !kept.ok()) {
    return usage_error(kept.error());
  }
  invocation.kind = kind_of(mode.mode);
  return invocation;
}

// `arg` as a shell would need it: as it is when it holds only characters
// that no shell takes apart, else in single quotes.
std::string shell_word(std::string_view arg) {
  // Characters outside this set, and an empty argument, call for quotes. An empty argument becomes
  // ''.
  constexpr std::string_view k_plain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-+=.,:/@%";
  if (!arg.empty() && arg.find_first_not_of(k_plain) == std::string_view::npos) {
    return std::string(arg);
  }
  std::string word = "'";
  for (const char c : arg) {
    // A quote closes the quoted text, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

// argv[0] is included, so the line can be run again as it was given.
std::string command_line_of(std::span<char* const> args) {
  std::string line;
  for (std::size_t i = 0; i < args.size() && args[i] != nullptr; ++i) {
    if (i > 0) line += ' ';
    line += shell_word(args[i]);
  }
  return line;
}

}  // namespace

// A refusal found while gathering returns before command_line is set. A refusal from checked still
// carries the command line.
Invocation parse_invocation(std::span<char* const> args) {
  GatheredArguments gathered;
  if (const Result<void> gathered_all = gather(args, gathered); !gathered_all.ok()) {
    return usage_error(gathered_all.error());
  }
  Invocation invocation = checked(gathered);
  invocation.format.command_line = command_line_of(args);
  return invocation;
}

// A view of the static table, valid for the whole program.
std::span<const OptionRow> option_table() { return k_options; }

// Each label starts two columns in, and its help text starts at k_help_column. "  --layers=N" is
// 12 characters long and gets 8 blanks; "  --missing-value=X" is 19, and 19 + 2 exceeds 20, so its
// help starts on the next line after 20 blanks.
std::string help_text() {
  std::string text(k_help_head);
  for (const OptionRow& row : k_options) {
    std::string label = "  ";
    if (row.short_name != '\0') label.append("-").append(1, row.short_name).append(", ");
    label.append("--").append(row.name);
    if (!row.value_name.empty()) label.append("=").append(row.value_name);
    text += label;
    // A label too long for its column puts the help on a line of its own.
    if (label.size() + 2 > k_help_column)
      text.append("\n").append(k_help_column, ' ');
    else
      text.append(k_help_column - label.size(), ' ');
    // The help strings hold their own line breaks. Each break is followed by k_help_column blanks,
    // so continuation lines line up under the first.
    for (const char c : row.help) {
      text += c;
      if (c == '\n') text.append(k_help_column, ' ');
    }
    text += '\n';
  }
  text += k_help_tail;
  return text;
}

// A view of the static version string, ending in a newline.
std::string_view version_text() { return k_version; }

}  // namespace plysect
