#include "splitter/driver.h"

#include <sys/resource.h>
#include <algorithm>
#include <limits>
#include <optional>

#include "console/console_output.h"
#include "runtime/termination.h"
#include "runtime/units.h"
#include "splitter/dialogue.h"
#include "splitter/header_pass.h"
#include "splitter/invocation.h"
#include "splitter/map_info.h"
#include "splitter/options_cut.h"
#include "splitter/relay.h"

namespace plysect {

namespace {

// Descriptors a run needs beside its layer maps: the three standard ones, the
// input, and a few that reading the debug information for a traceback opens.
constexpr rlim_t k_spare_descriptors = 16;

// The most layer maps the open-file limit lets one run hold open: all that the
// hard limit allows, less the spare descriptors.
std::int32_t open_file_capacity() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return k_classic_limits.max_maps;
  const rlim_t most = std::min<rlim_t>(limit.rlim_max, k_max_unit_number - k_input_unit);
  return most > k_spare_descriptors ? static_cast<std::int32_t>(most - k_spare_descriptors) : 0;
}

// Raises the soft open-file limit, within the hard one, so that `nmap` layer
// maps can be open at once.
void make_room_for_files(std::int32_t nmap) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t needed = static_cast<rlim_t>(std::max(nmap, 0)) + k_spare_descriptors;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    limit.rlim_cur = std::min(needed, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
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

// With options: the answers they give, the layer maps beside the input (or in
// the folder given), and no limits but the open-file limit.
[[noreturn]] void run_with_options(const Invocation& invocation) {
  set_console_style(invocation.quiet ? ConsoleStyle::quiet : ConsoleStyle::options);
  const Limits limits{std::numeric_limits<std::int32_t>::max(), open_file_capacity(),
                      std::numeric_limits<std::int32_t>::max(),
                      std::numeric_limits<std::int32_t>::max(),
                      " Nr maps too large for the open-file limit (ulimit -n) !"};
  RunSettings settings;
  const GivenAnswers given{invocation.nlay, invocation.layers ? &*invocation.layers : nullptr};
  ask_run_settings(settings, given, limits);
  make_room_for_files(settings.nmap);
  const std::optional<std::string_view> output_dir =
      invocation.output_dir ? std::optional<std::string_view>(*invocation.output_dir)
                            : std::nullopt;
  const std::string map_prefix = map_prefix_beside(invocation.input, output_dir);
  cut_with_options({invocation.input, &settings, map_prefix, &limits});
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
      set_console_style(ConsoleStyle::options);
      print_map_info(invocation.input, invocation.nlay);
      end_run();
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
