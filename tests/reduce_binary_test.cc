// --reduce through the real binary: the statistic files against an oracle
// written independently in numpy (float64 over the same layers), from a file
// and from a pipe, with selections, weights, NaN and missing values; the
// refusals of the command line; the rules of the files that exist
// (--overwrite, --resume), an input cut short and a run ended part-way
// through a block.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <csignal>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/map_fixture.h"
#include "tests/test_support.h"

namespace plysect {
namespace {

using testing::file_exists;
using testing::MapFixture;
using testing::read_file;
using testing::run_command;
using testing::run_plysect;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

// The oracle: reads the input map file and the statistic files, computes
// each statistic in float64 with numpy and compares: the header (with the
// fourth title given), the times, min and max bit for bit, mean and sum
// within one float32 ulp, the NaN and missing patterns exactly. Prints what
// differs; exits 0 when nothing does.
constexpr const char* k_oracle = R"PY(
import json, sys
import numpy as np

a = json.loads(sys.argv[1])
raw = open(a["input"], "rb").read()
notot = int(np.frombuffer(raw, "<i4", 1, 160)[0])
noseg = int(np.frombuffer(raw, "<i4", 1, 164)[0])
head = 168 + 20 * notot
names = [raw[168 + 20 * k:188 + 20 * k] for k in range(notot)]
block = 4 + 4 * notot * noseg
nblocks = (len(raw) - head) // block
nlay = a["nlay"]
nsegl = noseg // nlay
times = [int(np.frombuffer(raw, "<i4", 1, head + b * block)[0]) for b in range(nblocks)]
values = np.stack([np.frombuffer(raw, "<f4", notot * noseg, head + b * block + 4)
                   for b in range(nblocks)]).reshape(nblocks, nlay, nsegl, notot)
subs = a["substances"] if a["substances"] is not None else list(range(notot))
blocks = a["blocks"] if a["blocks"] is not None else list(range(nblocks))
layers = [l - 1 for l in a["layers"]]
x = values[blocks][:, layers][:, :, :, subs].astype(np.float64)
w = np.array(a["weights"] if a["weights"] else [1.0] * len(layers), dtype=np.float64)
w = w.reshape(1, len(layers), 1, 1)
missing = np.isnan(x)
if a["missing"] is not None:
    missing |= x == np.float64(np.float32(a["missing"]))
fill = np.float32(a["missing"]) if a["missing"] is not None else np.float32(np.nan)
weighs = ~missing & (w > 0)
total = np.where(weighs, w, 0.0).sum(axis=1)
wsum = np.where(weighs, w * np.where(weighs, x, 0.0), 0.0).sum(axis=1)
with np.errstate(all="ignore"):
    expect = {
        "sum": np.where(total > 0, wsum, np.nan),
        "mean": np.where(total > 0, wsum / np.where(total > 0, total, 1), np.nan),
        "min": np.ma.array(x, mask=missing).min(axis=1).filled(np.nan),
        "max": np.ma.array(x, mask=missing).max(axis=1).filled(np.nan),
    }
absent = {"sum": total == 0, "mean": total == 0,
          "min": missing.all(axis=1), "max": missing.all(axis=1)}
bad = []
for stat, path in a["outputs"].items():
    out = open(path, "rb").read()
    title = a["fourth"][stat].ljust(40).encode()
    want_head = raw[:120] + title + np.int32(len(subs)).tobytes() + np.int32(nsegl).tobytes() \
        + b"".join(names[s] for s in subs)
    if out[:len(want_head)] != want_head:
        bad.append(f"{stat}: header differs")
        continue
    ob = 4 + 4 * len(subs) * nsegl
    body = out[len(want_head):]
    if len(body) != ob * len(blocks):
        bad.append(f"{stat}: {len(body)} bytes of blocks, not {ob * len(blocks)}")
        continue
    for i, b in enumerate(blocks):
        t = int(np.frombuffer(body, "<i4", 1, i * ob)[0])
        if t != times[b]:
            bad.append(f"{stat}: block {i} at time {t}, not {times[b]}")
    got = np.stack([np.frombuffer(body, "<f4", len(subs) * nsegl, i * ob + 4)
                    for i in range(len(blocks))]).reshape(len(blocks), nsegl, len(subs))
    e = expect[stat]
    hole = absent[stat]
    gbits = got.view("<u4")
    fbits = np.full(got.shape, fill, dtype="<f4").view("<u4")
    if np.isnan(fill):
        hole_ok = np.isnan(got[hole]).all()
    else:
        hole_ok = (gbits[hole] == fbits[hole]).all()
    if not hole_ok:
        bad.append(f"{stat}: {int(hole.sum())} missing places not all {fill}")
    present = ~hole
    nan_e = np.isnan(e) & present
    if not (np.isnan(got[nan_e]).all() and not np.isnan(got[present & ~nan_e]).any()):
        bad.append(f"{stat}: NaN pattern differs")
    ok = present & ~nan_e
    g = got[ok].astype(np.float64)
    ee = e[ok]
    if stat in ("min", "max"):
        same = got[ok].view("<u4") == ee.astype(np.float32).view("<u4")
    else:
        with np.errstate(all="ignore"):
            e32 = ee.astype(np.float32)
            same = (g == ee) | (np.isinf(e32) & (got[ok] == e32)) | \
                (np.abs(g - ee) <= np.spacing(np.abs(e32)).astype(np.float64))
    if not same.all():
        k = np.argmin(same)
        bad.append(f"{stat}: {int((~same).sum())} values differ, first {g[k]!r} vs {ee[k]!r}")
    if present.sum() == 0:
        bad.append(f"{stat}: nothing present to compare")
print("\n".join(bad))
sys.exit(1 if bad else 0)
)PY";

const char* k_python = "/usr/bin/python3";

bool oracle_ready() {
  return file_exists(k_python) && run_command({k_python, "-c", "import numpy"}, "").status == 0;
}

std::string json_list(const std::vector<std::int32_t>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    text += (i > 0 ? "," : "") + std::to_string(items[i]);
  }
  return text + "]";
}

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// `blocks` blocks of `notot` substances of `nlay` layers of `nsegl`
// segments: values of many magnitudes and signs, with NaNs, the missing
// value -999, infinities and zeros scattered; segment 1 of every layer is
// NaN and segment 2 is -999 (every layer missing there), and in segment 3
// only layer 2 has a value.
MapFixture reduction_fixture(std::int32_t notot, std::int32_t nlay, std::int32_t nsegl,
                             std::size_t blocks) {
  MapFixture fixture;
  for (std::int32_t k = 1; k <= notot; ++k)
    fixture.names.push_back("Substance " + std::to_string(k));
  fixture.noseg = nlay * nsegl;
  std::mt19937 random(4711);
  std::uniform_real_distribution<float> mantissa(-1.0F, 1.0F);
  std::uniform_int_distribution<int> exponent(-20, 30);
  std::uniform_int_distribution<int> kind(0, 99);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (std::size_t b = 0; b < blocks; ++b) {
    fixture.itimes.push_back(static_cast<std::int32_t>(3600 * (b + 1)));
    std::vector<std::uint32_t> values;
    for (std::int32_t l = 0; l < nlay; ++l) {
      for (std::int32_t s = 0; s < nsegl; ++s) {
        for (std::int32_t k = 0; k < notot; ++k) {
          float value = std::ldexp(mantissa(random), exponent(random));
          const int roll = kind(random);
          if (roll < 5) value = nan;
          if (roll >= 5 && roll < 10) value = -999.0F;
          if (roll == 10) value = inf;
          if (roll == 11) value = -inf;
          if (roll == 12) value = 0.0F;
          if (s == 0) value = nan;
          if (s == 1) value = -999.0F;
          if (s == 2 && l != 1) value = (l % 2 == 0) ? nan : -999.0F;
          values.push_back(bits(value));
        }
      }
    }
    fixture.values.push_back(values);
  }
  return fixture;
}

void expect_oracle_statistics(const MapFixture& fixture, std::int32_t nlay);

struct OracleCase {
  const char* what;
  std::vector<std::string> options;  // beside --layers and --quiet
  std::vector<std::string> statistics;
  std::vector<std::int32_t> layers;  // reduced, in order
  std::string weights;               // JSON list, or "null"
  std::string missing;               // JSON number, or "null"
  std::string substances;            // 0-based JSON list, or "null"
  std::string blocks;                // 0-based JSON list, or "null"
  std::string fourth;                // the fourth title, "{}" for the statistic
};

// Small blocks are read through and reduced layer by layer; larger ones
// (here 2.88 MB: tiles of 3 or 2 to a layer, the last shorter, or 1 for one
// layer) tile by tile from a file, layer by layer from a pipe: each way
// equals the oracle, and a pipe's statistics are the file's, byte for byte.
TEST(Reduce, StatisticsEqualTheOracleFromAFileAndAPipe) {
  if (!oracle_ready()) GTEST_SKIP() << "needs /usr/bin/python3 with numpy";
  constexpr std::int32_t k_nlay = 6;
  for (const std::int32_t nsegl : {40, 40000}) {
    SCOPED_TRACE(std::to_string(nsegl) + " segments a layer");
    expect_oracle_statistics(reduction_fixture(3, k_nlay, nsegl, 4), k_nlay);
  }
}

void expect_oracle_statistics(const MapFixture& fixture, std::int32_t nlay) {
  TempDir dir;
  write_file(dir.file("run.map"), fixture.bytes());
  write_file(dir.file("oracle.py"), k_oracle);
  const OracleCase cases[] = {
      {"every statistic over every layer",
       {"--reduce=mean,min,max,sum"},
       {"mean", "min", "max", "sum"},
       {1, 2, 3, 4, 5, 6},
       "null",
       "null",
       "null",
       "null",
       "{} of layers 1-6"},
      {"a missing value, layers in another order",
       {"--reduce=max,mean", "--lay=5,2,3", "--missing-value=-999"},
       {"max", "mean"},
       {5, 2, 3},
       "null",
       "-999",
       "null",
       "null",
       "{} of layers 5,2-3"},
      {"weights, one of them 0",
       {"--reduce=sum, mean", "--lay=1-4", "--weights=0.5,0.25,0,0.125", "--missing-value=-999"},
       {"sum", "mean"},
       {1, 2, 3, 4},
       "[0.5,0.25,0,0.125]",
       "-999",
       "null",
       "null",
       "{} of layers 1-4"},
      {"a selection of substances and blocks",
       {"--reduce=min,mean", "--lay=2,4,6", "--substances=3,1", "--blocks=2,4", "--weights=1,2,3"},
       {"min", "mean"},
       {2, 4, 6},
       "[1,2,3]",
       "null",
       "[2,0]",
       "[1,3]",
       "{} of layers 2,4,6"},
      {"one layer",
       {"--reduce=sum,max", "--lay=3", "--missing-value=-999"},
       {"sum", "max"},
       {3},
       "null",
       "-999",
       "null",
       "null",
       "{} of layer 3"},
  };
  for (const OracleCase& c : cases) {
    std::vector<std::string> from_file;
    for (const bool pipe : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (pipe ? ", from a pipe" : ", from a file"));
      std::string command = pipe ? "cat run.map | \"$0\"" : "exec \"$0\"";
      command += " --layers=" + std::to_string(nlay) + " --quiet";
      for (const std::string& option : c.options) command += " '" + option + "'";
      command += pipe ? " --output-dir=. /dev/stdin" : " run.map";
      const RunResult run =
          run_command({"sh", "-c", command, testing::plysect_binary()}, "", dir.path());
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "");
      const std::string stem = pipe ? "stdin" : "run";
      std::string outputs, fourth;
      for (const std::string& statistic : c.statistics) {
        const std::string path = dir.file(stem + "-" + statistic + ".map");
        outputs += (outputs.empty() ? "" : ",") + ("\"" + statistic + "\": \"" + path + "\"");
        std::string title = c.fourth;
        title.replace(title.find("{}"), 2, statistic);
        fourth += (fourth.empty() ? "" : ",") + ("\"" + statistic + "\": \"" + title + "\"");
      }
      const std::string args = "{\"input\": \"" + dir.file("run.map") +
                               "\", \"nlay\": " + std::to_string(nlay) +
                               ", \"layers\": " + json_list(c.layers) +
                               ", \"weights\": " + c.weights + ", \"missing\": " + c.missing +
                               ", \"substances\": " + c.substances + ", \"blocks\": " + c.blocks +
                               ", \"outputs\": {" + outputs + "}, \"fourth\": {" + fourth + "}}";
      const RunResult oracle = run_command({k_python, dir.file("oracle.py"), args}, "");
      EXPECT_EQ(oracle.status, 0) << oracle.out << oracle.err;
      // No layer map is written beside the statistics.
      EXPECT_FALSE(file_exists(dir.file(stem + "-lay-1.map")));
      for (std::size_t i = 0; i < c.statistics.size(); ++i) {
        const std::string path = dir.file(stem + "-" + c.statistics[i] + ".map");
        const std::string bytes = read_file(path);
        if (pipe) {
          EXPECT_TRUE(bytes == from_file[i]) << c.statistics[i] << ": the pipe's differ";
        } else {
          from_file.push_back(bytes);
        }
        std::remove(path.c_str());
      }
    }
  }
}

// Every refusal of the command line: its text and status 1, and no file made.
TEST(Reduce, RefusalsOfTheCommandLine) {
  TempDir dir;
  const MapFixture fixture = reduction_fixture(1, 2, 4, 1);
  write_file(dir.file("run.map"), fixture.bytes());
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--reduce=mean"}, "option '--reduce' needs '--layers'"},
      {{"--layers=2", "--reduce=mean,median"},
       "invalid statistic 'median' (mean, min, max or sum)"},
      {{"--layers=2", "--reduce="}, "invalid statistic '' (mean, min, max or sum)"},
      {{"--layers=2", "--reduce=mean,max,mean"}, "statistic 'mean' asked for twice"},
      {{"--layers=2", "--reduce=mean", "--weights=1,2,3"},
       "option '--weights' gives 3 weights for 2 layers of '--lay'"},
      {{"--layers=2", "--lay=2", "--reduce=mean", "--weights=1,2"},
       "option '--weights' gives 2 weights for 1 layer of '--lay'"},
      {{"--layers=2", "--reduce=mean", "--weights=1,-2"},
       "invalid weight '-2' (a finite number, 0 or more)"},
      {{"--layers=2", "--reduce=mean", "--weights=1,inf"},
       "invalid weight 'inf' (a finite number, 0 or more)"},
      {{"--layers=2", "--reduce=mean", "--weights=nan,1"},
       "invalid weight 'nan' (a finite number, 0 or more)"},
      {{"--layers=2", "--reduce=mean", "--weights=0,0"},
       "the weights are all 0: a mean or sum over no weight is missing everywhere"},
      {{"--layers=2", "--reduce=min,max", "--weights=1,2"},
       "option '--weights' needs mean or sum in '--reduce': min and max weigh no layer"},
      {{"--layers=2", "--weights=1,2"}, "option '--weights' needs '--reduce'"},
      {{"--layers=2", "--reduce=mean", "--format=netcdf", "--resume"},
       "option '--resume' needs '--format=map': it resumes map files only, for now"},
      {{"--layers=2", "--reduce=mean", "--format=netcdf", "--one-file"},
       "option '--reduce' cannot be given with '--one-file'"},
      {{"--layers=2", "--lay=1", "--missing-value=-999"},
       "option '--missing-value' needs '--format=netcdf'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("run.map");
    SCOPED_TRACE(testing::escaped(c.args.back()));
    const RunResult run = run_plysect(args, "", dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "plysect: " + std::string(c.error) + "\nTry 'plysect --help'.\n");
    EXPECT_EQ(run.out, "");
    for (const char* name :
         {"run-mean.map", "run-min.map", "run-max.map", "run-lay-1.map", "run-mean.nc", "run.nc"}) {
      EXPECT_FALSE(file_exists(dir.file(name))) << name;
    }
  }
}

// A statistic file that exists refuses the run without --overwrite, which
// replaces it; --resume goes on after its whole blocks, and what it ends
// with is what a run over all blocks writes.
TEST(Reduce, ExistingFilesOverwriteAndResume) {
  TempDir dir;
  const MapFixture fixture = reduction_fixture(2, 3, 10, 5);
  write_file(dir.file("run.map"), fixture.bytes());
  const std::vector<std::string> reduce = {"--layers=3", "--reduce=mean,max", "--quiet"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = reduce;
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("run.map");
    return run_plysect(args, "", dir.path());
  };
  ASSERT_EQ(with({}).status, 0);
  const std::string mean = read_file(dir.file("run-mean.map"));
  const std::string max = read_file(dir.file("run-max.map"));

  const RunResult again = with({});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "plysect: run-mean.map exists; --overwrite replaces it\n"
            "plysect: run-max.map exists; --overwrite replaces it\n");
  EXPECT_EQ(read_file(dir.file("run-mean.map")), mean);

  write_file(dir.file("run-mean.map"), "stale");
  EXPECT_EQ(with({"--overwrite"}).status, 0);
  EXPECT_EQ(read_file(dir.file("run-mean.map")), mean);

  // Resumed: the mean holds 2 blocks, the max 3 and half of the fourth.
  const std::size_t header = testing::map_header_size(2);
  const std::size_t block = testing::map_block_size(2, 10);
  write_file(dir.file("run-mean.map"), mean.substr(0, header + 2 * block));
  write_file(dir.file("run-max.map"), max.substr(0, header + 3 * block + block / 2));
  const RunResult resumed = with({"--resume"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.err, "plysect: warning: run-max.map ends " + std::to_string(block / 2) +
                             " bytes into time block 4; cut back to its 3 whole blocks\n");
  EXPECT_TRUE(read_file(dir.file("run-mean.map")) == mean);
  EXPECT_TRUE(read_file(dir.file("run-max.map")) == max);

  // A file of another reduction (its title names other layers) is not resumed.
  const RunResult other = with({"--lay=1,2", "--resume"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("cannot resume run-mean.map: its header differs from this run's"),
            std::string::npos)
      << other.err;
}

void expect_whole_blocks_when_cut_short(std::int32_t nsegl);

// An input that ends part-way through a block: the statistic files hold the
// whole blocks before it, and the warning says so, as for a cut.
TEST(Reduce, InputCutShortLeavesWholeBlocks) {
  // Small blocks, reduced layer by layer, and large ones, tile by tile.
  for (const std::int32_t nsegl : {6, 40000}) {
    SCOPED_TRACE(std::to_string(nsegl) + " segments a layer");
    expect_whole_blocks_when_cut_short(nsegl);
  }
}

void expect_whole_blocks_when_cut_short(std::int32_t nsegl) {
  TempDir dir;
  const MapFixture fixture = reduction_fixture(1, 2, nsegl, 3);
  const std::string bytes = fixture.bytes();
  const std::size_t block = testing::map_block_size(1, 2 * nsegl);
  write_file(dir.file("whole.map"), bytes.substr(0, bytes.size() - block));
  write_file(dir.file("short.map"), bytes.substr(0, bytes.size() - block / 2));
  for (const char* name : {"whole.map", "short.map"}) {
    const RunResult run =
        run_plysect({"--layers=2", "--reduce=min,sum", "--quiet", name}, "", dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    if (std::string(name) == "short.map") {
      EXPECT_EQ(run.err, "plysect: warning: the input ends " + std::to_string(block / 2) +
                             " bytes into time block 3; that block is left out\n");
    }
  }
  for (const char* statistic : {"min", "sum"}) {
    const std::string whole = read_file(dir.file(std::string("whole-") + statistic + ".map"));
    const std::string cut = read_file(dir.file(std::string("short-") + statistic + ".map"));
    EXPECT_TRUE(whole == cut) << statistic;
  }
}

// Whether strace can inject into a system call here (it needs ptrace).
bool strace_injects() {
  if (!testing::on_path("strace")) return false;
  const RunResult probe = run_command({"strace", "-f", "-o", "/dev/null", "-P", "/dev/null", "-e",
                                       "inject=openat:error=EACCES", "--", "cat", "/dev/null"},
                                      "");
  return probe.status != 0 && probe.err.find("Permission denied") != std::string::npos;
}

// A run of large blocks, reduced tile by tile, that ends part-way through a
// block, after the statistics of the tiles before it went to their writers:
// a read of one of its tiles fails, or control-C comes while that read is
// held up (under strace; the signal is sent while the run waits in it).
// The run ends with its status and each statistic file holds whole blocks
// only, those of a run that ends normally; the tiles of the block under way
// reach no file.
TEST(Reduce, EndedInTheMiddleOfATiledBlock) {
  if (!strace_injects()) GTEST_SKIP() << "needs strace able to inject into system calls";
  TempDir dir;
  // Blocks of 2.4 MB: three tiles of each of the 2 layers a block.
  const MapFixture fixture = reduction_fixture(1, 2, 300000, 3);
  write_file(dir.file("run.map"), fixture.bytes());
  const std::vector<std::string> reduce = {testing::plysect_binary(),
                                           "--layers=2",
                                           "--reduce=mean,max",
                                           "--quiet",
                                           "--overwrite",
                                           "run.map"};
  ASSERT_EQ(run_plysect({reduce.begin() + 1, reduce.end()}, "", dir.path()).status, 0);
  const std::string whole_mean = read_file(dir.file("run-mean.map"));
  const std::string whole_max = read_file(dir.file("run-max.map"));
  const std::size_t header = testing::map_header_size(1);
  const std::size_t block = testing::map_block_size(1, 300000);
  ASSERT_EQ(whole_mean.size(), header + 3 * block);
  const struct {
    const char* what;
    std::string injection;  // at the 10th read by position: a tile of block 2
    bool interrupt;         // control-C while the run waits in that read
    int status;
  } endings[] = {
      {"a failed read", "inject=pread64:error=EIO:when=10", false, 39},
      {"control-C", "inject=pread64:delay_enter=3000000:when=10", true, 130},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.what);
    std::vector<std::string> argv = {
        "strace", "-f", "-o", "/dev/null", "-P", dir.file("run.map"), "-e", ending.injection, "--"};
    argv.insert(argv.end(), reduce.begin(), reduce.end());
    testing::RunningCommand::Options options;
    options.cwd = dir.path();
    testing::RunningCommand run(argv, options);
    if (ending.interrupt) {
      // The tool is strace's child; it waits in the held-up read once /proc
      // shows it in pread64 twice, 200 ms apart (the reads before it take
      // microseconds).
      pid_t tool = -1;
      int seen = 0;
      for (int tries = 0; tries < 200 && seen < 2; ++tries) {
        ::usleep(100000);
        const std::vector<pid_t> below = testing::descendants_of(run.pid());
        if (below.empty()) continue;
        tool = below.front();
        const std::string call = read_file("/proc/" + std::to_string(tool) + "/syscall");
        seen = call.starts_with(std::to_string(SYS_pread64) + " ") ? seen + 1 : 0;
        if (seen == 1) ::usleep(100000);
      }
      ASSERT_EQ(seen, 2) << "the run never waited in the held-up read";
      ASSERT_EQ(::kill(tool, SIGINT), 0);
    }
    const RunResult ended = run.finish(30);
    EXPECT_EQ(ended.status, ending.status) << ended.err;
    for (const auto& [name, whole] :
         {std::pair{"run-mean.map", &whole_mean}, std::pair{"run-max.map", &whole_max}}) {
      const std::string got = read_file(dir.file(name));
      ASSERT_GE(got.size(), header) << name;
      EXPECT_EQ((got.size() - header) % block, 0U) << name << ": " << got.size() << " bytes";
      EXPECT_LT(got.size(), whole->size()) << name << ": the run was not cut short";
      EXPECT_TRUE(got == whole->substr(0, got.size())) << name;
    }
  }
}

}  // namespace
}  // namespace plysect
