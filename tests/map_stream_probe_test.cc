// The map stream probe (tests/map_stream_probe.cc) as a process of its own:
// the sizes of its system calls, injected failures, reduced capabilities and
// a write-protected medium.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/test_support.h"

namespace plysect {
namespace {

using testing::expect_diagnostic;
using testing::file_exists;
using testing::on_path;
using testing::pattern_bytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string probe_binary() { return MAP_STREAM_PROBE; }

TEST(MapStreamProbe, CopiesWholeChunksOnly) {
  TempDir dir;
  const std::string content = pattern_bytes(10500);
  write_file(dir.file("in.map"), content);
  write_file(dir.file("out.map"), std::string(20000, 'o'));
  const auto result =
      testing::run_command({probe_binary(), dir.file("in.map"), dir.file("out.map"), "1000"}, "");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The block cut short is not written; the old longer file is cut.
  EXPECT_EQ(read_file(dir.file("out.map")), content.substr(0, 10000));
}

// Fetches ask for at most 8192 bytes; a write goes out as one gathered call
// per operation, in pieces of at most 262144 bytes.
TEST(MapStreamProbe, SystemCallSizes) {
  if (!on_path("strace")) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const std::string content = pattern_bytes(1300000);
  write_file(dir.file("in.map"), content);
  struct Row {
    const char* chunk;
    std::vector<long> write_sizes;
  };
  const std::vector<Row> rows = {
      {"1000000", {262144, 262144, 262144, 213568}},
      {"300000", {262144, 37856, 262144, 37856, 262144, 37856, 262144, 37856}},
      {"600000", {262144, 262144, 75712, 262144, 262144, 75712}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.chunk);
    const std::string log = dir.file("log");
    const auto result =
        testing::run_command({"strace", "-o", log, "-s", "0", "-e", "trace=read,write,writev", "-P",
                              dir.file("in.map"), "-P", dir.file("out.map"), probe_binary(),
                              dir.file("in.map"), dir.file("out.map"), row.chunk},
                             "");
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream lines(read_file(log));
    std::string line;
    std::vector<long> writes;
    long reads = 0;
    const std::regex read_call(R"(^read\(\d+, .*, (\d+)\) += (\d+))");
    const std::regex write_call(R"(^writev\(\d+, .*\], (\d+)\) += (\d+))");
    std::smatch m;
    while (std::getline(lines, line)) {
      if (std::regex_search(line, m, read_call)) {
        EXPECT_LE(std::stol(m[1]), 8192) << line;
        ++reads;
      } else if (std::regex_search(line, m, write_call)) {
        writes.push_back(std::stol(m[2]));
      } else if (line.starts_with("write(")) {
        ADD_FAILURE() << "ungathered write: " << line;
      }
    }
    EXPECT_EQ(writes, row.write_sizes);
    EXPECT_GE(reads, 1300000 / 8192);
    EXPECT_EQ(read_file(dir.file("out.map")),
              content.substr(0, content.size() - content.size() % std::stoul(row.chunk)));
  }
}

// Under a file size limit the write that crosses it comes back short; the
// rest of its bytes are handed over again, and that write fails.
TEST(MapStreamProbe, ShortWriteIsContinued) {
  if (!on_path("prlimit")) GTEST_SKIP() << "prlimit is not installed";
  TempDir dir;
  const std::string content = pattern_bytes(10000, 3);
  write_file(dir.file("in.map"), content);
  const auto result = testing::run_command(
      {"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=9500 \"$0\" \"$1\" \"$2\"", probe_binary(),
       dir.file("in.map"), dir.file("out.map")},
      "");
  EXPECT_EQ(result.status, 38);
  expect_diagnostic(result.err,
                    "plysect: File too large\n"
                    "plysect: severe (38): error during write, unit 11, file " +
                        dir.file("out.map") + "\n");
  EXPECT_EQ(read_file(dir.file("out.map")), content.substr(0, 9500));
}

struct InjectedFault {
  const char* what;
  std::vector<std::string> inject;  // strace -e arguments
  bool output_exists;               // out.map exists with old contents before the run
  int status;
  std::string lines;      // {in} and {out} stand for the two file names
  std::string out_after;  // contents of out.map afterwards; "-" for absent
};

std::string with_names(std::string text, const TempDir& dir) {
  for (auto [key, name] : {std::pair{"{in}", "in.map"}, std::pair{"{out}", "out.map"}}) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) {
      text.replace(at, std::strlen(key), dir.file(name));
    }
  }
  return text;
}

TEST(MapStreamProbe, InjectedSystemCallFailures) {
  if (!on_path("strace")) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const std::string content = pattern_bytes(30000, 5);
  const std::string old = std::string(40000, 'o');
  const std::string copied = content.substr(0, 30000);
  const std::vector<InjectedFault> rows = {
      // The first fetch of 8192 bytes gave eight chunks of 1000.
      {"second fetch fails",
       {"inject=read:error=EIO:when=2"},
       false,
       39,
       "plysect: Input/output error\nplysect: severe (39): error during read, unit 10, file {in}\n",
       content.substr(0, 8000)},
      {"interrupted fetches and writes are retried",
       {"inject=read:error=EINTR:when=1+2", "inject=writev:error=EINTR:when=1+2",
        "inject=flock:error=EINTR:when=1", "inject=ftruncate:error=EINTR:when=1"},
       true,
       0,
       "",
       copied},
      {"write refused on a longer file leaves it uncut",
       {"inject=writev:error=ENOSPC"},
       true,
       38,
       "plysect: No space left on device\nplysect: severe (38): error during write, unit 11, file "
       "{out}\n",
       old},
      {"refused cut",
       {"inject=ftruncate:error=EIO"},
       true,
       38,
       "plysect: Input/output error\nplysect: severe (38): error during write, unit 11, file "
       "{out}\n",
       content.substr(0, 1000) + old.substr(1000)},
      {"lock refused on a file this open created",
       {"inject=flock:error=EAGAIN:when=2"},
       false,
       30,
       "plysect: Resource temporarily unavailable\nplysect: severe (30): open failure, unit 11, "
       "file {out}\n",
       "-"},
      {"first open refused, read-only retry works",
       {"inject=openat:error=EACCES:when=2"},
       true,
       47,
       "plysect: severe (47): write to READONLY file, unit 11, file {out}\n",
       old},
      {"both opens refused",
       {"inject=openat:error=EROFS:when=2+"},
       true,
       9,
       "plysect: severe (9): permission to access file denied, unit 11, file {out}\n",
       old},
      {"no such device",
       {"inject=openat:error=ENODEV:when=2"},
       true,
       42,
       "plysect: severe (42): no such device, unit 11, file {out}\n",
       old},
      {"other refusal",
       {"inject=openat:error=ETXTBSY:when=2"},
       true,
       30,
       "plysect: Text file busy\nplysect: severe (30): open failure, unit 11, file {out}\n",
       old},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    write_file(dir.file("in.map"), content);
    std::filesystem::remove(dir.file("out.map"));
    if (row.output_exists) write_file(dir.file("out.map"), old);
    // The probe opens the input before the output: with -P on both, the
    // input's openat is the first and the output's the second.
    std::vector<std::string> argv{"strace",           "-o", "/dev/null",        "-P",
                                  dir.file("in.map"), "-P", dir.file("out.map")};
    for (const auto& inject : row.inject) {
      argv.push_back("-e");
      argv.push_back(inject);
    }
    for (const auto& arg : {probe_binary(), dir.file("in.map"), dir.file("out.map")}) {
      argv.push_back(arg);
    }
    const auto result = testing::run_command(argv, "");
    EXPECT_EQ(result.status, row.status);
    expect_diagnostic(result.err, with_names(row.lines, dir));
    if (row.out_after == "-") {
      EXPECT_FALSE(file_exists(dir.file("out.map")));
    } else {
      EXPECT_EQ(read_file(dir.file("out.map")), row.out_after);
    }
    EXPECT_EQ(read_file(dir.file("in.map")), content);
  }
}

// Without the capabilities that let root past file permissions, as any other
// user: a read-only input is read, a read-only layer map is error 47 at its
// first write with its old contents kept, and a layer map in a read-only
// directory is error 9.
TEST(MapStreamProbe, FilePermissions) {
  if (!on_path("setpriv")) GTEST_SKIP() << "setpriv is not installed";
  TempDir dir;
  const std::string content = pattern_bytes(5000, 6);
  write_file(dir.file("in.map"), content);
  ::chmod(dir.file("in.map").c_str(), 0444);
  write_file(dir.file("ro.map"), "old contents");
  ::chmod(dir.file("ro.map").c_str(), 0444);
  std::filesystem::create_directory(dir.file("closed"));
  ::chmod(dir.file("closed").c_str(), 0555);
  ::chmod(dir.path().c_str(), 0755);

  const auto as_user = [&](const std::string& out) {
    return testing::run_command({"setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner",
                                 "--inh-caps=-all", probe_binary(), dir.file("in.map"), out},
                                "");
  };
  auto result = as_user(dir.file("copy.map"));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir.file("copy.map")), content);

  result = as_user(dir.file("ro.map"));
  EXPECT_EQ(result.status, 47);
  expect_diagnostic(result.err, "plysect: severe (47): write to READONLY file, unit 11, file " +
                                    dir.file("ro.map") + "\n");
  EXPECT_EQ(read_file(dir.file("ro.map")), "old contents");

  result = as_user(dir.file("closed/lay.map"));
  EXPECT_EQ(result.status, 9);
  expect_diagnostic(result.err,
                    "plysect: severe (9): permission to access file denied, unit 11, file " +
                        dir.file("closed/lay.map") + "\n");
  EXPECT_FALSE(file_exists(dir.file("closed/lay.map")));
}

// A write-protected medium: a read-only bind mount in a private mount
// namespace. The input there is read; a layer map there that exists is error
// 47, one that does not is error 9.
TEST(MapStreamProbe, WriteProtectedMedium) {
  if (!on_path("unshare")) GTEST_SKIP() << "unshare is not installed";
  TempDir dir;
  std::filesystem::create_directory(dir.file("ro"));
  const std::string content = pattern_bytes(5000, 8);
  write_file(dir.file("ro/in.map"), content);
  write_file(dir.file("ro/old.map"), "old contents");
  const std::string mount = "mount --bind ro ro && mount -o remount,bind,ro ro";
  if (testing::run_command({"unshare", "-m", "sh", "-c", mount}, "", dir.path()).status != 0) {
    GTEST_SKIP() << "no private read-only mounts here";
  }
  const auto probe = [&](const std::string& in, const std::string& out) {
    return testing::run_command({"unshare", "-m", "sh", "-c",
                                 mount + " && exec \"$0\" \"$1\" \"$2\"", probe_binary(), in, out},
                                "", dir.path());
  };
  auto result = probe(dir.file("ro/in.map"), dir.file("copy.map"));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir.file("copy.map")), content);

  result = probe(dir.file("ro/in.map"), dir.file("ro/old.map"));
  EXPECT_EQ(result.status, 47);
  expect_diagnostic(result.err, "plysect: severe (47): write to READONLY file, unit 11, file " +
                                    dir.file("ro/old.map") + "\n");
  EXPECT_EQ(read_file(dir.file("ro/old.map")), "old contents");

  result = probe(dir.file("ro/in.map"), dir.file("ro/new.map"));
  EXPECT_EQ(result.status, 9);
  expect_diagnostic(result.err,
                    "plysect: severe (9): permission to access file denied, unit 11, file " +
                        dir.file("ro/new.map") + "\n");
  EXPECT_FALSE(file_exists(dir.file("ro/new.map")));
}

}  // namespace
}  // namespace plysect
