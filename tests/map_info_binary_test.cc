// --info in the real binary: the summary of regular files, FIFOs, pipes and
// sparse files beyond 4 GiB, and the failures that end it as they end a cut.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/map_fixture.h"
#include "tests/test_support.h"

namespace plysect {
namespace {

using testing::le32;
using testing::make_fixture;
using testing::MapFixture;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

// `plysect --info [--layers=N] PATH`, the real binary.
RunResult summary_of(const std::string& path, std::optional<std::int32_t> nlay = {}) {
  // The layer option is passed only when a count is given, so 3 yields the arguments --info,
  // --layers=3, PATH, and standard input is left empty.
  std::vector<std::string> args{"--info"};
  if (nlay) args.push_back("--layers=" + std::to_string(*nlay));
  args.push_back(path);
  return testing::run_plysect(args, "");
}

// The value on the line of `key`, or nothing when there is no such line.
std::optional<std::string> value_of(const std::string& out, const std::string& key) {
  // Only the first line that begins with the key and a colon counts, and the blanks after the
  // colon are skipped; for "notot:      2" the value is "2", and a line holding only blanks after
  // the colon gives "".
  const std::string start = key + ":";
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    // On the last line, when no newline follows, end is npos and substr takes the rest of the
    // output.
    const std::string line = out.substr(at, end - at);
    if (line.starts_with(start)) {
      const std::size_t value = line.find_first_not_of(' ', start.size());
      return value == std::string::npos ? "" : line.substr(value);
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

using Expected = std::vector<std::pair<std::string, std::optional<std::string>>>;

// An expected value of nullopt demands that no line with that key exists at all; the trace names
// the key of any mismatch.
void expect_lines(const std::string& out, const Expected& expected) {
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    EXPECT_EQ(value_of(out, key), value);
  }
}

// Two substances and six segments give a 208-byte header and blocks of 4 + 4 * 2 * 6 = 52 bytes;
// three blocks make 208 + 3 * 52 = 364 bytes, with times 0, 3600 and 7200 and 6 / 3 = 2 segments
// per layer.
TEST(MapInfo, CompleteFileSummary) {
  TempDir dir;
  write_file(dir.file("run.map"), make_fixture(2, 6, 3).bytes());
  const RunResult run = summary_of(dir.file("run.map"), 3);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "title 1:                Test run\n"
            "title 2:                Second title line\n"
            "title 3:                Third title line\n"
            "title 4:                Fourth title line\n"
            "notot:                  2\n"
            "noseg:                  6\n"
            "layers:                 3\n"
            "segments per layer:     2\n"
            "substance 1:            Substance 1\n"
            "substance 2:            Substance 2\n"
            "file size:              364 bytes\n"
            "block size:             52 bytes\n"
            "time blocks:            3\n"
            "first time:             0 s, day 0, hour 0\n"
            "last time:              7200 s, day 0, hour 2\n"
            "time step:              3600 s\n"
            "steps equal:            yes\n"
            "ends on block boundary: yes\n"
            "cut-short bytes:        0\n");
}

// One row of the regular-file cases: a trace name, the exact file contents, the optional layer
// count and the key lines to check, where a nullopt value means the line must be missing.
struct InfoCase {
  const char* what;
  std::string bytes;
  std::optional<std::int32_t> nlay;
  Expected expected;
};

// A header of `notot` substances and `noseg` segments followed by `data`.
std::string header_and(std::int32_t notot, std::int32_t noseg, const std::string& data) {
  // A fixture with no blocks supplies only its header, so the caller's data stands in for the
  // blocks, whatever their form.
  MapFixture fixture = make_fixture(notot, noseg, 0);
  return fixture.header() + data;
}

std::vector<InfoCase> info_cases() {
  // Four blocks of 52 bytes behind a 208-byte header make whole 416 bytes long, the base for the
  // cut and layer cases.
  const MapFixture four = make_fixture(2, 6, 4);
  const std::string whole = four.bytes();
  // The times give steps of 3600 - INT32_MIN = 2147487248, then 1800, then -93601 - 5400 = -99001,
  // so the first step exceeds 32 bits and the smallest is negative.
  MapFixture odd_times = make_fixture(1, 1, 4);
  odd_times.itimes = {INT32_MIN, 3600, 5400, -86400 - 7200 - 1};
  // INT32_MAX - INT32_MIN = 4294967295, a step that only a calculation wider than 32 bits can
  // show.
  MapFixture extremes = make_fixture(1, 1, 2);
  extremes.itimes = {INT32_MIN, INT32_MAX};
  // Titles with a tab, a line feed, DEL, trailing NULs and trailing blanks, plus a name of the
  // full 20 characters, check how each is rendered on a single line.
  MapFixture odd_text = make_fixture(2, 1, 0);
  odd_text.titles = {"", "Tab\there, line\nfeed, DEL\x7F", std::string("NULs\0\0", 6), "caf\xE9  "};
  odd_text.names = {"  lead blanks", std::string(20, 'x')};
  // Worked sizes: 416 - 52 + 1 = 365 bytes is three blocks and one byte; 415 is three blocks and
  // 51 bytes; -2147483648 s truncates to day -24855 with -11648 s left, hence hour -3.
  return {
      {"cut inside the fourth block's time",
       whole.substr(0, whole.size() - 52 + 1),
       {},
       {{"time blocks", "3"},
        {"last time", "7200 s, day 0, hour 2"},
        {"file size", "365 bytes"},
        {"ends on block boundary", "no"},
        {"cut-short bytes", "1"}}},
      {"one byte short of four blocks",
       whole.substr(0, whole.size() - 1),
       {},
       {{"time blocks", "3"}, {"ends on block boundary", "no"}, {"cut-short bytes", "51"}}},
      {"header only",
       four.header(),
       {},
       {{"substance 2", "Substance 2"},
        {"file size", "208 bytes"},
        {"time blocks", "0"},
        {"first time", std::nullopt},
        {"time step", std::nullopt},
        {"ends on block boundary", "yes"},
        {"cut-short bytes", "0"}}},
      {"header and a few bytes",
       four.header() + "abc",
       {},
       {{"time blocks", "0"}, {"ends on block boundary", "no"}, {"cut-short bytes", "3"}}},
      {"one block",
       whole.substr(0, 208 + 52),
       {},
       {{"time blocks", "1"},
        {"first time", "0 s, day 0, hour 0"},
        {"last time", "0 s, day 0, hour 0"},
        {"time step", std::nullopt}}},
      {"no substances: blocks of the time alone",
       header_and(0, 5, le32(60) + le32(120) + le32(240) + "xy"),
       {},
       {{"notot", "0"},
        {"substance 1", std::nullopt},
        {"block size", "4 bytes"},
        {"time blocks", "3"},
        {"time step", "60 s"},
        {"steps equal", "no, 60 to 120 s"},
        {"cut-short bytes", "2"}}},
      {"no substances, header only", header_and(0, 5, ""), {}, {{"time blocks", "0"}}},
      {"no segments",
       header_and(3, 0, le32(7) + le32(8)),
       {},
       {{"block size", "4 bytes"}, {"time blocks", "2"}}},
      {"negative times truncate toward zero",
       odd_times.bytes(),
       {},
       {{"first time", "-2147483648 s, day -24855, hour -3"},
        {"last time", "-93601 s, day -1, hour -2"},
        {"time step", "2147487248 s"},
        {"steps equal", "no, -99001 to 2147487248 s"}}},
      {"the widest step", extremes.bytes(), {}, {{"time step", "4294967295 s"}}},
      {"titles and names shown on one line each",
       odd_text.bytes(),
       {},
       {{"title 1", ""},
        {"title 2", "Tab?here, line?feed, DEL?"},
        {"title 3", "NULs"},
        {"title 4", "caf\xE9"},
        {"substance 1", "lead blanks"},
        {"substance 2", std::string(20, 'x')}}},
      {"layers that divide noseg", whole, 2, {{"layers", "2"}, {"segments per layer", "3"}}},
      {"layers that do not",
       whole,
       4,
       {{"layers", "4"}, {"segments per layer", "noseg not a multiple of Nr layers !"}}},
      {"no layers", whole, 0, {{"segments per layer", "none: the layer count must be at least 1"}}},
      {"negative layers",
       whole,
       -3,
       {{"segments per layer", "none: the layer count must be at least 1"}}},
      {"no layer count given",
       whole,
       {},
       {{"layers", std::nullopt}, {"segments per layer", std::nullopt}}},
  };
}

// Each case gets its own directory and run, and a nonzero status prints stderr so the failing case
// can be seen.
TEST(MapInfo, KeyLinesOfRegularFiles) {
  for (const InfoCase& row : info_cases()) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    write_file(dir.file("run.map"), row.bytes);
    const RunResult run = summary_of(dir.file("run.map"), row.nlay);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    expect_lines(run.out, row.expected);
    // Every line is a key and a value within 80 columns.
    for (std::size_t at = 0, end; (end = run.out.find('\n', at)) != std::string::npos;
         at = end + 1) {
      // Each newline-ended line may be at most 80 bytes long.
      EXPECT_LE(end - at, 80u);
      EXPECT_NE(run.out.find(':', at), std::string::npos);
    }
    // A final newline means the loop above has seen every line of the output.
    EXPECT_TRUE(run.out.ends_with('\n'));
  }
}

// Feeds `bytes` into the FIFO at `path` from a thread, in pieces of the given
// sizes in turn, pausing now and then so that the reader finds the pipe empty.
class FifoWriter {
 public:
  // The thread starts feeding as soon as the writer is built and owns moved copies of the path,
  // bytes and piece sizes, so the caller's values may go out of scope.
  FifoWriter(std::string path, std::string bytes, std::vector<std::size_t> pieces)
      : m_thread([path = std::move(path), bytes = std::move(bytes), pieces = std::move(pieces)] {
          feed(path, bytes, pieces);
        }) {}
  // Joining here means that leaving the writer's scope waits until every byte has been written or
  // the writer has given up.
  ~FifoWriter() { m_thread.join(); }

 private:
  // Blocking SIGPIPE only in this thread makes a write to a FIFO with no reader fail with EPIPE,
  // which the loop below treats as the end.
  static void feed(const std::string& path, const std::string& bytes,
                   const std::vector<std::size_t>& pieces) {
    // A reader that went away fails the write instead of ending the tests.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // Waits for the reader without blocking for ever should it never come.
    int fd = -1;
    for (int round = 0; round < 2000 && fd < 0; ++round) {
      // A nonblocking write-only open of a FIFO fails while no reader has it open, so it is
      // retried every 10 ms for up to 2000 rounds, about 20 s.
      fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // If no reader ever came, nothing is written and the thread ends quietly.
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    // By here the descriptor's flags are cleared, so each write blocks until the reader makes
    // room.
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
      // Piece sizes are used in turn and cycled, and the last piece is clipped to what remains;
      // with {1, 7, 300, ...} the first three writes are 1, 7 and 300 bytes.
      const std::size_t piece = std::min(pieces[i % pieces.size()], bytes.size() - at);
      const ssize_t n = ::write(fd, bytes.data() + at, piece);
      // A write that fails or returns zero, such as one after the reader has gone, stops the feed
      // with the rest unsent.
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
      // The pause after pieces 0, 3, 6 and so on lets the reader drain the pipe and find it empty.
      if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
  }

  std::thread m_thread;
};

TEST(MapInfo, FifoGivesTheSummaryOfTheSameFile) {
  // Small blocks and blocks long enough to have only their time read from a
  // regular file; each cut short part-way, at the end of the header and whole.
  const MapFixture small = make_fixture(2, 6, 40);
  // Blocks of 4 + 4 * 20000 = 80004 bytes behind a 188-byte header; cutting 80002 bytes from the
  // 240200 leaves two whole blocks and 2 bytes of the third block's time.
  const MapFixture large = make_fixture(1, 20000, 3);
  const std::string small_bytes = small.bytes();
  const std::string large_bytes = large.bytes();
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"small blocks, complete", small_bytes},
      {"small blocks, cut short", small_bytes.substr(0, small_bytes.size() - 30)},
      {"large blocks, cut short", large_bytes.substr(0, large_bytes.size() - 70000)},
      {"large blocks, cut in the last time", large_bytes.substr(0, large_bytes.size() - 80002)},
      {"header only", large.header()},
  };
  for (const auto& [what, bytes] : inputs) {
    SCOPED_TRACE(what);
    TempDir dir;
    write_file(dir.file("run.map"), bytes);
    const RunResult file = summary_of(dir.file("run.map"), 5);
    // The regular file's summary is the reference for the FIFO, so the row stops if it could not
    // be made.
    ASSERT_EQ(file.status, 0) << file.err;

    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    RunResult fifo;
    {
      // Pieces from 1 byte to 70000 bytes make the reader meet both partial blocks and deliveries
      // that span several blocks.
      FifoWriter writer(dir.file("fifo"), bytes, {1, 7, 300, 5000, 70000, 20});
      fifo = summary_of(dir.file("fifo"), 5);
    }
    EXPECT_EQ(fifo.status, 0) << fifo.err;
    EXPECT_EQ(fifo.err, "");
    EXPECT_EQ(fifo.out, file.out);
  }
}

TEST(MapInfo, SparseFileBeyondFourGigabytes) {
  TempDir dir;
  const std::string path = dir.file("big.map");
  // Blocks of 4 MiB + 4 bytes; 1100 of them pass 4 GiB, then 10 bytes more.
  const std::int32_t noseg = 1 << 20;
  // One substance of 2^20 segments makes 4194308-byte blocks, and 1100 of them span 4613738800
  // bytes, beyond 2^32.
  const std::uint64_t block = 4 + 4 * std::uint64_t{1 << 20};
  const std::uint64_t blocks = 1100;
  MapFixture fixture = make_fixture(1, noseg, 0);
  const std::string header = fixture.header();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
  for (std::uint64_t k = 0; k < blocks; ++k) {
    // Only each block's four-byte time is written, at 600 s steps, so the rest of the file stays a
    // hole and takes no disk space.
    const std::string itime = le32(static_cast<std::uint32_t>(k * 600));
    ASSERT_EQ(::pwrite(fd, itime.data(), 4, static_cast<off_t>(header.size() + k * block)), 4);
  }
  const std::uint64_t size = header.size() + blocks * block + 10;
  // Extending the file 10 bytes past the last block leaves a block cut short at the end.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  ASSERT_GT(size, std::uint64_t{1} << 32);

  const RunResult run = summary_of(path, 4);
  EXPECT_EQ(run.status, 0) << run.err;
  // The last time is 1099 * 600 = 659400 s, that is 7 days and 54600 s, hence hour 15; 2^20
  // segments over 4 layers make 262144 per layer.
  expect_lines(run.out, {{"file size", std::to_string(size) + " bytes"},
                         {"block size", "4194308 bytes"},
                         {"time blocks", "1100"},
                         {"last time", "659400 s, day 7, hour 15"},
                         {"time step", "600 s"},
                         {"steps equal", "yes"},
                         {"segments per layer", "262144"},
                         {"ends on block boundary", "no"},
                         {"cut-short bytes", "10"}});
}

TEST(MapInfo, FailuresEndTheRunAsInACut) {
  TempDir dir;
  const std::string path = dir.file("run.map");
  // Three substances make a 228-byte header: 160 bytes of titles, 8 of counts and 3 names of 20
  // bytes each.
  const std::string header = make_fixture(3, 2, 0).header();
  struct Row {
    const char* what;
    std::optional<std::string> bytes;  // none: no file
    int status;
    std::string err_start;
  };
  const std::string eof =
      "plysect: severe (24): end-of-file during read, unit 10, file " + path + "\n";
  // The cuts fall in the titles (100 bytes), inside the counts (163) and inside the names (223 of
  // 228 bytes); the last row's names would end at 168 + 20 * 2147483647 bytes.
  const std::vector<Row> rows = {
      // The system's reason comes first, as for every failed call with options.
      {"missing file", std::nullopt, 29,
       "plysect: No such file or directory\nplysect: severe (29): file not found, unit 10, file " +
           path + "\n"},
      {"empty file", "", 24, eof},
      {"titles cut short", header.substr(0, 100), 24, eof},
      {"counts cut short", header.substr(0, 163), 24, eof},
      // A name list past the end of the file: what the header claims and
      // what the file holds, then the diagnostic.
      {"names cut short", header.substr(0, header.size() - 5), 24,
       "plysect: " + path +
           ": the header claims 3 substances, whose names end at byte 228, but the file holds "
           "223 bytes\n" +
           eof},
      // Names for 2^31 - 1 substances are never held at once.
      {"names far beyond the file", header.substr(0, 160) + le32(INT32_MAX) + le32(2) + "abc", 24,
       "plysect: " + path +
           ": the header claims 2147483647 substances, whose names end at byte 42949673108, but "
           "the file holds 171 bytes\n" +
           eof},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ::unlink(path.c_str());
    if (row.bytes) write_file(path, *row.bytes);
    const RunResult run = summary_of(path);
    EXPECT_EQ(run.status, row.status);
    EXPECT_TRUE(run.err.starts_with(row.err_start)) << run.err;
    EXPECT_EQ(run.out, "");  // no summary of a file that could not be read
  }
}

// Only the 160 title bytes and the two counts are written, so nothing follows the counts.
TEST(MapInfo, NegativeCountsAreShownThenRefused) {
  const std::string titles = make_fixture(1, 1, 0).header().substr(0, 160);
  const struct {
    std::int32_t notot;
    std::int32_t noseg;
    std::string err;
  } rows[] = {
      {-5, 10, " notot too small !\r\n"},
      {INT32_MIN, -1, " notot too small !\r\n"},
      {2, -6, " noseg too small !\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.notot << " x " << row.noseg);
    TempDir dir;
    // The casts to uint32 store the negative counts as their two's-complement bytes.
    write_file(dir.file("run.map"), titles + le32(static_cast<std::uint32_t>(row.notot)) +
                                        le32(static_cast<std::uint32_t>(row.noseg)));
    const RunResult run = summary_of(dir.file("run.map"), 2);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, row.err);
    // The titles and both counts are printed before the refusal, but no block size line is.
    expect_lines(run.out, {{"title 1", "Test run"},
                           {"notot", std::to_string(row.notot)},
                           {"noseg", std::to_string(row.noseg)},
                           {"block size", std::nullopt}});
  }
}

// A FIFO that claims 2147483647 substances but delivers 1168 bytes ends on the end-of-file
// diagnostic, with no line about the header's claim before it.
TEST(MapInfo, FifoNamesBeyondTheInputEndInTwentyFour) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = make_fixture(1, 1, 0).header().substr(0, 160) + le32(INT32_MAX) +
                            le32(1) + std::string(1000, 'n');
  RunResult run;
  {
    // A single piece of 4096, clipped to the 1168 bytes, delivers the whole input in one write.
    FifoWriter writer(fifo, bytes, {4096});
    run = summary_of(fifo);
  }
  EXPECT_EQ(run.status, 24);
  EXPECT_TRUE(run.err.starts_with("plysect: severe (24): end-of-file during read, unit 10, file " +
                                  fifo + "\n"))
      << run.err;
}

// A pipe of more than 4 GiB: the count of delivered bytes must not wrap.
// About 6 s; nothing is written to disk.
TEST(MapInfo, PipeBeyondFourGibibytes) {
  TempDir dir;
  // 1 substance of 2^24 segments: blocks of 64 MiB + 4 bytes, all zero.
  MapFixture fixture = make_fixture(1, 1 << 24, 0);
  write_file(dir.file("header"), fixture.header());
  // 2^24 segments of one substance make blocks of 67108868 bytes; 65 of them plus the 188-byte
  // header come to 4362076608 bytes.
  constexpr std::uint64_t k_block = 4 + (std::uint64_t{4} << 24);
  const std::uint64_t blocks = 65;
  const std::uint64_t size = fixture.header().size() + blocks * k_block;
  ASSERT_GT(size, std::uint64_t{1} << 32);
  // The shell runs in the temporary directory so that cat finds the header, $0 is the binary, and
  // exec makes the binary the pipe's reader; the blocks are all zero bytes, so every time is 0.
  const RunResult run =
      testing::run_command({"sh", "-c",
                            "{ cat header; head -c " + std::to_string(blocks * k_block) +
                                " /dev/zero; } | exec \"$0\" --info /dev/stdin",
                            testing::plysect_binary()},
                           "", dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  expect_lines(run.out, {{"file size", std::to_string(size) + " bytes"},
                         {"time blocks", std::to_string(blocks)},
                         {"ends on block boundary", "yes"},
                         {"cut-short bytes", "0"}});
}

// A header with no substances and no blocks is whole: its summary says so.
TEST(MapInfo, HeaderWithoutSubstancesOrBlocks) {
  TempDir dir;
  const MapFixture fixture = make_fixture(0, 4, 0);
  write_file(dir.file("run.map"), fixture.bytes());
  // A header with no substances has no names, so it is the 168 bytes of titles and counts alone.
  ASSERT_EQ(fixture.bytes().size(), 168u);
  const RunResult run = summary_of(dir.file("run.map"));
  EXPECT_EQ(run.status, 0) << run.err;
  expect_lines(run.out, {{"notot", "0"},
                         {"file size", "168 bytes"},
                         {"block size", "4 bytes"},
                         {"time blocks", "0"},
                         {"ends on block boundary", "yes"},
                         {"cut-short bytes", "0"}});
}

}  // namespace
}  // namespace plysect
