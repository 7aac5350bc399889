// The real binary called with options: help and version, usage errors, the
// answers given on the command line, quiet runs, where the layer maps go, the
// refusals of answers given as options, models beyond the classic call's
// limits and more layer maps than the open-file limit allows. The expected
// layer maps come from the map fixture, independently of the tool's code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/map_fixture.h"
#include "tests/test_support.h"

namespace plysect {
namespace {

using testing::file_exists;
using testing::make_fixture;
using testing::MapFixture;
using testing::read_file;
using testing::run_plysect;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

// `value` right-aligned in `width` columns, widened when it needs more.
std::string right_aligned(std::int64_t value, std::size_t width) {
  // The number is written in full and padded on the left only when it is shorter than `width`; a
  // minus sign counts as a digit. For example, right_aligned(7, 3) gives "  7", and
  // right_aligned(1000, 3) gives "1000", one column wider than asked.
  const std::string digits = std::to_string(value);
  std::string text;
  if (digits.size() < width) text.append(width - digits.size(), ' ');
  text += digits;
  return text;
}

// What a run prints after its dialogue, for `blocks` blocks: the totals, the
// substance list and one progress line per block.
std::string report_transcript(const MapFixture& fixture, std::int32_t nlay, std::size_t blocks) {
  // Every line ends in "\r\n", as the binary writes its report; the total is the fixture's noseg,
  // in 12 columns.
  std::string out = "  Total nr of segments ";
  out.append(right_aligned(fixture.noseg, 12)).append("\r\n");
  // Segments per layer are found by integer division; the callers pass an noseg that nlay divides.
  // For example, 12 segments in 4 layers give 3.
  out.append("  Segment each layers  ")
      .append(right_aligned(fixture.noseg / nlay, 12))
      .append("\r\n");
  // Fixed lines between the totals and the substance list, with blanks kept as the binary prints
  // them.
  out += "  \r\n  \r\n  TOLVAN substances :\r\n \r\n";
  // Substances count from 1 on screen and from 0 in `names`.
  for (std::int32_t k = 1; k <= fixture.notot(); ++k) {
    std::string name = fixture.names[static_cast<std::size_t>(k - 1)];
    // The name is padded with blanks to 20 characters, so "OXY" becomes "OXY" and 17 blanks; a
    // longer name would be cut to 20 by resize.
    name.resize(20, ' ');
    out.append(right_aligned(k, 3)).append(": ").append(name).append("\r\n");
  }
  // One line for each of the first `blocks` blocks; `itimes` must hold at least that many times.
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::int32_t itime = fixture.itimes[b];
    // The time in seconds is split into days and hours of the day. For example, 90000 s gives D 1
    // (90000 / 86400) and H 1 (3600 / 3600).
    out.append("  D :").append(right_aligned(itime / 86400, 12));
    out.append("   H :").append(right_aligned(itime % 86400 / 3600, 12)).append("\r\n");
  }
  return out;
}

// Every file under `path`, by its path relative to it.
std::set<std::string> files_under(const std::string& path) {
  // Folders are walked into but not listed, so an empty folder made by a test (such as "out")
  // leaves no trace. Sockets, FIFOs and links are listed like files.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (!entry.is_directory()) {
      names.insert(std::filesystem::relative(entry.path(), path).string());
    }
  }
  return names;
}

// The input and the layer maps of `layers` named "<prefix>-lay-<L>.map".
std::set<std::string> input_and_maps(const std::string& input, const std::string& prefix,
                                     const std::vector<std::int32_t>& layers) {
  // A set, so the order of `layers` and of the listing does not matter; `prefix` may hold a
  // folder, as in "out/run".
  std::set<std::string> names{input};
  for (const std::int32_t layer : layers) {
    std::string name = prefix;
    name.append("-lay-").append(std::to_string(layer)).append(".map");
    names.insert(name);
  }
  return names;
}

std::vector<std::int32_t> one_to(std::int32_t n) {
  // The layers 1 to n in order; empty when n is below 1.
  std::vector<std::int32_t> layers;
  for (std::int32_t layer = 1; layer <= n; ++layer) layers.push_back(layer);
  return layers;
}

// ---------------------------------------------------------------------------
// Help, version and usage errors.

TEST(Options, HelpFitsEightyColumnsAndNamesEveryOption) {
  // No working folder is given and stdin is empty: help must not need either.
  const RunResult help = run_plysect({"--help"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  ASSERT_FALSE(help.out.empty());
  // The loop below only sees text that ends at a newline, so a last line without one would go
  // unchecked; this assertion rules that out.
  ASSERT_TRUE(help.out.ends_with('\n'));
  std::size_t start = 0;
  // `start` moves past each newline in turn, and `end` is the next newline from there, so each
  // pass takes exactly one line.
  for (std::size_t end = help.out.find('\n'); end != std::string::npos;
       start = end + 1, end = help.out.find('\n', start)) {
    const std::string line = help.out.substr(start, end - start);
    EXPECT_LE(line.size(), 80u) << line;
    // Unlike the report, whose lines end in "\r\n", help is plain text for a terminal.
    EXPECT_EQ(line.find_first_of("\r\t"), std::string::npos) << line;
  }
  // Searched as substrings: "--lay=" with its sign cannot be matched by "--layers", and "-h," is
  // matched only where a comma follows the short form.
  for (const char* option :
       {"--layers", "--lay=", "--output-dir", "--quiet", "--info", "--help", "-h,", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }

  // -h is --help; help ignores the rest of a valid command line.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"missing.map", "--layers=3", "--help"}}) {
    // The second command line is valid as a whole, with its input before the options; help wins
    // over the cut it would make.
    const RunResult same = run_plysect(args, "");
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.out, help.out);
    EXPECT_EQ(same.err, "");
  }
}

TEST(Options, VersionIsOneLine) {
  const RunResult version = run_plysect({"--version"}, "");
  EXPECT_EQ(version.status, 0);
  // PLYSECT_VERSION is a string macro from the build, joined to the literals around it by the
  // compiler.
  EXPECT_EQ(version.out, "plysect " PLYSECT_VERSION "\n");
  EXPECT_EQ(version.err, "");
}

TEST(Options, UsageErrorIsTwoLinesAndTouchesNothing) {
  // One substance, 4 segments and one block: enough for a classic run, had any case got that far.
  const MapFixture fixture = make_fixture(1, 4, 1);
  // In order: an unknown option, a layer count that is not a number, an open range in --lay, --lay
  // without --layers, two inputs, no input, a value given to a flag, and --output-dir with no
  // value after it.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus", "run.map"},
      {"--layers=x", "run.map"},
      {"--layers=2", "--lay=3-", "run.map"},
      {"--lay=1", "run.map"},
      {"--layers=2", "--lay=1", "run.map", "other.map"},
      {"--layers=2", "--lay=1"},
      {"--quiet=1", "run.map"},
      {"run.map", "--output-dir"},
  };
  for (const auto& args : cases) {
    // The arguments are joined with blanks so that a failure names its case.
    std::string trace;
    for (const auto& arg : args) trace.append(arg).append(" ");
    SCOPED_TRACE(trace);
    TempDir dir;
    write_file(dir.file("run.map"), fixture.bytes());
    // Answers on stdin would make a full run of the classic dialogue.
    const RunResult run = run_plysect(args, "2\n1\n1\n", dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The first line must end in a newline and hold more than the "plysect: " prefix, that is, an
    // actual message.
    const std::size_t first_end = run.err.find('\n');
    ASSERT_NE(first_end, std::string::npos) << run.err;
    EXPECT_TRUE(run.err.starts_with("plysect: ")) << run.err;
    EXPECT_GT(first_end, std::string("plysect: ").size());
    // The second and last line is the hint, exactly.
    EXPECT_EQ(run.err.substr(first_end + 1), "Try 'plysect --help'.\n");
    // Nothing is made beside the input, and the input is unchanged byte for byte.
    EXPECT_EQ(files_under(dir.path()), std::set<std::string>{"run.map"});
    EXPECT_EQ(read_file(dir.file("run.map")), fixture.bytes());
  }
}

// ---------------------------------------------------------------------------
// Answers from options.

TEST(Options, AllAnswersAsOptionsPrintNoPrompt) {
  TempDir dir;
  const MapFixture fixture = make_fixture(2, 12, 3);
  write_file(dir.file("run.map"), fixture.bytes());
  // Nothing on stdin: a question asked would end the run with error 24.
  const RunResult run = run_plysect({"--layers=4", "run.map", "--lay", "3,1"}, "", dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Every prompt of the dialogue starts with "Give", as in map_prompt and the map-count question
  // below.
  EXPECT_EQ(run.out.find("Give"), std::string::npos) << run.out;
  // 12 segments in 4 layers give 3 per layer, and the 3 blocks give three progress lines.
  EXPECT_EQ(run.out, report_transcript(fixture, 4, 3));
  EXPECT_EQ(read_file(dir.file("run-lay-3.map")), fixture.layer_map(4, 3, 3));
  EXPECT_EQ(read_file(dir.file("run-lay-1.map")), fixture.layer_map(4, 1, 3));
  // Only the two maps asked for are made.
  EXPECT_EQ(files_under(dir.path()), input_and_maps("run.map", "run", {3, 1}));
  EXPECT_EQ(read_file(dir.file("run.map")), fixture.bytes());
}

// The map prompt of map `i`: its number in 2 columns, widened past 99.
std::string map_prompt(std::int32_t i) {
  // For example, map_prompt(7) gives " Give lay number for 2D map no 7 : " and map_prompt(100)
  // gives "... no100 : ", widened rather than cut.
  std::string prompt = " Give lay number for 2D map no";
  prompt.append(right_aligned(i, 2)).append(" : ");
  return prompt;
}

TEST(Options, LayersAloneLeavesTheMapQuestions) {
  struct Case {
    std::int32_t nlay;
    std::vector<std::int32_t> layers;
  };
  const std::vector<Case> cases = {
      {4, {3, 1}},
      // More than 99 maps: the map number widens, never shows as asterisks.
      {100, one_to(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.layers.size()) + " maps");
    TempDir dir;
    // 2 * nlay segments, so each layer holds 2, and 2 blocks.
    const MapFixture fixture = make_fixture(1, 2 * c.nlay, 2);
    write_file(dir.file("run.map"), fixture.bytes());
    // The stdin answers: the number of maps, then one layer per line.
    std::string answers = std::to_string(c.layers.size()) + "\n";
    // The map-count question is asked once, then one prompt for each map; the layer question is
    // answered by --layers and does not show.
    std::string expected = " \r\n Give  number of desired 2D map files :  \r\n";
    for (std::size_t i = 0; i < c.layers.size(); ++i) {
      answers.append(std::to_string(c.layers[i])).append("\n");
      expected += map_prompt(static_cast<std::int32_t>(i + 1));
    }
    // After the prompts comes the same report that a run with every answer as an option prints.
    expected += report_transcript(fixture, c.nlay, 2);

    const RunResult run =
        run_plysect({"--layers", std::to_string(c.nlay), "run.map"}, answers, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, expected);
    // No text with "WQ layers" appears, because --layers has answered that question.
    EXPECT_EQ(run.out.find("WQ layers"), std::string::npos);
    EXPECT_EQ(run.out.find('*'), std::string::npos);
    for (const std::int32_t layer : c.layers) {
      EXPECT_EQ(read_file(dir.file("run-lay-" + std::to_string(layer) + ".map")),
                fixture.layer_map(c.nlay, layer, 2))
          << layer;
    }
    EXPECT_EQ(files_under(dir.path()), input_and_maps("run.map", "run", c.layers));
  }
}

TEST(Options, QuietPrintsNothingOnStandardOutput) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* answers;
  };
  // The answers read: map count 2, then layers 2 and 3; in the last case the layer count 3 comes
  // first.
  const std::vector<Case> cases = {
      {"all answers as options", {"--quiet", "--layers=3", "--lay=2,3", "run.map"}, ""},
      {"the map questions answered on stdin", {"run.map", "--layers=3", "--quiet"}, "2\n2\n3\n"},
      {"every question answered on stdin", {"--quiet", "run.map"}, "3\n2\n2\n3\n"},
  };
  // 2 substances, 9 segments (3 per layer) and 4 blocks.
  const MapFixture fixture = make_fixture(2, 9, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.file("run.map"), fixture.bytes());
    const RunResult run = run_plysect(c.args, c.answers, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    // Neither the prompts nor the report are printed, whichever way the answers come.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir.file("run-lay-2.map")), fixture.layer_map(3, 2, 4));
    EXPECT_EQ(read_file(dir.file("run-lay-3.map")), fixture.layer_map(3, 3, 4));
    EXPECT_EQ(files_under(dir.path()), input_and_maps("run.map", "run", {2, 3}));
  }
}

TEST(Options, QuietRunsThatFailPrintOnlyOnStandardError) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* answers;
    int status;
    std::string err_start;
  };
  // In order: 9 segments do not split into 2 layers; layer 4 of 3; an input that does not exist
  // (status 29, unit 10); and stdin running dry at the map-count question (status 24).
  const std::vector<Case> cases = {
      {"a refused header",
       {"--quiet", "--layers=2", "run.map"},
       "1\n1\n",
       1,
       " noseg not a multiple of Nr layers !\r\n"},
      {"a refused answer",
       {"--quiet", "--layers=3", "--lay=4", "run.map"},
       "",
       1,
       " Nr layers too large !\r\n"},
      // A fatal diagnostic ends with a traceback.
      {"a missing input",
       {"--quiet", "--layers=3", "--lay=1", "missing.map"},
       "",
       29,
       "plysect: No such file or directory\nplysect: severe (29): file not found, unit 10, file "},
      {"no answer left",
       {"--quiet", "--layers=3", "run.map"},
       "",
       24,
       "plysect: severe (24): end-of-file during read, unit -4, file CONIN$\n"},
  };
  // 9 segments: 3 layers divide them and 2 do not, which the first case needs.
  const MapFixture fixture = make_fixture(1, 9, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.file("run.map"), fixture.bytes());
    const RunResult run = run_plysect(c.args, c.answers, dir.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    // Only the start is compared, because a fatal diagnostic goes on with a traceback.
    EXPECT_TRUE(run.err.starts_with(c.err_start)) << run.err;
    EXPECT_EQ(files_under(dir.path()), std::set<std::string>{"run.map"});
  }
}

// ---------------------------------------------------------------------------
// Where the layer maps go.

TEST(Options, LayerMapsGoBesideTheInputOrIntoTheOutputFolder) {
  // `input` and `map_prefix` are relative to the test folder; a stdin answer set is used instead
  // of options when `classic` is set.
  struct Case {
    const char* what;
    std::string input;                 // created under the test directory
    std::vector<std::string> options;  // besides --layers=2 --lay=...
    bool classic;                      // the answers on stdin instead
    std::string map_prefix;            // where layer L goes: <prefix>-lay-L.map
  };
  // The classic call's stem ends at the first full stop of the whole path, even inside a folder
  // name. So "v1.2/run.map" gives "v1", and "noext" gives "", making maps named "-lay-1.map".
  const std::vector<Case> cases = {
      {"beside the input", "v1.2/run.map", {}, false, "v1.2/run"},
      {"no extension", "noext", {}, false, "noext"},
      // The stem is the file name without its last extension only, so that
      // two inputs of one folder never share a layer map.
      {"two full stops in the file name", "d/run.v2.map", {}, false, "d/run.v2"},
      {"a year before the extension", "estuary.2019.map", {}, false, "estuary.2019"},
      {"a file name that is only an extension", "d/.map", {}, false, "d/.map"},
      {"a hidden file with an extension", ".hidden.map", {}, false, ".hidden"},
      {"a hidden file without one", "d/.hidden", {}, false, "d/.hidden"},
      {"a folder name with full stops", "v1.2/noext", {}, false, "v1.2/noext"},
      {"the classic call keeps its first full stop", "d/run.v2.map", {}, true, "d/run"},
      {"the current folder, named", "./run.map", {}, false, "run"},
      {"a name that looks like the tool's output", "-lay-1.map", {}, false, "-lay-1"},
      {"the classic call keeps its names", "v1.2/run.map", {}, true, "v1"},
      {"the classic call without a full stop", "noext", {}, true, ""},
      {"into a folder", "v1.2/run.map", {"--output-dir=out"}, false, "out/run"},
      {"into a folder given with a slash",
       "v1.2/run.map",
       {"--output-dir", "out/"},
       false,
       "out/run"},
      {"into a folder, no extension", "noext", {"--output-dir=out"}, false, "out/noext"},
      {"a folder and --", "-x.map", {"--output-dir=out", "--"}, false, "out/-x"},
  };
  const MapFixture fixture = make_fixture(1, 6, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // Made for every case; as an empty folder it does not show in files_under.
    std::filesystem::create_directories(dir.file("out"));
    std::filesystem::create_directories(std::filesystem::path(dir.file(c.input)).parent_path());
    write_file(dir.file(c.input), fixture.bytes());
    std::vector<std::string> args = c.options;
    // The fixed options go in front, so that a case's "--" stays right before the input it
    // protects.
    if (!c.classic) {
      args.insert(args.begin(), {"--layers=2", "--lay=2,1"});
    }
    args.push_back(c.input);
    // The classic answers read: 2 layers, 2 maps, layers 2 and 1, the same as the options.
    const RunResult run = run_plysect(args, c.classic ? "2\n2\n2\n1\n" : "", dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // lexically_normal turns "./run.map" into "run.map", the form files_under reports.
    const std::string input = std::filesystem::path(c.input).lexically_normal().string();
    EXPECT_EQ(files_under(dir.path()), input_and_maps(input, c.map_prefix, {2, 1}));
    // 6 segments in 2 layers: 3 per layer, over 2 blocks.
    for (const std::int32_t layer : {1, 2}) {
      std::string name = c.map_prefix;
      name.append("-lay-").append(std::to_string(layer)).append(".map");
      EXPECT_EQ(read_file(dir.file(name)), fixture.layer_map(2, layer, 2)) << name;
    }
  }
}

TEST(Options, AbsoluteOutputFolderAndAnInputOnAPipe) {
  // Beside /dev/stdin no map can go; into a folder they can.
  TempDir dir;
  const MapFixture fixture = make_fixture(2, 8, 3);
  write_file(dir.file("run.map"), fixture.bytes());
  std::filesystem::create_directories(dir.file("maps"));
  // "$0" is the binary and "$1" the folder, passed as separate words so that the test folder's
  // path needs no quoting. The pipeline's status is the binary's, as the last command.
  std::string script =
      "cat run.map | exec \"$0\" --layers=4 --lay=4 --output-dir \"$1\" /dev/stdin";
  const RunResult run = testing::run_command(
      {"sh", "-c", script, testing::plysect_binary(), dir.file("maps")}, "", dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The report is the same as from a regular file, and the map stem is "stdin", from /dev/stdin.
  EXPECT_EQ(run.out, report_transcript(fixture, 4, 3));
  EXPECT_EQ(read_file(dir.file("maps/stdin-lay-4.map")), fixture.layer_map(4, 4, 3));
  EXPECT_EQ(files_under(dir.path()), (std::set<std::string>{"run.map", "maps/stdin-lay-4.map"}));
}

// Without --output-dir the maps go beside the input; an input that is a
// device's or a process's name, a character device or a socket has no folder
// for them, and the run is refused before any file is made. A FIFO in an
// ordinary folder still gets its maps beside it.
TEST(Options, NoLayerMapsBesideADeviceOrASocket) {
  TempDir dir;
  const MapFixture fixture = make_fixture(2, 8, 3);
  write_file(dir.file("run.map"), fixture.bytes());
  // A .map name that leads, through a symbolic link, to the null character device.
  ASSERT_EQ(::symlink("/dev/null", dir.file("null.map").c_str()), 0);
  // Binding the socket makes the file sock.map, which stays in the folder for every case.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = dir.file("sock.map");
  // The address was zeroed, so the copied path keeps a terminating NUL only if it is shorter than
  // sun_path.
  ASSERT_LT(sock_path.size(), sizeof(address.sun_path));
  std::copy(sock_path.begin(), sock_path.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo.map").c_str(), 0600), 0);
  // Taken after the link, the socket and the FIFO exist, so a refused run must leave exactly
  // these.
  const std::set<std::string> before = files_under(dir.path());

  struct Case {
    std::string input;
    std::string what;  // empty: the run goes on
  };
  const std::string device = " names a device or a process's file";
  const std::vector<Case> cases = {
      {"/dev/stdin", device},       {"/dev/fd/0", device},
      {"/proc/self/fd/0", device},  {"null.map", " is a character device"},
      {"sock.map", " is a socket"}, {"fifo.map", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The FIFO is fed in the background; the others read run.map as stdin.
    const std::string script =
        "cat run.map >fifo.map & exec \"$0\" --layers=4 --lay=4 \"$1\" <run.map";
    const RunResult run =
        c.input == "fifo.map"
            ? testing::run_command({"sh", "-c", script, testing::plysect_binary(), c.input}, "",
                                   dir.path())
            : testing::run_command({"sh", "-c", "exec \"$0\" --layers=4 --lay=4 \"$1\" <run.map",
                                    testing::plysect_binary(), c.input},
                                   "", dir.path());
    // fifo.map comes last in the list, so the map it leaves cannot upset the comparisons with
    // `before` in the earlier cases.
    if (c.what.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(read_file(dir.file("fifo-lay-4.map")), fixture.layer_map(4, 4, 3));
      continue;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The message repeats the input as given, then the reason and the way out, on one line.
    EXPECT_EQ(run.err, "plysect: " + c.input + c.what +
                           ": no layer maps beside it; give --output-dir=FOLDER\n");
    EXPECT_EQ(files_under(dir.path()), before);
  }
  ::close(sock);
  // No map was created under /dev, through the names the binary refused.
  EXPECT_FALSE(file_exists("/dev/stdin-lay-4.map"));
  EXPECT_FALSE(file_exists("/dev/fd/0-lay-4.map"));
}

TEST(Options, AnOutputFolderThatCannotBeUsedIsRefusedFirst) {
  struct Case {
    const char* what;
    const char* folder;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"missing", "layers", "No such file or directory"},
      {"a regular file", "afile", "Not a directory"},
      {"a path through a regular file", "afile/layers", "Not a directory"},
  };
  const MapFixture fixture = make_fixture(1, 6, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.file("run.map"), fixture.bytes());
    // A regular file, used both as the folder itself and as a step on the folder's path.
    write_file(dir.file("afile"), "x");
    // --layers alone: the refusal comes before any question is asked.
    const RunResult run = run_plysect(
        {"--layers=3", std::string("--output-dir=") + c.folder, "run.map"}, "1\n2\n", dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("plysect: cannot use output folder '") + c.folder +
                           "': " + c.reason + "\n");
    // The refusal comes before anything is written, in the test folder or elsewhere.
    EXPECT_EQ(files_under(dir.path()), (std::set<std::string>{"run.map", "afile"}));
  }
}

// ---------------------------------------------------------------------------
// Refusals: answers from options are checked as typed ones are.

TEST(Options, OptionAnswersAreRefusedLikeTypedOnes) {
  struct Case {
    std::vector<std::string> options;
    const char* typed;  // the same answers in the classic dialogue
    const char* message;
  };
  // The typed answers read: layer count, map count, then one layer per map. For example,
  // "5\n2\n3\n6\n" asks for 2 maps of layers 3 and 6 out of 5.
  const std::vector<Case> cases = {
      {{"--layers=0"}, "0\n1\n", " Nr layers too small !\r\n"},
      {{"--layers=-3"}, "-3\n1\n", " Nr layers too small !\r\n"},
      {{"--layers=5", "--lay=7"}, "5\n1\n7\n", " Nr layers too large !\r\n"},
      {{"--layers=5", "--lay=3,6"}, "5\n2\n3\n6\n", " Nr layers too large !\r\n"},
      {{"--layers=5", "--lay=0"}, "5\n1\n0\n", " Nr layers too small !\r\n"},
      {{"--layers=5", "--lay=2,2"}, "5\n2\n2\n2\n", " Same lay number for two 2D maps !\r\n"},
      {{"--layers=5", "--lay=1-3,3"},
       "5\n4\n1\n2\n3\n3\n",
       " Same lay number for two 2D maps !\r\n"},
      {{"--layers=4"}, "4\n1\n1\n", " noseg not a multiple of Nr layers !\r\n"},
  };
  // 10 segments: 5 layers divide them and 4 do not, which the last case needs.
  const MapFixture fixture = make_fixture(1, 10, 1);
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& option : c.options) trace.append(option).append(" ");
    SCOPED_TRACE(trace);
    for (const bool classic : {false, true}) {
      SCOPED_TRACE(classic ? "typed" : "as options");
      TempDir dir;
      write_file(dir.file("run.map"), fixture.bytes());
      std::vector<std::string> args = classic ? std::vector<std::string>{} : c.options;
      args.push_back("run.map");
      // As options, a --layers alone leaves the map count to stdin.
      std::string answers = classic ? c.typed : "1\n1\n";
      const RunResult run = run_plysect(args, answers, dir.path());
      EXPECT_EQ(run.status, 1);
      // The message is the same, "\r\n" included, however the answer came.
      EXPECT_EQ(run.err, c.message);
      EXPECT_EQ(files_under(dir.path()), std::set<std::string>{"run.map"});
    }
  }
}

// ---------------------------------------------------------------------------
// Models beyond the classic limits: cut with options, refused by the classic
// call as they always were.

struct LargeCase {
  // One case: the fixture's size, the cut given as options, and the classic dialogue that must
  // refuse the same model.
  const char* what;
  std::int32_t notot;
  std::int32_t noseg;
  std::size_t blocks;
  std::int32_t nlay;
  std::string lay;
  std::vector<std::int32_t> layers;  // what --lay lists
  const char* typed;                 // the classic dialogue's answers
  const char* classic_refusal;
};

TEST(Options, ModelsBeyondTheClassicLimits) {
  // Each noseg is a multiple of nlay: 240000 in 3 layers, 50 in 25 and 1000 in 1000. In the
  // classic answers, "25\n25\n" stops at the map count because the layer count is refused first.
  const std::vector<LargeCase> cases = {
      {"more than 235000 segments",
       1,
       240000,
       2,
       3,
       "3,1",
       {3, 1},
       "3\n2\n3\n1\n",
       " noseg too large !\r\n"},
      {"more than 120 substances", 130, 4, 2, 2, "2", {2}, "2\n1\n2\n", " notot too large !\r\n"},
      {"more than 20 layers and maps", 1, 50, 2, 25, "all", one_to(25), "25\n25\n",
       " Nr layers too large !\r\n"},
      // Numbers that the classic fields could not hold are widened.
      {"more than 999 substances", 1000, 2, 1, 1, "1", {1}, "1\n1\n1\n", " notot too large !\r\n"},
      {"a layer past 999",
       1,
       1000,
       2,
       1000,
       "1000,7,999",
       {1000, 7, 999},
       "1000\n3\n1000\n7\n999\n",
       " Nr layers too large !\r\n"},
  };
  for (const LargeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const MapFixture fixture = make_fixture(c.notot, c.noseg, c.blocks);
    {
      SCOPED_TRACE("with options");
      TempDir dir;
      write_file(dir.file("run.map"), fixture.bytes());
      const RunResult run = run_plysect(
          {"--layers=" + std::to_string(c.nlay), "--lay=" + c.lay, "run.map"}, "", dir.path());
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.out, report_transcript(fixture, c.nlay, c.blocks));
      EXPECT_EQ(run.out.find('*'), std::string::npos);
      for (const std::int32_t layer : c.layers) {
        EXPECT_EQ(read_file(dir.file("run-lay-" + std::to_string(layer) + ".map")),
                  fixture.layer_map(c.nlay, layer, c.blocks))
            << layer;
      }
      EXPECT_EQ(files_under(dir.path()), input_and_maps("run.map", "run", c.layers));
    }
    {
      SCOPED_TRACE("classic call");
      TempDir dir;
      write_file(dir.file("run.map"), fixture.bytes());
      // Only the input on the command line makes the classic call, with every answer from stdin.
      const RunResult run = run_plysect({"run.map"}, c.typed, dir.path());
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, c.classic_refusal);
      EXPECT_EQ(files_under(dir.path()), std::set<std::string>{"run.map"});
    }
  }
}

TEST(Options, SubstanceAndLayerNumbersPast999AreWidened) {
  // Beyond the report as a whole (above), the two places where a number
  // outgrows its classic field, spelled out.
  const MapFixture fixture = make_fixture(1000, 1000, 1);
  TempDir dir;
  write_file(dir.file("run.map"), fixture.bytes());
  const RunResult run = run_plysect({"--layers=1000", "--lay=1000", "run.map"}, "", dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // A substance number past 999 takes four columns instead of three, as right_aligned does in
  // report_transcript.
  EXPECT_NE(run.out.find("\n999: Substance 999 "), std::string::npos);
  EXPECT_NE(run.out.find("\n1000: Substance 1000 "), std::string::npos);
  const std::string map = read_file(dir.file("run-lay-1000.map"));
  // The layer number in the map's header is written in full: the 40 characters from offset 120
  // hold "Lay 1000" padded with blanks.
  ASSERT_GE(map.size(), 160u);
  EXPECT_EQ(map.substr(120, 40), "Lay 1000" + std::string(32, ' '));
}

// ---------------------------------------------------------------------------
// More layer maps than the open-file limit holds.

// Runs the binary with `args` in `cwd`, with the open-file limit `soft` and
// `hard` and no descriptor beyond the standard ones; stdin is empty.
RunResult run_with_open_file_limit(const std::vector<std::string>& args, const std::string& cwd,
                                   rlim_t soft, rlim_t hard,
                                   const std::vector<std::string>& env = {}) {
  // `argv` lives until run_forked returns, so the pointers into its strings stay valid in the
  // child.
  std::vector<std::string> argv{testing::plysect_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  // In the child: every descriptor from 3 upward is closed, so the binary starts with only the
  // standard three, which its descriptor count takes for granted.
  return testing::run_forked([&] {
    ::close_range(3, ~0U, 0);
    const rlimit limit{soft, hard};
    // A setup failure exits with 250, and a failed execv with 251, statuses the binary's own
    // errors can be told apart from.
    if (::chdir(cwd.c_str()) != 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(250);
    // putenv keeps the pointer rather than a copy; the strings last until execv, which passes the
    // process environment, additions included, to the new program.
    for (const std::string& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
    ::execv(pointers[0], pointers.data());
    ::_exit(251);
  });
}

TEST(Options, MoreMapsThanTheOpenFileLimit) {
  // 200 segments in 100 layers: 2 per layer, one substance, 2 blocks.
  const MapFixture fixture = make_fixture(1, 200, 2);
  const std::vector<std::string> args{"--layers=100", "--lay=all", "run.map"};
  {
    SCOPED_TRACE("the soft limit is raised within the hard one");
    TempDir dir;
    write_file(dir.file("run.map"), fixture.bytes());
    // 100 maps, the input and the standard streams need more than the soft limit of 64
    // descriptors, but fit under the hard limit of 4096.
    const RunResult run = run_with_open_file_limit(args, dir.path(), 64, 4096);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, report_transcript(fixture, 100, 2));
    for (std::int32_t layer = 1; layer <= 100; ++layer) {
      EXPECT_EQ(read_file(dir.file("run-lay-" + std::to_string(layer) + ".map")),
                fixture.layer_map(100, layer, 2))
          << layer;
    }
    EXPECT_EQ(files_under(dir.path()), input_and_maps("run.map", "run", one_to(100)));
  }
  {
    SCOPED_TRACE("the hard limit is too low");
    TempDir dir;
    write_file(dir.file("run.map"), fixture.bytes());
    // With 64 as the hard limit too, the message allows 48 maps, and the run is refused before any
    // file is made.
    const RunResult run = run_with_open_file_limit(args, dir.path(), 64, 64);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, " Nr maps too large for the open-file limit (ulimit -n allows 48) !\r\n");
    EXPECT_EQ(files_under(dir.path()), std::set<std::string>{"run.map"});
  }
}

TEST(Options, TheOpenFileLimitKeepsSpareDescriptors) {
  // A hard limit of 64 allows 48 maps: 16 descriptors stay for the standard
  // streams, the input and the traceback's reading of debug information.
  const MapFixture fixture = make_fixture(1, 62, 2);
  struct Case {
    std::string lay;
    bool refused;
  };
  // 48 maps fit exactly; one more, or all 62, is refused.
  for (const Case& c : {Case{"1-48", false}, Case{"1-49", true}, Case{"all", true}}) {
    SCOPED_TRACE(c.lay);
    TempDir dir;
    write_file(dir.file("run.map"), fixture.bytes());
    const RunResult run = run_with_open_file_limit(
        {"--quiet", "--layers=62", "--lay=" + c.lay, "run.map"}, dir.path(), 64, 64);
    if (c.refused) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, " Nr maps too large for the open-file limit (ulimit -n allows 48) !\r\n");
      EXPECT_EQ(files_under(dir.path()), std::set<std::string>{"run.map"});
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      // Maps 1 to 48 are made and nothing else.
      EXPECT_EQ(files_under(dir.path()), input_and_maps("run.map", "run", one_to(48)));
    }
  }
}

TEST(Options, AnOpenFileLimitTheSystemWillNotReadOrRaiseIsSaid) {
  const MapFixture fixture = make_fixture(1, 100, 1);
  // The shim is preloaded from a path fixed by the build; verify_asan_link_order=0 lets an
  // AddressSanitizer build start with another library loaded before its runtime.
  const std::vector<std::string> shim{"LD_PRELOAD=" PLYSECT_RLIMIT_SHIM,
                                      "ASAN_OPTIONS=verify_asan_link_order=0"};
  // Each case adds PLYSECT_RLIMIT_FAIL: with "get" the run warns that it cannot read the limit,
  // and with "set" it says that it cannot raise it.
  const auto with = [&](const char* fail) {
    std::vector<std::string> env = shim;
    env.push_back(std::string("PLYSECT_RLIMIT_FAIL=") + fail);
    return env;
  };
  // With the limit unknown, the run goes on with at most 20 maps.
  const std::string unread =
      "plysect: warning: cannot read the open-file limit (Operation not permitted); at most 20 "
      "layer maps\n";
  const std::string refusal =
      " Nr maps too large for the open-file limit (ulimit -n allows 20) !\r\n";
  struct Case {
    const char* what;
    const char* fail;
    const char* lay;
    int status;
    std::string err;
    std::size_t maps;
  };
  // The "set" case asks to raise to 116, which is 100 maps plus 16 spare descriptors; the 4096
  // hard limit less 16 gives the 4080 in its refusal.
  const std::vector<Case> cases = {
      {"unknown limit, few maps", "get", "1-3", 0, unread, 3},
      {"unknown limit, more than 20 maps", "get", "all", 1, unread + refusal, 0},
      {"a limit that cannot be raised", "set", "all", 1,
       "plysect: cannot raise the open-file limit to 116: Operation not permitted\n"
       " Nr maps too large for the open-file limit (ulimit -n allows 4080) !\r\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.file("run.map"), fixture.bytes());
    const RunResult run = run_with_open_file_limit(
        {"--quiet", "--layers=100", std::string("--lay=") + c.lay, "run.map"}, dir.path(), 64, 4096,
        with(c.fail));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    // The input, plus the maps made: 3 for "1-3" and none when refused.
    EXPECT_EQ(files_under(dir.path()).size(), 1 + c.maps);
  }
}

TEST(Options, UnitNumbersGoOnPast30) {
  // Map 25 is unit 35: a directory in its place is refused under that unit.
  TempDir dir;
  // 25 segments in 25 layers, one block; map i goes on unit 10 + i, so map 1 is unit 11 and map 25
  // is unit 35.
  const MapFixture fixture = make_fixture(1, 25, 1);
  write_file(dir.file("run.map"), fixture.bytes());
  // A folder with map 25's name; even --overwrite cannot open it as a file.
  std::filesystem::create_directory(dir.file("run-lay-25.map"));
  const RunResult run =
      run_plysect({"--overwrite", "--layers=25", "--lay=all", "run.map"}, "", dir.path());
  EXPECT_EQ(run.status, 30);
  std::string line = "plysect: Is a directory\nplysect: severe (30): open failure, unit 35, file ";
  line.append(dir.file("run-lay-25.map")).append("\n");
  EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
  // Map 24 was opened, and its header written, before map 25 failed, and it holds no block.
  EXPECT_EQ(read_file(dir.file("run-lay-24.map")), fixture.layer_header(25, 24));
}

}  // namespace
}  // namespace plysect

namespace plysect {
namespace {

// ---------------------------------------------------------------------------
// Safe in batch: no layer map replaced without --overwrite, literal names,
// a reason on every failure.

TEST(Options, ExistingLayerMapsAreReplacedOnlyWithOverwrite) {
  // One substance, 6 segments (2 per layer) and 2 blocks.
  const MapFixture fixture = make_fixture(1, 6, 2);
  {
    SCOPED_TRACE("without --overwrite: one line per existing map, nothing created or changed");
    TempDir dir;
    write_file(dir.file("run.map"), fixture.bytes());
    std::filesystem::create_directory(dir.file("layers"));
    write_file(dir.file("layers/run-lay-3.map"), "old 3");
    write_file(dir.file("layers/run-lay-1.map"), "old 1");
    // A dangling link would be created through: it counts as existing.
    std::filesystem::create_symlink("nowhere", dir.file("layers/run-lay-2.map"));
    const RunResult run = run_plysect(
        {"--layers=3", "--lay=3,2,1", "--output-dir=layers", "run.map"}, "", dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // Every map in the way is named, in the order --lay gives, not only the first.
    EXPECT_EQ(run.err,
              "plysect: layers/run-lay-3.map exists; --overwrite replaces it\n"
              "plysect: layers/run-lay-2.map exists; --overwrite replaces it\n"
              "plysect: layers/run-lay-1.map exists; --overwrite replaces it\n");
    EXPECT_EQ(read_file(dir.file("layers/run-lay-3.map")), "old 3");
    EXPECT_EQ(read_file(dir.file("layers/run-lay-1.map")), "old 1");
    EXPECT_FALSE(file_exists(dir.file("nowhere")));
  }
  {
    SCOPED_TRACE("one existing map refuses the run before the others are made");
    TempDir dir;
    write_file(dir.file("run.map"), fixture.bytes());
    write_file(dir.file("run-lay-2.map"), "old 2");
    // Maps 1 and 3 are missing, yet neither is made: every name is checked before the first is
    // created.
    const RunResult run =
        run_plysect({"--quiet", "--layers=3", "--lay=1-3", "run.map"}, "", dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "plysect: run-lay-2.map exists; --overwrite replaces it\n");
    EXPECT_EQ(files_under(dir.path()), (std::set<std::string>{"run.map", "run-lay-2.map"}));
  }
  {
    SCOPED_TRACE("with --overwrite the maps are replaced");
    TempDir dir;
    write_file(dir.file("run.map"), fixture.bytes());
    // The old map is longer than the new one, so the equality below also proves that no tail of it
    // is left.
    write_file(dir.file("run-lay-2.map"), std::string(5000, 'o'));
    const RunResult run = run_plysect(
        {"--overwrite", "--quiet", "--layers=3", "--lay=1-3", "run.map"}, "", dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    for (const std::int32_t layer : {1, 2, 3}) {
      EXPECT_EQ(read_file(dir.file("run-lay-" + std::to_string(layer) + ".map")),
                fixture.layer_map(3, layer, 2));
    }
  }
  {
    SCOPED_TRACE("the classic call replaces as it always did");
    TempDir dir;
    write_file(dir.file("run.map"), fixture.bytes());
    write_file(dir.file("run-lay-2.map"), std::string(5000, 'o'));
    // The classic answers: 3 layers, 1 map, layer 2.
    const RunResult run = run_plysect({"run.map"}, "3\n1\n2\n", dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir.file("run-lay-2.map")), fixture.layer_map(3, 2, 2));
  }
}

TEST(Options, BatchRecipesDoNotOverwriteEachOther) {
  // Two years of one run into one folder keep their layer maps apart; two
  // folders' run.map into one folder meet, and the second run is refused
  // instead of replacing the first one's maps.
  const MapFixture year_2019 = make_fixture(1, 4, 2);
  const MapFixture year_2020 = make_fixture(2, 4, 3);
  TempDir dir;
  std::filesystem::create_directories(dir.file("runs/a"));
  std::filesystem::create_directories(dir.file("runs/b"));
  std::filesystem::create_directory(dir.file("layers"));
  write_file(dir.file("runs/estuary.2019.map"), year_2019.bytes());
  write_file(dir.file("runs/estuary.2020.map"), year_2020.bytes());
  write_file(dir.file("runs/a/run.map"), year_2019.bytes());
  write_file(dir.file("runs/b/run.map"), year_2020.bytes());
  // The same options for every input, with all maps into one folder; only the input's stem tells
  // the maps apart.
  const auto cut = [&](const std::string& input) {
    return run_plysect({"--layers=2", "--lay=all", "--output-dir=layers", "--quiet", input}, "",
                       dir.path());
  };
  // Only the last extension is dropped, so the stems "estuary.2019" and "estuary.2020" differ.
  EXPECT_EQ(cut("runs/estuary.2019.map").status, 0);
  EXPECT_EQ(cut("runs/estuary.2020.map").status, 0);
  EXPECT_EQ(read_file(dir.file("layers/estuary.2019-lay-2.map")), year_2019.layer_map(2, 2, 2));
  EXPECT_EQ(read_file(dir.file("layers/estuary.2020-lay-2.map")), year_2020.layer_map(2, 2, 3));

  // runs/a/run.map and runs/b/run.map share the stem "run" and hence the map names in layers.
  EXPECT_EQ(cut("runs/a/run.map").status, 0);
  const RunResult second = cut("runs/b/run.map");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err,
            "plysect: layers/run-lay-1.map exists; --overwrite replaces it\n"
            "plysect: layers/run-lay-2.map exists; --overwrite replaces it\n");
  // The first run's map is kept as it was.
  EXPECT_EQ(read_file(dir.file("layers/run-lay-1.map")), year_2019.layer_map(2, 1, 2));
}

TEST(Options, NamesAreTakenLiterally) {
  TempDir dir;
  const MapFixture plain = make_fixture(1, 2, 1);
  const MapFixture blank = make_fixture(1, 2, 2);
  write_file(dir.file("a.map"), plain.bytes());
  write_file(dir.file("lead.map"), plain.bytes());
  // The name with a leading blank holds a 2-block fixture, the one without it a 1-block one, so
  // the map shows which file was read.
  write_file(dir.file(" lead.map"), blank.bytes());
  {
    SCOPED_TRACE("a trailing blank is part of the name");
    // The name with its trailing blank does not exist, and --info fails on it with status 29.
    const RunResult run = run_plysect({"--info", "a.map "}, "", dir.path());
    EXPECT_EQ(run.status, 29);
    EXPECT_TRUE(
        run.err.starts_with("plysect: No such file or directory\n"
                            "plysect: severe (29): file not found, unit 10, file " +
                            dir.file("a.map ") + "\n"))
        << run.err;
  }
  {
    SCOPED_TRACE("a leading blank is part of the name, and of its layer maps' names");
    const RunResult run =
        run_plysect({"--quiet", "--layers=1", "--lay=1", " lead.map"}, "", dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir.file(" lead-lay-1.map")), blank.layer_map(1, 1, 2));
    EXPECT_FALSE(file_exists(dir.file("lead-lay-1.map")));
  }
  {
    SCOPED_TRACE("the classic call keeps trimming");
    // The classic call trims the blanks, reads a.map and answers 1 layer, 1 map, layer 1.
    const RunResult run = run_plysect({"  a.map "}, "1\n1\n1\n", dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(file_exists(dir.file("a-lay-1.map")));
  }
}

TEST(Options, ASecondDoubleDashIsTheMapFile) {
  TempDir dir;
  const MapFixture fixture = make_fixture(1, 2, 1);
  write_file(dir.file("--"), fixture.bytes());
  // The first "--" ends the options; the second is the input's name, and its stem "--" before
  // "-lay-1.map" gives "---lay-1.map".
  const RunResult run =
      run_plysect({"--quiet", "--layers=2", "--lay=1", "--", "--"}, "", dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dir.file("---lay-1.map")), fixture.layer_map(2, 1, 1));
}

TEST(Options, AListOfMoreThanFourBillionLayersIsRefused) {
  // Counted in 32 bits, 2^32 + 1 layers would be 1 map, cut with status 0.
  TempDir dir;
  write_file(dir.file("run.map"), make_fixture(1, 3, 1).bytes());
  // Two ranges of 2147483647 layers and three more make 4294967297, that is 2^32 + 1.
  const RunResult run = run_plysect(
      {"--quiet", "--layers=3", "--lay=1-2147483647,1-2147483647,1-3", "run.map"}, "", dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "plysect: invalid layer list '1-2147483647,1-2147483647,1-3': more than 2147483647 "
            "layers\nTry 'plysect --help'.\n");
  EXPECT_EQ(files_under(dir.path()), std::set<std::string>{"run.map"});
}

// Holds an exclusive lock on a file, as another run writing it would.
class LockHolder {
 public:
  // O_CLOEXEC keeps the descriptor, and with it the lock, out of the binary run by the test. A
  // lock already taken fails at once, because of LOCK_NB, as a test failure.
  explicit LockHolder(const std::string& path) : m_fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    if (m_fd < 0 || ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "cannot lock " << path;
  }
  // Closing the descriptor releases the lock.
  ~LockHolder() { ::close(m_fd); }

 private:
  int m_fd;
};

TEST(Options, AFileInUseByAnotherRunIsNamed) {
  const MapFixture fixture = make_fixture(1, 4, 2);
  TempDir dir;
  write_file(dir.file("run.map"), fixture.bytes());
  std::filesystem::create_directory(dir.file("layers"));
  write_file(dir.file("layers/run-lay-1.map"), "being written");
  // The lock is held for the whole run, as the const object lives to the end of the test.
  const LockHolder other_run(dir.file("layers/run-lay-1.map"));
  const RunResult run = run_plysect(
      {"--quiet", "--overwrite", "--layers=2", "--lay=1", "--output-dir=layers", "run.map"}, "",
      dir.path());
  // Status 30 on unit 11, map 1; "Resource temporarily unavailable" is the system's text for a
  // lock that is held elsewhere.
  EXPECT_EQ(run.status, 30);
  EXPECT_TRUE(
      run.err.starts_with("plysect: layers/run-lay-1.map is in use by another run\n"
                          "plysect: Resource temporarily unavailable\n"
                          "plysect: severe (30): open failure, unit 11, file " +
                          dir.file("layers/run-lay-1.map") + "\n"))
      << run.err;
  // The locked file is left as it was, despite --overwrite.
  EXPECT_EQ(read_file(dir.file("layers/run-lay-1.map")), "being written");
}

// A layer map that is the input itself, through a symbolic or a hard link, is
// said to be so before any layer map is opened: error 30 on its unit, the
// input intact, no other layer map made, in both formats and with --resume.
TEST(Options, ALayerMapThatIsTheInputIsRefused) {
  const MapFixture fixture = make_fixture(1, 4, 2);
  struct Case {
    const char* what;
    bool hard_link;
    std::vector<std::string> options;
    // With --lay=2,1, layer 1 is the second map asked for and so takes unit 12.
    const char* map;  // the link's name; the second map asked for, unit 12
  };
  const std::vector<Case> cases = {
      {"symbolic link", false, {"--overwrite"}, "run-lay-1.map"},
      {"hard link", true, {"--overwrite"}, "run-lay-1.map"},
      {"resumed", false, {"--resume"}, "run-lay-1.map"},
      {"netcdf", false, {"--overwrite", "--format=netcdf"}, "run-lay-1.nc"},
      {"netcdf, hard link", true, {"--overwrite", "--format=netcdf"}, "run-lay-1.nc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.file("run.map"), fixture.bytes());
    if (c.hard_link) {
      ASSERT_EQ(::link(dir.file("run.map").c_str(), dir.file(c.map).c_str()), 0);
    } else {
      ASSERT_EQ(::symlink("run.map", dir.file(c.map).c_str()), 0);
    }
    // Layer 2 comes first; its map not being made shows that the check runs before any map is
    // opened.
    std::vector<std::string> args = {"--quiet", "--layers=2", "--lay=2,1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("run.map");
    const RunResult run = run_plysect(args, "", dir.path());
    EXPECT_EQ(run.status, 30);
    EXPECT_TRUE(run.err.starts_with(std::string("plysect: ") + c.map +
                                    " is the input file itself\n"
                                    "plysect: severe (30): open failure, unit 12, file " +
                                    dir.file(c.map) + "\n"))
        << run.err;
    EXPECT_EQ(read_file(dir.file("run.map")), fixture.bytes());
    EXPECT_FALSE(file_exists(dir.file("run-lay-2.map")));
    EXPECT_FALSE(file_exists(dir.file("run-lay-2.nc")));
  }
}

TEST(Options, InfoReadsALayerMapThatAnotherRunIsWriting) {
  // A layer map part-way through its second block, locked by its writer.
  const MapFixture fixture = make_fixture(1, 4, 2);
  TempDir dir;
  // A layer map of 2 segments over 2 layers holds 1 segment: each block is a 4-byte time and one
  // 4-byte value.
  const std::string map = fixture.layer_map(2, 1, 2);
  // 3 bytes short of the end: the second block has 5 of its 12 bytes, which leaves 1 whole block
  // and 9 bytes missing.
  write_file(dir.file("run-lay-1.map"), map.substr(0, map.size() - 3));
  // --info only reads, and the writer's lock does not stop it.
  const LockHolder writer(dir.file("run-lay-1.map"));
  const RunResult run = run_plysect({"--info", "run-lay-1.map"}, "", dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("\ntime blocks:            1\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nends on block boundary: no\ncut-short bytes:        9\n"),
            std::string::npos)
      << run.out;
}

TEST(Options, AClosedPipeOnStandardOutputIsErrorThirtyEight) {
  // Many progress lines into `head`, which leaves after 100 bytes: the next
  // write meets a pipe without reader.
  const MapFixture fixture = make_fixture(1, 2, 6000);
  TempDir dir;
  write_file(dir.file("many.map"), fixture.bytes());
  // The status of the binary, not of head, is the run's, through PIPESTATUS[0].
  const RunResult run =
      testing::run_command({"bash", "-c",
                            "\"$0\" --layers=2 --lay=1 many.map | head -c 100 >/dev/null; "
                            "exit \"${PIPESTATUS[0]}\"",
                            testing::plysect_binary()},
                           "", dir.path());
  // Status 38 for the failed write, on unit -1 (standard output).
  EXPECT_EQ(run.status, 38);
  EXPECT_TRUE(
      run.err.starts_with("plysect: Broken pipe\n"
                          "plysect: severe (38): error during write, unit -1, file CONOUT$\n"))
      << run.err;
  // The layer map holds its header and whole blocks.
  const std::string map = read_file(dir.file("many-lay-1.map"));
  const std::string header = fixture.layer_header(2, 1);
  ASSERT_GE(map.size(), header.size());
  // A layer block of 2 segments in 2 layers is 4 bytes of time and one 4-byte value, so whole
  // blocks leave no remainder.
  EXPECT_EQ((map.size() - header.size()) % (4 + 4), 0u) << map.size();
  // The map is exactly the start of the full one: nothing past the last whole block, and nothing
  // wrong before it.
  EXPECT_EQ(map, fixture.layer_map(2, 1, 6000).substr(0, map.size()));
}

}  // namespace
}  // namespace plysect
