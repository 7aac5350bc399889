// --stats through the real binary: the table of a map file's values against
// an oracle that reads the file with numpy (in float64), from a file and
// from a pipe, with selections, per layer, with NaN, inf and a missing
// value; the JSON parsed back by Python's json module; the text table as it
// is printed; the warnings and refusals of a run that reads.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tests/map_fixture.h"
#include "tests/test_support.h"

namespace plysect {
namespace {

using testing::MapFixture;
using testing::read_file;
using testing::run_command;
using testing::run_plysect;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

constexpr const char* k_python = "/usr/bin/python3";

bool numpy_available() {
  static const bool available = run_command({k_python, "-c", "import numpy"}, "").status == 0;
  return available;
}

std::size_t files_in(const std::string& path) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path)) ++count;
  return count;
}

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// 3 substances, 3 layers of 2 segments, 5 blocks 1000 s apart (so that a
// block's time is not its number). Substance 2 (OXY) turns NaN in block 3
// (layer 1) and block 5 (layer 3, a NaN with a sign and a payload);
// substance 3 has +inf and -inf and is NaN all through layer 2; substance 1
// has the missing value -999 in blocks 2 and 4 and a value near the float
// maximum in every block of its last segment, whose sum in float would
// overflow.
MapFixture stats_fixture() {
  MapFixture fixture;
  fixture.names = {"Salinity", "OXY", "Chl a"};
  fixture.noseg = 6;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (int b = 0; b < 5; ++b) {
    fixture.itimes.push_back(1000 * b + 500);
    std::vector<std::uint32_t> block;
    for (int seg = 0; seg < 6; ++seg) {
      for (int k = 0; k < 3; ++k) {
        float value = static_cast<float>(b + 1) * 0.3F + static_cast<float>(seg) * 1.25F -
                      static_cast<float>(k) * 3.1F;
        if (k == 0 && seg == 5) value = 3.0e38F;
        if (k == 0 && seg == 3 && (b == 1 || b == 3)) value = -999.0F;
        if (k == 1 && seg == 1 && b == 2) value = nan;
        std::uint32_t raw = bits(value);
        if (k == 1 && seg == 4 && b == 4) raw = 0xFFC00123;  // a negative NaN with a payload
        if (k == 2 && (seg == 2 || seg == 3)) raw = bits(nan);
        if (k == 2 && seg == 0 && b == 0) raw = bits(inf);
        if (k == 2 && seg == 5 && b == 3) raw = bits(-inf);
        block.push_back(raw);
      }
    }
    fixture.values.push_back(block);
  }
  return fixture;
}

// The oracle: argv[1] is the map file, argv[2] the JSON that plysect
// printed, argv[3] what was asked (layers, lay, substances and blocks
// 0-based, missing value). It computes every row from the file with numpy,
// in float64, and prints "ok" or each difference.
constexpr const char* k_oracle = R"(
import json, sys
import numpy as np
raw = open(sys.argv[1], 'rb').read()
got = json.loads(open(sys.argv[2], encoding='ascii').read())
ask = json.loads(sys.argv[3])
notot, noseg = (int(x) for x in np.frombuffer(raw, '<i4', 2, 160))
names = [raw[168 + 20 * k:188 + 20 * k].decode('latin-1').rstrip(' \0') for k in range(notot)]
head = 168 + 20 * notot
size = 4 + 4 * notot * noseg
n = (len(raw) - head) // size
blocks = np.frombuffer(raw, np.uint8, n * size, head).reshape(n, size)
times = blocks[:, :4].copy().view('<i4').ravel()
values = blocks[:, 4:].copy().view('<f4').reshape(n, noseg, notot)
kept = [b for b in (ask['blocks'] if ask['blocks'] is not None else range(n)) if b < n]
kept = np.array(kept, dtype=np.int64)
mv = ask['missing']
rows = []
for k in (ask['substances'] if ask['substances'] is not None else range(notot)):
    for layer in (ask['lay'] or [None]):
        v = values[kept][:, :, k]
        if layer is not None:
            nsegl = noseg // ask['layers']
            v = v[:, (layer - 1) * nsegl:layer * nsegl]
        nan = np.isnan(v)
        missing = (v == np.float32(mv)) if mv is not None else np.zeros(v.shape, bool)
        finite = np.isfinite(v) & ~missing
        row = {'substance': k + 1, 'name': names[k], 'layer': layer, 'count': int(v.size),
               'nan': int(nan.sum()), 'inf': int(np.isinf(v).sum()),
               'missing': int(missing.sum()), 'min': None, 'mean': None, 'max': None,
               'first_nan_block': None, 'first_nan_time': None}
        if finite.any():
            row['min'] = v[finite].min()
            row['max'] = v[finite].max()
            row['mean'] = v[finite].astype(np.float64).mean()
        with_nan = np.nonzero(nan.any(axis=1))[0]
        if len(with_nan):
            row['first_nan_block'] = int(kept[with_nan[0]]) + 1
            row['first_nan_time'] = int(times[kept[with_nan[0]]])
        rows.append(row)
wrong = []
def differ(what, a, b):
    wrong.append(f'{what}: plysect {a!r}, oracle {b!r}')
for key, want in (('layers', ask['layers']), ('time_blocks', len(kept))):
    if got.get(key) != want: differ(key, got.get(key), want)
if (got['missing_value'] is None) != (mv is None) or (
        mv is not None and np.float32(got['missing_value']) != np.float32(mv)):
    differ('missing_value', got['missing_value'], mv)
if len(got['rows']) != len(rows):
    differ('rows', len(got['rows']), len(rows))
for g, w in zip(got['rows'], rows):
    for key, want in w.items():
        have = g.get(key, 'absent')
        if want is None or have is None:
            same = have is None and want is None
        elif key in ('min', 'max'):
            same = np.float32(have) == want  # bit for bit as a float32
        elif key == 'mean':
            same = abs(have - want) <= 1e-12 * max(1.0, abs(want))
        else:
            same = have == want
        if not same: differ(f"substance {w['substance']} layer {w['layer']} {key}", have, want)
print('\n'.join(wrong) if wrong else 'ok')
)";

struct OracleCase {
  std::string what;
  std::vector<std::string> options = {};  // besides --stats --json
  // What the oracle is told: the layers, --lay, the substances and blocks
  // (0-based; "null" for all) and the missing value, as JSON values.
  std::string layers = "null";
  std::string lay = "null";
  std::string substances = "null";
  std::string blocks = "null";
  std::string missing = "null";
  bool pipe = false;
  bool cut_short = false;  // half a block after the last whole one
  std::string err = {};    // standard error, exactly
};

// Runs each case on `bytes` (with `half_block` after them where the case
// cuts the input short) and checks plysect's JSON with the oracle.
void expect_rows_of_oracle(const std::string& bytes, const std::string& half_block,
                           const std::vector<OracleCase>& cases) {
  for (const OracleCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string input = bytes;
    if (c.cut_short) input += half_block;
    write_file(dir.file("run.map"), input);
    RunResult run;
    std::vector<std::string> args = {"--stats", "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    if (c.pipe) {
      std::string command = "cat run.map | '" + testing::plysect_binary() + "'";
      for (const std::string& arg : args) command += " '" + arg + "'";
      run = run_command({"/bin/sh", "-c", command + " /dev/stdin"}, "", dir.path());
    } else {
      args.push_back("run.map");
      run = run_plysect(args, "", dir.path());
    }
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, c.err);
    // JSON for scripts: line feeds only.
    EXPECT_EQ(run.out.find('\r'), std::string::npos);
    write_file(dir.file("out.json"), run.out);
    const std::string ask = "{\"layers\": " + c.layers + ", \"lay\": " + c.lay +
                            ", \"substances\": " + c.substances + ", \"blocks\": " + c.blocks +
                            ", \"missing\": " + c.missing + "}";
    const RunResult oracle =
        run_command({k_python, "-c", k_oracle, dir.file("run.map"), dir.file("out.json"), ask}, "");
    EXPECT_EQ(oracle.status, 0) << oracle.err;
    EXPECT_EQ(oracle.out, "ok\n") << run.out;
    // Nothing is written beside the input.
    EXPECT_EQ(files_in(dir.path()), 2U);
  }
}

TEST(ValueStats, EveryRowMatchesTheOracle) {
  if (!numpy_available()) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
  const std::string bytes = stats_fixture().bytes();
  const std::string past_end =
      "plysect: warning: the input has 5 time blocks; it holds 0 of the 2 blocks asked for\n";
  const std::vector<OracleCase> cases = {
      {.what = "everything"},
      {.what = "everything from a pipe", .pipe = true},
      {.what = "layers checked, no rows per layer", .options = {"--layers=3"}, .layers = "3"},
      {.what = "per layer, in the order asked",
       .options = {"--layers=3", "--lay=3,1,2"},
       .layers = "3",
       .lay = "[3, 1, 2]"},
      {.what = "per layer from a pipe",
       .options = {"--layers=3", "--lay=all"},
       .layers = "3",
       .lay = "[1, 2, 3]",
       .pipe = true},
      {.what = "substances and blocks",
       .options = {"--layers=3", "--lay=2,3", "--substances=chl a,1", "--blocks=2-5/2"},
       .layers = "3",
       .lay = "[2, 3]",
       .substances = "[2, 0]",
       .blocks = "[1, 3]"},
      {.what = "blocks from a pipe",
       .options = {"--substances=2", "--blocks=4-"},
       .substances = "[1]",
       .blocks = "[3, 4]",
       .pipe = true},
      {.what = "the missing value",
       .options = {"--missing-value=-999", "--layers=3", "--lay=2"},
       .layers = "3",
       .lay = "[2]",
       .missing = "-999"},
      {.what = "a missing value that no value has",
       .options = {"--missing-value=7.5"},
       .missing = "7.5"},
      {.what = "a block cut short",
       .options = {"--layers=3", "--lay=1"},
       .layers = "3",
       .lay = "[1]",
       .cut_short = true,
       .err = "plysect: warning: the input ends 45 bytes into time block 6; that block is left "
              "out\n"},
      {.what = "a block cut short, from a pipe",
       .pipe = true,
       .cut_short = true,
       .err = "plysect: warning: the input ends 45 bytes into time block 6; that block is left "
              "out\n"},
      {.what = "no block kept", .options = {"--blocks=9,10"}, .blocks = "[8, 9]", .err = past_end},
  };
  // Half a block: its time and 41 bytes of values.
  expect_rows_of_oracle(bytes, bytes.substr(bytes.size() - 72, 45), cases);
}

// A fixture whose blocks are large (7 substances, 2 layers of 5000
// segments, 3 blocks): the values of a segment fold several at once, a
// substance count that does not divide into those leaves some over, and a
// file's stretches and a pipe's pieces end part-way through a segment. Every
// kind of value turns up in every substance at scattered places: NaN (with a
// sign and a payload too), +inf and -inf, the missing value -999, +0.0 and
// -0.0, subnormals and a value near the float maximum (of one sign: sums
// that cancel it lose the small values, by how much depends on the order of
// the additions); substance 4 is NaN all through layer 2 of block 2.
MapFixture large_fixture() {
  MapFixture fixture;
  fixture.names = {"A", "B", "C", "D", "E", "F", "G"};
  constexpr int k_segments = 10000;
  fixture.noseg = k_segments;
  const std::uint32_t odd_values[] = {
      bits(std::numeric_limits<float>::quiet_NaN()),
      0xFFC00123,  // a negative NaN with a payload
      bits(std::numeric_limits<float>::infinity()),
      bits(-std::numeric_limits<float>::infinity()),
      bits(-999.0F),
      bits(0.0F),
      bits(-0.0F),
      0x00000003,  // subnormal
      0x807FFFFF,  // negative subnormal
      bits(3.0e38F),
  };
  std::uint32_t state = 12345;
  const auto next = [&state] {
    state = state * 1664525U + 1013904223U;
    return state >> 8;
  };
  for (int b = 0; b < 3; ++b) {
    fixture.itimes.push_back(7200 * b + 60);
    std::vector<std::uint32_t> block;
    for (int seg = 0; seg < k_segments; ++seg) {
      for (int k = 0; k < 7; ++k) {
        const std::uint32_t draw = next();
        std::uint32_t raw = bits(static_cast<float>(static_cast<int>(draw % 200001) - 100000) *
                                 0.0137F * static_cast<float>(k + 1));
        // About one value in 40 of a substance is an odd one, more for some.
        if (draw % (40 - 4 * static_cast<std::uint32_t>(k)) == 7)
          raw = odd_values[(draw >> 7) % 10];
        if (k == 3 && b == 1 && seg >= k_segments / 2) raw = odd_values[0];
        block.push_back(raw);
      }
    }
    fixture.values.push_back(block);
  }
  return fixture;
}

TEST(ValueStats, LargeBlocksMatchTheOracle) {
  if (!numpy_available()) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
  const std::string bytes = large_fixture().bytes();
  const std::vector<OracleCase> cases = {
      {.what = "everything"},
      {.what = "everything from a pipe", .pipe = true},
      {.what = "per layer", .options = {"--layers=2", "--lay=2,1"}, .layers = "2", .lay = "[2, 1]"},
      {.what = "per layer from a pipe",
       .options = {"--layers=2", "--lay=all"},
       .layers = "2",
       .lay = "[1, 2]",
       .pipe = true},
      {.what = "substances picked, blocks",
       .options = {"--layers=2", "--lay=1", "--substances=7,B,5", "--blocks=1,3"},
       .layers = "2",
       .lay = "[1]",
       .substances = "[6, 1, 4]",
       .blocks = "[0, 2]"},
      {.what = "the missing value",
       .options = {"--missing-value=-999", "--layers=2", "--lay=all"},
       .layers = "2",
       .lay = "[1, 2]",
       .missing = "-999"},
      {.what = "a missing value of zero takes both zeros",
       .options = {"--missing-value=0", "--substances=2-6"},
       .substances = "[1, 2, 3, 4, 5]",
       .missing = "0"},
      {.what = "a block cut short in its first layer",
       .options = {"--layers=2", "--lay=all"},
       .layers = "2",
       .lay = "[1, 2]",
       .cut_short = true,
       .err = "plysect: warning: the input ends 100007 bytes into time block 4; that block is "
              "left out\n"},
      {.what = "a block cut short, from a pipe",
       .pipe = true,
       .cut_short = true,
       .err = "plysect: warning: the input ends 100007 bytes into time block 4; that block is "
              "left out\n"},
  };
  // Its time and 100003 bytes of values: the last one is cut too.
  expect_rows_of_oracle(bytes, bytes.substr(bytes.size() - 280004, 100007), cases);
}

// The table as a person reads it: a heading, a row per substance, numbers to
// the right, "-" where there is nothing to show.
TEST(ValueStats, TheTextTableLinesUpItsColumns) {
  MapFixture fixture;
  fixture.names = {"Salinity", "OXY"};
  fixture.noseg = 2;
  fixture.itimes = {0, 3600};
  const std::uint32_t nan = bits(std::numeric_limits<float>::quiet_NaN());
  const std::uint32_t inf = bits(std::numeric_limits<float>::infinity());
  fixture.values = {{bits(1.5F), bits(2.0F), bits(3.0F), nan},
                    {bits(0.25F), inf, bits(-1.0F), bits(4.0F)}};
  TempDir dir;
  write_file(dir.file("run.map"), fixture.bytes());
  const RunResult run = run_plysect({"--stats", "run.map"}, "", dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "substance   values  NaN  inf  min    mean  max  first NaN\n"
            "1 Salinity       4    0    0   -1  0.9375    3  -\n"
            "2 OXY            4    1    1    2       3    4  block 1 at 0 s\n");

  // Per layer, with the missing value's column; a row without a finite value.
  const RunResult layers = run_plysect(
      {"--stats", "--layers=2", "--lay=2", "--missing-value=4", "run.map"}, "", dir.path());
  EXPECT_EQ(layers.status, 0) << layers.err;
  EXPECT_EQ(layers.out,
            "substance   layer  values  NaN  inf  missing  min  mean  max  first NaN\n"
            "1 Salinity      2       2    0    0        0   -1     1    3  -\n"
            "2 OXY           2       2    1    0        1    -     -    -  block 1 at 0 s\n");
}

// --info --json: the summary's facts as JSON, read back by Python and
// compared whole with what the fixture holds.
TEST(ValueStats, InfoAsJsonHoldsTheSummary) {
  if (!numpy_available()) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
  TempDir dir;
  MapFixture fixture = stats_fixture();
  fixture.names[1] = "O\"X\\Y\xE9";  // quoted, escaped and past ASCII
  write_file(dir.file("run.map"), fixture.bytes());
  write_file(dir.file("run-lay-3.map"), "");
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--info", "--json", "run.map"},
       R"({"titles": ["Test run", "Second title line", "Third title line", "Fourth title line"],
           "notot": 3, "noseg": 6, "layers": null, "segments_per_layer": null,
           "substances": ["Salinity", "O\"X\\Y\u00e9", "Chl a"],
           "file_size": 608, "block_size": 76, "time_blocks": 5, "first_time": 500,
           "last_time": 4500, "time_step": 1000, "steps_equal": true,
           "ends_on_block_boundary": true, "cut_short_bytes": 0})"},
      {{"--json", "--info", "--layers=3", "--lay=2,3", "--substances=3,2", "--blocks=2-/2",
        "run.map"},
       R"({"titles": ["Test run", "Second title line", "Third title line", "Fourth title line"],
           "notot": 3, "noseg": 6, "layers": 3, "segments_per_layer": 2,
           "substances": ["Salinity", "O\"X\\Y\u00e9", "Chl a"],
           "file_size": 608, "block_size": 76, "time_blocks": 5, "first_time": 500,
           "last_time": 4500, "time_step": 1000, "steps_equal": true,
           "ends_on_block_boundary": true, "cut_short_bytes": 0,
           "kept_substances": [{"substance": 3, "name": "Chl a"},
                               {"substance": 2, "name": "O\"X\\Y\u00e9"}],
           "kept_blocks": [2, 4],
           "layer_maps": [{"layer": 2, "name": "run-lay-2.map", "size": 248, "exists": false},
                          {"layer": 3, "name": "run-lay-3.map", "size": 248, "exists": true}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const RunResult run = run_plysect(c.args, "", dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.find('\r'), std::string::npos);
    write_file(dir.file("out.json"), run.out);
    const RunResult compared =
        run_command({k_python, "-c",
                     "import json, sys\n"
                     "got = json.loads(open(sys.argv[1], encoding='ascii').read())\n"
                     "want = json.loads(sys.argv[2])\n"
                     "print('same' if got == want and list(got) == list(want) else got)\n",
                     dir.file("out.json"), c.want},
                    "");
    EXPECT_EQ(compared.out, "same\n") << run.out << compared.err;
  }
}

// A run that reads refuses as a cut does: the layers that do not divide the
// segments, a substance the header lacks, a missing file; nothing on
// standard output.
TEST(ValueStats, RefusalsOfARunThatReads) {
  TempDir dir;
  write_file(dir.file("run.map"), stats_fixture().bytes());
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;  // what standard error starts with
  } cases[] = {
      {{"--stats", "--layers=4", "run.map"}, 1, " noseg not a multiple of Nr layers !"},
      {{"--stats", "--layers=0", "run.map"}, 1, " Nr layers too small !"},
      {{"--stats", "--json", "--substances=NH4", "run.map"},
       1,
       "plysect: no substance is named 'NH4'\n"},
      {{"--stats", "--layers=3", "--lay=4", "run.map"}, 1, " Nr layers too large !"},
      {{"--stats", "--json", "--stats", "missing.map"}, 29, ""},
      {{"--json", "run.map"}, 1, "plysect: option '--json' needs '--info' or '--stats'\n"},
  };
  for (const auto& c : cases) {
    std::string traced;
    for (const std::string& arg : c.args) traced += arg + " ";
    SCOPED_TRACE(traced);
    const RunResult run = run_plysect(c.args, "", dir.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
  }
}

}  // namespace
}  // namespace plysect
