#include "classic/header_pass.h"
#include "mapfile/map_names.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/map_fixture.h"
#include "tests/test_support.h"

namespace plysect {
namespace {

using testing::make_fixture;
using testing::MapFixture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(HeaderPass, LayerMapNamesFollowTheFirstFullStop) {
  struct Row {
    std::string input;
    std::int32_t layer;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"run.map", 3, "run-lay-3.map"},
      {"run.map", 12, "run-lay-12.map"},
      {"data/old.runs/run.map", 3, "data/old-lay-3.map"},  // first stop in a directory
      {"./run.map", 3, "-lay-3.map"},                      // leading stop: empty stem
      {"../run.map", 20, "-lay-20.map"},
      {"runmap", 3, "-lay-3.map"},  // no full stop: empty stem
      // Names are never cut, however long.
      {std::string(98, 'x') + ".map", 1, std::string(98, 'x') + "-lay-1.map"},
      {std::string(98, 'x') + ".map", 11, std::string(98, 'x') + "-lay-11.map"},
      {std::string(300, 'y'), 11, "-lay-11.map"},
      {"d/" + std::string(300, 'z') + ".map", 7, "d/" + std::string(300, 'z') + "-lay-7.map"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(layer_map_name(classic_map_prefix(row.input), row.layer), row.expected);
  }
}

// The dialogue refuses a layer asked for twice; should two maps still come to
// one name, the exclusive lock of the first refuses the second.
TEST(HeaderPass, SameLayerTwiceFailsOnTheSecondOpen) {
  TempDir dir;
  const MapFixture fixture = make_fixture(1, 4, 2);
  write_file(dir.file("run.map"), fixture.bytes());
  const auto run = testing::run_forked([&] {
    if (::chdir(dir.path().c_str()) != 0) std::abort();
    const std::int32_t layers[] = {1, 1};
    run_header_pass("run.map", 2, layers, "run");
  });
  EXPECT_EQ(run.status, 30);
  EXPECT_NE(run.err.find("plysect: severe (30): open failure, unit 12, file " +
                         dir.file("run-lay-1.map") + "\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(read_file(dir.file("run-lay-1.map")), fixture.layer_header(2, 1));
}

}  // namespace
}  // namespace plysect
