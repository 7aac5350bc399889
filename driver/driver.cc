#include "driver/driver.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "classic/header_pass.h"
#include "classic/relay.h"
#include "cli/invocation.h"
#include "console/console_output.h"
#include "cut/layer_writers.h"
#include "cut/options_cut.h"
#include "engine/reduction.h"
#include "info/map_info.h"
#include "info/value_stats.h"
#include "mapfile/map_names.h"
#include "runtime/system_io.h"
#include "runtime/termination.h"
#include "runtime/units.h"
#include "settings/dialogue.h"

namespace plysect {

namespace {

// Descriptors a run needs beside its layer maps: the three standard ones, the
// input, and a few that reading the debug information for a traceback opens.
constexpr rlim_t k_spare_descriptors = 16;

// The open-file limit, or nothing (said on standard error) when the system
// does not tell it.
std::optional<rlimit> open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) return limit;
  std::string line = "plysect: warning: cannot read the open-file limit (";
  line.append(::strerrordesc_np(errno)).append("); at most ");
  line.append(std::to_string(k_classic_limits.max_maps)).append(" layer maps\n");
  write_all(2, line);
  return std::nullopt;
}

// The most layer maps the open-file limit lets one run hold open: all that the
// hard limit allows, less the spare descriptors; the classic call's 20 when
// the limit is not known.
std::int32_t open_file_capacity(const std::optional<rlimit>& limit) {
  if (!limit) return k_classic_limits.max_maps;
  const rlim_t most = std::min<rlim_t>(limit->rlim_max, k_max_unit_number - k_input_unit);
  return most > k_spare_descriptors ? static_cast<std::int32_t>(most - k_spare_descriptors) : 0;
}

// Raises the soft open-file limit, within the hard one, so that `nmap` layer
// maps can be open at once. A limit that cannot be raised refuses the run
// before any file is opened, with the system's reason.
void make_room_for_files(std::int32_t nmap, std::optional<rlimit> limit, const Limits& limits) {
  if (!limit) return;
  const rlim_t needed = static_cast<rlim_t>(std::max(nmap, 0)) + k_spare_descriptors;
  if (limit->rlim_cur != RLIM_INFINITY && limit->rlim_cur < needed) {
    limit->rlim_cur = std::min(needed, limit->rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &*limit) != 0) {
      std::string line = "plysect: cannot raise the open-file limit to ";
      line.append(std::to_string(limit->rlim_cur)).append(": ");
      line.append(::strerrordesc_np(errno)).append("\n");
      write_all(2, line);
      end_run_with_message(limits.too_many_maps);
    }
  }
}

// Without options the tool is what it always was: the dialogue, the classic
// names and the fixed tables' limits.
[[noreturn]] void run_classic(const Invocation& invocation) {
  if (invocation.input.empty()) {
    write_free_line({std::string_view(" Use: plysect <3D-map filename>")});
    end_run();
  }
  RunSettings settings;
  ask_run_settings(settings);
  SplitRun run = run_header_pass(invocation.input, settings.nlay, settings.ilay,
                                 classic_map_prefix(invocation.input));
  relay_time_blocks(run);
  end_run();
}

// With options, a folder for the layer maps that is missing or no folder
// refuses the run before anything is asked or opened.
void check_output_dir(const std::optional<std::string>& output_dir) {
  if (!output_dir) return;
  struct stat status;
  int error = 0;
  if (::stat(output_dir->c_str(), &status) != 0) {
    error = errno;
  } else if (!S_ISDIR(status.st_mode)) {
    error = ENOTDIR;
  }
  if (error == 0) return;
  std::string line = "plysect: cannot use output folder '";
  line.append(*output_dir).append("': ").append(::strerrordesc_np(error)).append("\n");
  end_run_refused(line);
}

// With options and no --output-dir, the layer maps go beside the input. An
// input named under /dev or /proc (/dev/stdin, /dev/fd/N, /proc/self/fd/N)
// would put them among the system's devices, and a character device or a
// socket elsewhere has no folder of data beside it: the run is refused before
// any file is made, pointing to --output-dir. A named FIFO in an ordinary
// folder is no such case; an input that cannot be looked at is left to the
// open, which names its failure.
void refuse_maps_beside_a_device(std::string_view input) {
  const auto under = [&](std::string_view folder) {
    return input == folder || (input.starts_with(folder) && input[folder.size()] == '/');
  };
  std::string what;
  struct stat status;
  if (under("/dev") || under("/proc")) {
    what = "names a device or a process's file";
  } else if (::stat(std::string(input).c_str(), &status) == 0 && S_ISCHR(status.st_mode)) {
    what = "is a character device";
  } else if (::stat(std::string(input).c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
    what = "is a socket";
  } else {
    return;
  }
  std::string line = "plysect: ";
  line.append(input).append(" ").append(what);
  line.append(": no layer maps beside it; give --output-dir=FOLDER\n");
  end_run_refused(line);
}

// Without --overwrite, layer maps that exist already refuse the run before
// any file is created or changed: one line for each. (The maps are then
// created exclusively, so a run that starts at the same moment is refused at
// its open instead.)
void refuse_existing_maps(std::span<const std::string> names) {
  std::string lines;
  for (const std::string& name : names) {
    struct stat status;
    // A symbolic link counts, dangling or not: creating through it would
    // replace what it points to.
    if (::lstat(name.c_str(), &status) == 0) {
      lines.append("plysect: ").append(name).append(" exists; --overwrite replaces it\n");
    }
  }
  if (!lines.empty()) end_run_refused(lines);
}

// The files that a run with options writes: a layer map per layer, or a
// file per statistic of a reduction.
std::vector<std::string> output_names(std::string_view prefix, std::span<const std::int32_t> ilay,
                                      const Reduction* reduction, const LayerFormat& format) {
  const std::string_view extension = format.description().extension;
  std::vector<std::string> names;
  if (reduction) {
    for (const Statistic statistic : reduction->statistics) {
      names.push_back(statistic_map_name(prefix, statistic_name(statistic), extension));
    }
    return names;
  }
  return layer_map_files(format, prefix, ilay);
}

// --weights gives one weight per layer reduced: a usage error otherwise,
// before any file is opened.
void check_weights(std::span<const double> weights, std::size_t layers) {
  if (weights.empty() || weights.size() == layers) return;
  end_run_with_usage_error("option '--weights' gives " + std::to_string(weights.size()) +
                           (weights.size() == 1 ? " weight for " : " weights for ") +
                           std::to_string(layers) + (layers == 1 ? " layer" : " layers") +
                           " of '--lay'");
}

// The refusal of more maps than the open-file limit allows, with how many it
// does allow.
std::string too_many_maps_text(std::int32_t capacity) {
  std::string text = " Nr maps too large for the open-file limit (ulimit -n allows ";
  text.append(std::to_string(capacity)).append(") !");
  return text;
}

// With options: the answers they give, the layer maps beside the input (or in
// the folder given), names taken as given, no map replaced without
// --overwrite, and no limits but the open-file limit.
[[noreturn]] void run_with_options(const Invocation& invocation) {
  set_console_style(invocation.quiet ? ConsoleStyle::quiet : ConsoleStyle::options);
  check_output_dir(invocation.output_dir);
  if (!invocation.output_dir) refuse_maps_beside_a_device(invocation.input);
  prepare_layer_format(invocation.format);
  const std::optional<rlimit> limit = open_file_limit();
  const std::int32_t per_map = invocation.format.description().descriptors_per_layer_map;
  const std::int32_t capacity = open_file_capacity(limit) / per_map;
  const std::string too_many_maps = too_many_maps_text(capacity);
  const Limits limits{
      .max_layers = std::numeric_limits<std::int32_t>::max(),
      .max_maps = capacity,
      .max_notot = std::numeric_limits<std::int32_t>::max(),
      .max_noseg = std::numeric_limits<std::int32_t>::max(),
      .too_many_maps = too_many_maps,
  };
  RunSettings settings;
  // A reduction without --lay is over every layer.
  const ListedLayers every_layer{.all = true, .runs = {}};
  const ListedLayers* layers = invocation.layers ? &*invocation.layers : nullptr;
  if (invocation.reduction && layers == nullptr) layers = &every_layer;
  const GivenAnswers given{invocation.nlay, layers};
  ask_run_settings(settings, given, limits);
  std::optional<Reduction> reduction = invocation.reduction;
  if (reduction) {
    check_weights(reduction->weights, settings.ilay.size());
    reduction->missing_value = invocation.format.missing_value;
  }
  const std::optional<std::string_view> output_dir =
      invocation.output_dir ? std::optional<std::string_view>(*invocation.output_dir)
                            : std::nullopt;
  const std::string prefix = map_prefix_beside(invocation.input, output_dir);
  const std::vector<std::string> names =
      output_names(prefix, settings.ilay, reduction ? &*reduction : nullptr, invocation.format);
  make_room_for_files(static_cast<std::int32_t>(names.size()) * per_map, limit, limits);
  // --resume keeps the maps that exist (the cut checks them).
  if (!invocation.overwrite && !invocation.resume) refuse_existing_maps(names);
  const FileOpening opening{
      .style = StreamStyle::options,
      .map_rule = invocation.overwrite ? OpenRule::open_or_create : OpenRule::create_new,
  };
  cut_with_options({.input_name = invocation.input,
                    .settings = &settings,
                    .map_prefix = prefix,
                    .limits = &limits,
                    .opening = opening,
                    .substances = invocation.substances ? &*invocation.substances : nullptr,
                    .blocks = invocation.blocks ? &*invocation.blocks : nullptr,
                    .progress_line = !invocation.quiet && ::isatty(1) == 1,
                    .format = &invocation.format,
                    .resume = invocation.resume,
                    .reduction = reduction ? &*reduction : nullptr});
}

// --info: the summary, and with a selection what a cut with it would keep and
// write. The layers are checked as the cut checks them, before the file is
// opened.
[[noreturn]] void run_info(const Invocation& invocation) {
  set_console_style(ConsoleStyle::options);
  if (!invocation.layers && !invocation.substances && !invocation.blocks) {
    print_map_info(invocation.input, invocation.nlay, nullptr, invocation.json);
    end_run();
  }
  RunSettings settings;
  if (invocation.layers) {
    const Limits limits{
        .max_layers = std::numeric_limits<std::int32_t>::max(),
        .max_maps = std::numeric_limits<std::int32_t>::max(),
        .max_notot = std::numeric_limits<std::int32_t>::max(),
        .max_noseg = std::numeric_limits<std::int32_t>::max(),
        .too_many_maps = " Nr maps too large !",
    };
    ask_run_settings(settings, {invocation.nlay, &*invocation.layers}, limits);
  }
  const std::optional<std::string_view> output_dir =
      invocation.output_dir ? std::optional<std::string_view>(*invocation.output_dir)
                            : std::nullopt;
  const std::string prefix = map_prefix_beside(invocation.input, output_dir);
  const InfoSelection selection{
      .layers = settings.ilay,
      .map_prefix = prefix,
      .substances = invocation.substances ? &*invocation.substances : nullptr,
      .blocks = invocation.blocks ? &*invocation.blocks : nullptr,
  };
  print_map_info(invocation.input, invocation.nlay, &selection, invocation.json);
  end_run();
}

// --stats: the table of the values. The layers are checked as the cut checks
// them, before the file is opened; nothing is written but standard output.
[[noreturn]] void run_stats(const Invocation& invocation) {
  set_console_style(ConsoleStyle::options);
  RunSettings settings;
  if (invocation.layers) {
    const Limits limits{
        .max_layers = std::numeric_limits<std::int32_t>::max(),
        .max_maps = std::numeric_limits<std::int32_t>::max(),
        .max_notot = std::numeric_limits<std::int32_t>::max(),
        .max_noseg = std::numeric_limits<std::int32_t>::max(),
        .too_many_maps = " Nr maps too large !",
    };
    ask_run_settings(settings, {invocation.nlay, &*invocation.layers}, limits);
  }
  print_value_stats({.input_name = invocation.input,
                     .nlay = invocation.nlay,
                     .layers = settings.ilay,
                     .substances = invocation.substances ? &*invocation.substances : nullptr,
                     .blocks = invocation.blocks ? &*invocation.blocks : nullptr,
                     .missing_value = invocation.format.missing_value,
                     .json = invocation.json,
                     .progress_line = ::isatty(1) == 1});
  end_run();
}

}  // namespace

// The road of one run: the command line, then the dialogue, the header pass
// that creates the layer maps, the relay of every time block and the normal
// end at the end of the input. Refusals and failures end the run where they
// happen and never come back here.
void run_plysect(std::span<char* const> args) {
  const Invocation invocation = parse_invocation(args);
  switch (invocation.kind) {
    case Invocation::Kind::classic:
      run_classic(invocation);
    case Invocation::Kind::options:
      run_with_options(invocation);
    case Invocation::Kind::info:
      run_info(invocation);
    case Invocation::Kind::stats:
      run_stats(invocation);
    case Invocation::Kind::help:
      write_console_text(help_text());
      end_run();
    case Invocation::Kind::version:
      write_console_text(version_text());
      end_run();
    case Invocation::Kind::usage_error:
      end_run_with_usage_error(invocation.error);
  }
  end_run();
}

}  // namespace plysect
