// The NetCDF layer file writer as a process of its own (the probe,
// tests/netcdf_probe.cc) and in the real binary: a run ended without closing
// its files, a full disk, the libraries a run loads, the memory it takes, and
// a tool that has no NetCDF module.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <string>

#include "netcdf/netcdf_library.h"
#include "tests/map_fixture.h"
#include "tests/test_support.h"

namespace plysect {
namespace {

using testing::expect_diagnostic;
using testing::file_exists;
using testing::on_path;
using testing::run_command;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

class NetcdfLayerFileProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netcdf_available()) GTEST_SKIP() << "built without NetCDF";
  }
  TempDir m_dir;
};

TEST_F(NetcdfLayerFileProbe, ARunEndedWithoutCloseKeepsTheSyncedSteps) {
  if (!on_path("ncdump")) GTEST_SKIP() << "no ncdump";
  const std::string path = m_dir.file("layer.nc");
  // 5 blocks, each synced, and the run ends without closing the file.
  const RunResult run = run_command({NETCDF_PROBE, path, "9", "2", "5", "1", "1", "0"}, "");
  ASSERT_EQ(run.status, 0) << run.err;
  const RunResult dump = run_command({"ncdump", "-v", "time", path}, "");
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.out.find("time = 0, 3600, 7200, 10800, 14400 ;"), std::string::npos) << dump.out;
}

TEST_F(NetcdfLayerFileProbe, FullDiskIsErrorDuringWrite) {
  if (run_command({"unshare", "-m", "true"}, "").status != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  ::mkdir(m_dir.file("out").c_str(), 0755);
  const std::string path = m_dir.file("out/layer.nc");
  // 64 KiB hold the header and a few of the blocks of 80 KB.
  const RunResult run =
      run_command({"unshare", "-m", "sh", "-c",
                   "mount -t tmpfs -o size=64k tmpfs \"$1\" && exec \"$2\" \"$3\" 1000 20 100",
                   "sh", m_dir.file("out"), NETCDF_PROBE, path},
                  "");
  EXPECT_EQ(run.status, 38) << run.err;
  expect_diagnostic(run.err,
                    "plysect: NetCDF: HDF error (No space left on device)\n"
                    "plysect: severe (38): error during write, unit 11, file " +
                        path + "\n");
}

TEST_F(NetcdfLayerFileProbe, TheLibraryIsLoadedOnlyForNetcdf) {
  // The dynamic loader names every library it loads, dlopen'd ones too.
  testing::MapFixture map = testing::make_fixture(2, 6, 2);
  write_file(m_dir.file("run.map"), map.bytes());
  const RunResult cut = run_command({"env", "LD_DEBUG=files", testing::plysect_binary(),
                                     "--layers=2", "--lay=all", "--quiet", m_dir.file("run.map")},
                                    "");
  ASSERT_EQ(cut.status, 0) << cut.err;
  EXPECT_NE(cut.err.find("libc.so"), std::string::npos) << "no loader trace:\n" << cut.err;
  for (const char* library : {"plysect_netcdf.so", "libnetcdf", "libhdf5"}) {
    EXPECT_EQ(cut.err.find(library), std::string::npos) << library << " loaded:\n" << cut.err;
  }

  const RunResult probe = run_command(
      {"env", "LD_DEBUG=files", NETCDF_PROBE, m_dir.file("layer.nc"), "4", "1", "1"}, "");
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_NE(probe.err.find("plysect_netcdf.so"), std::string::npos) << probe.err;
  EXPECT_NE(probe.err.find("libnetcdf.so"), std::string::npos) << probe.err;
}

TEST_F(NetcdfLayerFileProbe, PeakMemoryStaysSmall) {
  if (testing::k_address_sanitizer) GTEST_SKIP() << "AddressSanitizer's memory is no measure";
  // 4 files of 20 substances and 11750 segments, 10 blocks each (about 9 MB
  // per file), uncompressed and compressed: at most 32 MiB + 2 MiB per file.
  for (const char* deflate : {"0", "5"}) {
    SCOPED_TRACE(deflate);
    const RunResult run = run_command(
        {NETCDF_PROBE, m_dir.file("layer.nc"), "11750", "20", "10", "4", "1", "1", deflate}, "");
    ASSERT_EQ(run.status, 0) << run.err;
    const long peak_kib = std::stol(run.out);
    EXPECT_LE(peak_kib, (32 + 2 * 4) * 1024) << peak_kib << " KiB";
  }
}

// The library's memory for the files of a process is taken in huge pages
// where the system offers them (make_netcdf_heap_room), 2 MiB at a page fault
// instead of 4 KiB.
TEST_F(NetcdfLayerFileProbe, TheLibraryTakesItsMemoryInHugePages) {
  if (testing::k_address_sanitizer) GTEST_SKIP() << "AddressSanitizer has a heap of its own";
  const std::string offered = testing::read_file("/sys/kernel/mm/transparent_hugepage/enabled");
  if (offered.empty() || offered.find("[never]") != std::string::npos) {
    GTEST_SKIP() << "no huge pages here";
  }
  const RunResult run = run_command({"env", "PLYSECT_PROBE_HUGE_PAGES=1", NETCDF_PROBE,
                                     m_dir.file("layer.nc"), "11750", "20", "2", "2"},
                                    "");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("huge pages yes\n")) << run.out;
}

// A tool without NetCDF output (built without it, or without its module
// beside it) refuses to make a NetCDF file with the reason, as an open
// failure of that file, and leaves no file behind.
TEST(NetcdfLayerFileWithoutNetcdf, CreateSaysWhyAndMakesNoFile) {
  TempDir dir;
  const testing::WithoutNetcdf probe = testing::without_netcdf(NETCDF_PROBE, dir);
  const std::string path = dir.file("layer.nc");
  const RunResult run = run_command({probe.program, path, "4", "1", "1"}, "");
  EXPECT_EQ(run.status, 30);
  expect_diagnostic(run.err, "plysect: " + probe.reason +
                                 "\nplysect: severe (30): open failure, unit 11, file " + path +
                                 "\n");
  EXPECT_FALSE(file_exists(path));
}

}  // namespace
}  // namespace plysect
