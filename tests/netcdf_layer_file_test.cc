/*
 * Tests NetcdfLayerFile and the naming and time helpers. Variable-name derivation and time origins
 * are checked directly. Files are made with `create`, filled with `append_block` and closed, then
 * read back through an ncdump header or a Python netCDF4 dump of raw bytes. LayerFixture supplies
 * a map of three substances, fourteen segments and four blocks, and `description_for` describes
 * its layer 2 (global segments 8 to 14). Calls that end the process run under `run_forked` and are
 * judged by exit status and diagnostic text. The last test writes through NetcdfLayerWriter and
 * compares the result byte for byte with NetcdfLayerFile references.
 */
#include "tests/netcdf_layer_file.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mapfile/map_stream.h"
#include "netcdf/netcdf_layer_writer.h"
#include "netcdf/netcdf_library.h"
#include "netcdf/netcdf_road.h"
#include "tests/map_fixture.h"
#include "tests/test_support.h"

namespace plysect {
namespace {

using testing::expect_diagnostic;
using testing::file_exists;
using testing::on_path;
using testing::read_file;
using testing::run_command;
using testing::run_forked;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

// Raw substance names and the variable names they become: odd bytes, names
// without a leading letter, empty names and every kind of clash.
struct NameCase {
  // The substance name as it stands in the map header, before it is padded to k_name_size.
  const char* raw;
  // The variable name expected once every earlier entry of the list has been named.
  const char* variable;
};
// Order matters, because clashes are resolved against the names before each entry. The empty name
// is the fourth entry and becomes "substance_4". The second "Salinity" becomes "Salinity_2", so a
// later raw "Salinity_2" must become "Salinity_2_2". "salinity" stays as it is, since case alone
// is no clash.
const NameCase k_name_cases[] = {
    {"Salinity", "Salinity"},
    {"NH4-N", "NH4_N"},
    {"1st order", "s_1st_order"},
    {"", "substance_4"},
    {"time", "time_2"},
    {"segment", "segment_2"},
    {"layer", "layer_2"},
    {"global_segment", "global_segment_2"},
    {"O2 (mg/l)", "O2__mg_l_"},
    {"O2__mg_l_", "O2__mg_l__2"},
    {"Salinity", "Salinity_2"},
    {"salinity", "salinity"},
    {"Salinity_2", "Salinity_2_2"},
    {"_x", "s__x"},
    {"Temp\xC3\xA9", "Temp__"},
    {"  lead", "s___lead"},
    {"time_2", "time_2_2"},
    {"substance_4", "substance_4_2"},
};

// Pads with blanks to at least `width` and never truncates, so a longer text comes back unchanged.
std::string padded(std::string text, std::size_t width) {
  text.resize(std::max(text.size(), width), ' ');
  return text;
}

// Padding each name to the header's field width makes the derivation strip trailing blanks, as it
// must for a real header.
std::vector<std::string> raw_case_names() {
  std::vector<std::string> names;
  for (const NameCase& c : k_name_cases) names.push_back(padded(c.raw, k_name_size));
  return names;
}

// One call over the whole list, because each name depends on the names before it.
TEST(NetcdfNames, VariableNamesFollowTheCfRuleAndNeverClash) {
  const std::vector<std::string> names = netcdf_variable_names(raw_case_names());
  ASSERT_EQ(names.size(), std::size(k_name_cases));
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(k_name_cases[i].raw);
    EXPECT_EQ(names[i], k_name_cases[i].variable);
  }
  // Trailing NULs are padding as blanks are; an all-blank name is empty.
  EXPECT_EQ(netcdf_variable_names(
                std::vector<std::string>{std::string("OXY\0\0 ", 6), std::string(20, ' ')}),
            (std::vector<std::string>{"OXY", "substance_2"}));
}

// The cases require a four-digit year from 0001 and real calendar days, so 2000-02-29 passes while
// 1900-02-29 and 2021-02-29 fail. An optional time must be a full "THH:MM:SS". A zone suffix, a
// space separator, a sign or non-ASCII digits are rejected.
TEST(NetcdfNames, TimeOrigins) {
  for (const char* valid :
       {"2020-01-01", "2020-02-29T23:59:59", "0001-01-01", "2000-02-29", "9999-12-31T00:00:00"}) {
    EXPECT_TRUE(valid_time_origin(valid)) << valid;
  }
  for (const char* invalid :
       {"", "2020-1-01", "2020-13-01", "2021-02-29", "1900-02-29", "2020-04-31", "2020-01-32",
        "0000-01-01", "2020-01-01T24:00:00", "2020-01-01T00:60:00", "2020-01-01T00:00:60",
        "2020-01-01 00:00:00", "2020-01-01T00:00", "2020/01/01", "+020-01-01", "2020-01-01Z",
        "2020-01-01T00:00:00Z", "２020-01-01"}) {
    EXPECT_FALSE(valid_time_origin(invalid)) << invalid;
  }
  // Without an origin the units have no "since" clause, and a date alone gets midnight.
  EXPECT_EQ(time_units(std::nullopt), "seconds");
  EXPECT_EQ(time_units("2020-01-01"), "seconds since 2020-01-01 00:00:00");
  EXPECT_EQ(time_units("1999-12-31T06:30:05"), "seconds since 1999-12-31 06:30:05");
}

// A Python that can read NetCDF files (netCDF4), or empty.
std::string netcdf_python() {
  // A Python counts only if it can import netCDF4. The absolute path is tried first, then a lookup
  // on PATH.
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    if (run_command({python, "-c", "import netCDF4"}, "").status == 0) return python;
  }
  // Callers skip their test on an empty result.
  return {};
}

// Dumps every variable of each file named (in file order) as "name:hex"
// lines, the hex being the values' bytes as they lie in memory,
// little-endian, without any masking or scaling; with more than one file,
// each file's lines follow a line "file:PATH".
constexpr const char* k_dump_script = R"(
import sys, netCDF4, numpy
for path in sys.argv[1:]:
    if len(sys.argv) > 2:
        print("file:%s" % path)
    with netCDF4.Dataset(path) as ds:
        ds.set_auto_maskandscale(False)
        print("steps:%d" % len(ds.dimensions["time"]))
        for name, var in ds.variables.items():
            data = numpy.ascontiguousarray(var[...])
            print("%s:%s" % (name, data.astype(data.dtype.newbyteorder("<")).tobytes().hex()))
)";

// Two lowercase hex digits per byte in memory order, matching the script's `.hex()` output.
// `digits` holds two digits and the terminating NUL.
std::string hex_of(const void* data, std::size_t size) {
  std::string text;
  const auto* bytes = static_cast<const unsigned char*>(data);
  char digits[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    text += digits;
  }
  return text;
}

// The fixture's layer 2 of 2, with special values in its first block: both
// zeros, infinities, the smallest subnormal and NaNs of every kind.
struct LayerFixture {
  // Three substances, fourteen segments and four blocks, the same argument order as in the last
  // test's `make_fixture` call.
  testing::MapFixture map = testing::make_fixture(3, 14, 4);
  // Half of the fixture's fourteen segments, one layer's worth.
  std::int32_t nsegl = 7;
  LayerFixture() {
    // The bit patterns are stored as raw words, with no float arithmetic between them and the
    // file.
    const std::uint32_t specials[] = {0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x00000001,
                                      0x7FC00000, 0xFFFFFFFF, 0x7F800001, 0xFFC12345, 0x7FBFFFFF};
    // Block 0 holds 14 × 3 = 42 values, segment by segment. Index 21 is segment 8, substance 1,
    // the first value of layer 2. The ten patterns fill segments 8 to 10 and substance 1 of
    // segment 11.
    for (std::size_t i = 0; i < std::size(specials); ++i) map.values[0][21 + i] = specials[i];
  }
  std::span<const std::byte> layer_values(std::size_t block) const {
    const auto& values = map.values[block];
    const std::size_t per_layer = values.size() / 2;
    // The second half of the block is layer 2's 21 values, still segment by segment, as
    // `append_block` takes them.
    return std::as_bytes(std::span(values).subspan(per_layer, per_layer));
  }
  // The values of substance `s` of the layer over `blocks` blocks, as a row of
  // the NetCDF variable holds them.
  std::string substance_hex(std::size_t s, std::size_t blocks) const {
    // The blocks are concatenated in order, so the string matches the whole variable, one row per
    // time step.
    std::string hex;
    for (std::size_t b = 0; b < blocks; ++b) {
      for (std::int32_t g = 0; g < nsegl; ++g) {
        // Layer 2 starts at segment 7, and three substances lie between segments. For example, `s
        // = 1` and `g = 0` give index 22.
        const std::uint32_t value = map.values[b][(nsegl + g) * 3 + s];
        hex += hex_of(&value, 4);
      }
    }
    return hex;
  }
};

// Unit 12 is the unit that later diagnostics name.
NetcdfLayerDescription description_for(const LayerFixture& fixture, const std::string& path) {
  NetcdfLayerDescription description;
  description.path = path;
  description.unit = 12;
  description.layer = 2;
  description.nsegl = fixture.nsegl;
  // Layer 2's first global segment is 7 + 1 = 8, so `global_segment` reads 8 to 14.
  description.first_segment = fixture.nsegl + 1;
  for (std::size_t i = 0; i < 4; ++i) {
    // Titles are fixed-width header fields, so they are padded to k_title_length as a real header
    // holds them.
    description.titles[i] = padded(fixture.map.titles[i], k_title_length);
  }
  for (const std::string& name : fixture.map.names) {
    description.substance_names.push_back(padded(name, k_name_size));
  }
  description.input_file = "run.map";
  // StructureAndAttributes checks this history text verbatim.
  description.history = "2024-05-01T10:00:00Z plysect --format=netcdf run.map";
  return description;
}

// Appends layer 2 of the first `blocks` blocks in order, each with its own itime.
void write_blocks(NetcdfLayerFile& file, const LayerFixture& fixture, std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b) {
    file.append_block(fixture.map.itimes[b], fixture.layer_values(b));
  }
}

class NetcdfLayerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netcdf_available()) GTEST_SKIP() << "built without NetCDF";
  }
  // Returns empty when ncdump is missing. The EXPECT records a failing exit, but the output is
  // still returned for the caller's checks.
  std::string ncdump(const std::vector<std::string>& args) {
    if (!on_path("ncdump")) return {};
    std::vector<std::string> argv{"ncdump"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult result = run_command(argv, "");
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }
  TempDir m_dir;
  LayerFixture m_fixture;
};

TEST_F(NetcdfLayerFileTest, ValuesRoundTripBitForBit) {
  const std::string python = netcdf_python();
  if (python.empty()) GTEST_SKIP() << "no python3 with netCDF4";
  // Both settings use one path, so the second `create` replaces the first file.
  for (const int deflate : {0, 5}) {
    SCOPED_TRACE(deflate);
    NetcdfLayerDescription description = description_for(m_fixture, m_dir.file("layer.nc"));
    description.deflate_level = deflate;
    // A missing value declares a fill value but changes no stored bit.
    if (deflate > 0) description.missing_value = -999.0f;
    auto file = NetcdfLayerFile::create(description);
    write_blocks(*file, m_fixture, 4);
    file->close();

    write_file(m_dir.file("dump.py"), k_dump_script);
    // Reads the file in a separate Python process after `close`, so what is checked is the file on
    // disk.
    const RunResult dump = run_command({python, m_dir.file("dump.py"), description.path}, "");
    ASSERT_EQ(dump.status, 0) << dump.err;
    // The first line comes from the script's `steps:` print, i.e. the length of the time
    // dimension.
    std::string expected = "steps:4\n";
    // The fixture's first four itimes, one hour apart.
    const std::int32_t times[] = {0, 3600, 7200, 10800};
    expected += "time:" + hex_of(times, sizeof times) + "\n";
    std::vector<std::int32_t> numbers;
    for (std::int32_t g = 1; g <= 7; ++g) numbers.push_back(g);
    // Seven 4-byte local segment numbers, 1 to 7, make 28 bytes.
    expected += "segment:" + hex_of(numbers.data(), 28) + "\n";
    for (std::int32_t& number : numbers) number += 7;
    // Adding 7 gives the global numbers 8 to 14, matching `first_segment` = 8.
    expected += "global_segment:" + hex_of(numbers.data(), 28) + "\n";
    const std::int32_t layer = 2;
    expected += "layer:" + hex_of(&layer, 4) + "\n";
    // The fixture's names need no change, so the variables are Substance_1 to Substance_3, after
    // the coordinates in the file's order.
    for (std::size_t s = 0; s < 3; ++s) {
      expected += "Substance_" + std::to_string(s + 1) + ":" + m_fixture.substance_hex(s, 4) + "\n";
    }
    // The whole output is compared, so an extra variable, another order or a single changed bit
    // fails the test.
    EXPECT_EQ(dump.out, expected);
  }
}

// No step is written, so the header alone is checked.
TEST_F(NetcdfLayerFileTest, StructureAndAttributes) {
  if (!on_path("ncdump")) GTEST_SKIP() << "no ncdump";
  NetcdfLayerDescription description = description_for(m_fixture, m_dir.file("layer.nc"));
  // Leading blanks: the title attribute is trimmed, while `source` keeps the title lines as given,
  // joined by newlines.
  description.titles[0] = padded("  Estuary run", k_title_length);
  // All name cases in one file, so every clash must be resolved among the 18 variables together.
  description.substance_names = raw_case_names();
  auto file = NetcdfLayerFile::create(description);
  file->close();

  const std::string header = ncdump({"-h", description.path});
  for (const char* line : {
           "time = UNLIMITED ; // (0 currently)",
           "segment = 7 ;",
           "int time(time) ;",
           "time:units = \"seconds\" ;",
           "int segment(segment) ;",
           "int global_segment(segment) ;",
           "int layer ;",
           "layer:long_name = \"layer number in the 3D model\" ;",
           ":Conventions = \"CF-1.8\" ;",
           ":title = \"Estuary run\" ;",
           ":source = \"  Estuary run\\nSecond title line\\nThird title line\" ;",
           ":history = \"2024-05-01T10:00:00Z plysect --format=netcdf run.map\" ;",
           ":plysect_version = \"" PLYSECT_VERSION "\" ;",
           ":input_file = \"run.map\" ;",
       }) {
    EXPECT_NE(header.find(line), std::string::npos) << line << "\n" << header;
  }
  // The substance variables, each named by the rule and carrying the name
  // as it stands in the header.
  for (const NameCase& c : k_name_cases) {
    SCOPED_TRACE(c.raw);
    const std::string name = c.variable;
    // ncdump indents declarations with one tab and attributes with two.
    EXPECT_NE(header.find("\tfloat " + name + "(time, segment) ;"), std::string::npos) << header;
    // `long_name` carries the header's name without its padding, leading blanks kept.
    EXPECT_NE(header.find("\t\t" + name + ":long_name = \"" + c.raw + "\" ;"), std::string::npos);
  }
  // Without an origin there is no calendar, and without a missing value there are no fill
  // attributes.
  EXPECT_EQ(header.find("calendar"), std::string::npos);
  EXPECT_EQ(header.find("_FillValue"), std::string::npos);
  EXPECT_EQ(header.find("missing_value"), std::string::npos);
  // `-k` prints the file's format kind.
  EXPECT_NE(ncdump({"-k", description.path}).find("netCDF-4"), std::string::npos);
}

// `-hs` adds the special storage attributes to the header. Each chunk is one time step of all 7
// segments, i.e. one row.
TEST_F(NetcdfLayerFileTest, OptionsShapeTheFile) {
  if (!on_path("ncdump")) GTEST_SKIP() << "no ncdump";
  struct Case {
    int deflate;
    std::optional<std::string> origin;
    std::optional<float> missing;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The cases are: no compression, origin or fill value; compression with a date origin and a fill
  // value; and the highest level with a date-time origin but no fill value.
  const Case cases[] = {
      {0,
       std::nullopt,
       std::nullopt,
       {"Substance_1:_ChunkSizes = 1, 7 ;", "Substance_1:_Storage = \"chunked\" ;"},
       {"_DeflateLevel", "_Shuffle", "_FillValue", "calendar"}},
      {5,
       "2020-03-01",
       -999.0f,
       {"Substance_1:_DeflateLevel = 5 ;", "Substance_1:_Shuffle = \"true\" ;",
        "Substance_1:_ChunkSizes = 1, 7 ;", "time:units = \"seconds since 2020-03-01 00:00:00\" ;",
        "time:calendar = \"standard\" ;", "time:standard_name = \"time\" ;",
        "Substance_3:_FillValue = -999.f ;", "Substance_3:missing_value = -999.f ;"},
       {}},
      {9,
       "1999-12-31T06:30:00",
       std::nullopt,
       {"Substance_2:_DeflateLevel = 9 ;", "since 1999-12-31 06:30:00\" ;"},
       {"_FillValue"}},
  };
  // Each case reuses the path, relying on `create` replacing the file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deflate);
    NetcdfLayerDescription description = description_for(m_fixture, m_dir.file("layer.nc"));
    description.deflate_level = c.deflate;
    description.time_origin = c.origin;
    description.missing_value = c.missing;
    auto file = NetcdfLayerFile::create(description);
    write_blocks(*file, m_fixture, 2);
    file->close();
    const std::string header = ncdump({"-hs", description.path});
    for (const std::string& line : c.present) {
      EXPECT_NE(header.find(line), std::string::npos) << line << "\n" << header;
    }
    for (const std::string& word : c.absent) {
      EXPECT_EQ(header.find(word), std::string::npos) << word << "\n" << header;
    }
  }
}

// Covers zero, one and several steps. `time_steps` counts appended blocks before `close`.
TEST_F(NetcdfLayerFileTest, ClosedFileHoldsExactlyTheAppendedSteps) {
  if (!on_path("ncdump")) GTEST_SKIP() << "no ncdump";
  for (const std::size_t blocks : {0u, 1u, 3u}) {
    SCOPED_TRACE(blocks);
    const std::string path = m_dir.file("layer.nc");
    // An existing file is replaced, whatever it held.
    write_file(path, std::string(100000, 'x'));
    auto file = NetcdfLayerFile::create(description_for(m_fixture, path));
    write_blocks(*file, m_fixture, blocks);
    EXPECT_EQ(file->time_steps(), static_cast<std::int64_t>(blocks));
    file->close();
    const std::string dump = ncdump({"-v", "time", path});
    EXPECT_NE(dump.find("time = UNLIMITED ; // (" + std::to_string(blocks) + " currently)"),
              std::string::npos)
        << dump;
    // `expected[0]` is never read: with no steps only the dimension line is checked.
    const char* expected[] = {"time = 0 ;", "time = 0 ;", "time = 0, 3600 ;",
                              "time = 0, 3600, 7200 ;"};
    if (blocks > 0) {
      EXPECT_NE(dump.find(expected[blocks]), std::string::npos) << dump;
    }
  }
}

// NetcdfLayerFile and map streams must block each other on the same path, in both directions.
TEST_F(NetcdfLayerFileTest, AFileInUseIsRefusedBothWays) {
  const std::string path = m_dir.file("layer.nc");
  // A layer map of this or another run holds the file: 30, as for a map file.
  {
    // `holder` keeps the map stream open until the block ends. The failing `create` runs in a
    // forked child, so its ending diagnostic does not end the test.
    auto holder = open_map_stream(20, path, OpenRule::open_or_create);
    const RunResult run =
        run_forked([&] { NetcdfLayerFile::create(description_for(m_fixture, path)); });
    EXPECT_EQ(run.status, 30);
    expect_diagnostic(run.err,
                      "plysect: Resource temporarily unavailable\n"
                      "plysect: severe (30): open failure, unit 12, file " +
                          path + "\n");
  }
  // A NetCDF layer file holds it against a map stream.
  auto file = NetcdfLayerFile::create(description_for(m_fixture, path));
  // The layer file is still open here, so the child's map stream must be refused on unit 20.
  const RunResult run = run_forked([&] { open_map_stream(20, path, OpenRule::open_or_create); });
  EXPECT_EQ(run.status, 30);
  expect_diagnostic(run.err,
                    "plysect: Resource temporarily unavailable\n"
                    "plysect: severe (30): open failure, unit 20, file " +
                        path + "\n");
  // `close` releases the claim, so the next child may open the path.
  file->close();
  // Closed, the file is free again.
  EXPECT_EQ(run_forked([&] {
              open_map_stream(20, path, OpenRule::open_or_create);
              // `_Exit` ends the child at once with status 0, without running the copied process's
              // exit handlers.
              std::_Exit(0);
            }).status,
            0);
}

// Each path fails in its own way: a missing directory gives 29, a directory 30 with the system's
// reason, an overlong name 43, and a FIFO 30 with a NetCDF-specific reason.
TEST_F(NetcdfLayerFileTest, NamesThatCannotBeCreated) {
  ::mkdir(m_dir.file("folder").c_str(), 0755);
  // Asserted, because without the FIFO the last case would test nothing.
  ASSERT_EQ(::mkfifo(m_dir.file("fifo").c_str(), 0644), 0);
  // A single path component of 303 characters.
  const std::string long_name = m_dir.file(std::string(300, 'n') + ".nc");
  struct Case {
    std::string path;
    int status;
    std::string lines;
  };
  const Case cases[] = {
      {m_dir.file("missing/layer.nc"), 29,
       "plysect: severe (29): file not found, unit 12, file " + m_dir.file("missing/layer.nc")},
      {m_dir.file("folder"), 30,
       "plysect: Is a directory\nplysect: severe (30): open failure, unit 12, file " +
           m_dir.file("folder")},
      {long_name, 43,
       "plysect: severe (43): file name specification error, unit 12, file " + long_name},
      {m_dir.file("fifo"), 30,
       "plysect: a NetCDF file must be a regular file\n"
       "plysect: severe (30): open failure, unit 12, file " +
           m_dir.file("fifo")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const RunResult run =
        run_forked([&] { NetcdfLayerFile::create(description_for(m_fixture, c.path)); });
    EXPECT_EQ(run.status, c.status);
    // `expect_diagnostic` takes the full stderr text, each line ending in a newline.
    expect_diagnostic(run.err, c.lines + "\n");
  }
}

// The writers of a run arrange each block's values, in pieces of any length,
// into the variables' rows (four segments of four substances at a time where
// the machine can, the rest one by one) and their writing processes append
// them: the same bits as a file that appends whole blocks itself, for shapes
// around those fours, from a file (steps handed over layer by layer) and from
// a pipe (held until the block is whole).
TEST_F(NetcdfLayerFileTest, WritersArrangePiecesOfAnyLengthBitForBit) {
  const std::string python = netcdf_python();
  if (python.empty()) GTEST_SKIP() << "no python3 with netCDF4";
  // The module is loaded once and shared by every writing. `reason` is only needed for the failure
  // message.
  const plysect_netcdf_calls* calls = nullptr;
  {
    std::string reason;
    calls = load_netcdf_module(reason);
    ASSERT_NE(calls, nullptr) << reason;
  }
  struct Shape {
    std::int32_t notot;
    std::int32_t nsegl;
  };
  // The shapes cover one value, exactly four by four, and remainders of substances, segments or
  // both around the fours.
  const Shape shapes[] = {{1, 1}, {3, 5}, {4, 4}, {6, 7}, {9, 13}};
  // Piece lengths are in bytes, so 1 and 5 split single floats. 0 stands for everything left.
  const std::size_t pieces[] = {1, 5, 64, 0 /* whole */};
  // Each written file and its reference, read back together at the end.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Shape& shape : shapes) {
    for (const bool from_pipe : {false, true}) {
      const std::string case_name = std::to_string(shape.notot) + "x" +
                                    std::to_string(shape.nsegl) + (from_pipe ? "-pipe" : "-file");
      SCOPED_TRACE(::testing::Message() << shape.notot << " substances, " << shape.nsegl
                                        << " segments, " << (from_pipe ? "pipe" : "file"));
      // Twice `nsegl` segments, so each of the two layers has `nsegl`.
      const testing::MapFixture map = testing::make_fixture(shape.notot, 2 * shape.nsegl, 3);
      const auto values = [&](std::size_t block, std::int32_t layer) {
        const auto& all = map.values[block];
        const std::size_t per_layer = all.size() / 2;
        // Layer 1 is the first half of the block and layer 2 the second, each segment by segment.
        return std::as_bytes(std::span(all).subspan(per_layer * (layer - 1), per_layer));
      };
      // One layer's step, e.g. 9 × 13 values × 4 = 468 bytes.
      const std::size_t step_bytes = static_cast<std::size_t>(shape.notot * shape.nsegl) * 4;
      // The names are joined as fixed-width fields, as in a map header's name block.
      std::vector<char> names;
      for (const std::string& name : map.names) {
        const std::string field = padded(name, k_name_size);
        names.insert(names.end(), field.begin(), field.end());
      }
      LayerHeader header;
      for (std::size_t line = 0; line < 4; ++line) {
        const std::string title = padded(map.titles[line], k_title_length);
        std::copy(title.begin(), title.end(), header.titles.begin() + line * k_title_length);
      }
      header.nsegl = shape.nsegl;
      header.nsub = shape.notot;
      header.names = names;
      {
        // The block ends before the reference files are made, so the writing and its writers are
        // gone by then.
        const auto writing = start_netcdf_writing(*calls, 2, step_bytes, from_pipe);
        std::vector<std::unique_ptr<NetcdfLayerWriter>> writers;
        for (std::int32_t layer = 1; layer <= 2; ++layer) {
          NetcdfLayerDescription description;
          description.path = m_dir.file(case_name + "-written-" + std::to_string(layer) + ".nc");
          // Units 11 and 12 here, 21 and 22 for the references.
          description.unit = 10 + layer;
          description.rule = OpenRule::open_or_create;
          writers.push_back(std::make_unique<NetcdfLayerWriter>(
              description, *writing, static_cast<std::size_t>(layer - 1),
              from_pipe ? NetcdfLayerWriter::Hold::block : NetcdfLayerWriter::Hold::layer));
          header.layer = layer;
          writers.back()->begin(header);
        }
        for (std::size_t b = 0; b < 3; ++b) {
          for (std::int32_t layer = 1; layer <= 2; ++layer) {
            LayerWriter& writer = *writers[static_cast<std::size_t>(layer - 1)];
            writer.begin_block(map.itimes[b]);
            std::span<const std::byte> rest = values(b, layer);
            // A piece length for each block and layer, the whole last.
            const std::size_t piece = pieces[(b + static_cast<std::size_t>(layer)) % 4];
            while (!rest.empty()) {
              // A zero piece, or one longer than the rest, takes the rest.
              const std::size_t take = piece == 0 ? rest.size() : std::min(piece, rest.size());
              writer.append_values(rest.first(take));
              rest = rest.subspan(take);
            }
          }
          // Each layer's block is complete before `end_block` is called on both writers.
          for (auto& writer : writers) writer->end_block();
        }
        for (auto& writer : writers) writer->finish();
      }
      for (std::int32_t layer = 1; layer <= 2; ++layer) {
        SCOPED_TRACE(layer);
        NetcdfLayerDescription description;
        description.path = m_dir.file(case_name + "-reference-" + std::to_string(layer) + ".nc");
        description.unit = 20 + layer;
        description.layer = layer;
        description.nsegl = shape.nsegl;
        // Layer L starts at global segment (L − 1) × nsegl + 1, e.g. 8 for layer 2 of the 6 × 7
        // shape.
        description.first_segment = (layer - 1) * shape.nsegl + 1;
        for (std::size_t line = 0; line < 4; ++line) {
          // The titles are read back from the writers' header, so both files carry the same title
          // bytes.
          description.titles[line].assign(header.titles.data() + line * k_title_length,
                                          k_title_length);
        }
        description.substance_names.clear();
        for (const std::string& name : map.names) {
          description.substance_names.push_back(padded(name, k_name_size));
        }
        auto reference = NetcdfLayerFile::create(description);
        for (std::size_t b = 0; b < 3; ++b)
          reference->append_block(map.itimes[b], values(b, layer));
        reference->close();
        // Written file first, then its reference. `argv` keeps that alternation.
        pairs.emplace_back(m_dir.file(case_name + "-written-" + std::to_string(layer) + ".nc"),
                           description.path);
      }
    }
  }
  // All files go to one Python run. With more than one path, the script prefixes each file's lines
  // with "file:PATH".
  std::vector<std::string> argv{python, m_dir.file("dump.py")};
  for (const auto& [written, reference] : pairs) {
    argv.push_back(written);
    argv.push_back(reference);
  }
  // The script must exist before `run_command` runs, not before `argv` is built.
  write_file(m_dir.file("dump.py"), k_dump_script);
  const RunResult result = run_command(argv, "");
  ASSERT_EQ(result.status, 0) << result.err;
  for (const auto& [written, reference] : pairs) {
    SCOPED_TRACE(written);
    const auto dump_of = [&](const std::string& path) {
      // The slice starts after "file:" (5 characters), the path and its newline, hence
      // `path.size() + 6`, and ends at the next "file:" or the end of the output.
      const std::size_t begin = result.out.find("file:" + path + "\n");
      // A missing file yields an empty dump, which then fails the `steps:3` check.
      if (begin == std::string::npos) return std::string();
      const std::size_t end = result.out.find("file:", begin + 1);
      return result.out.substr(begin + path.size() + 6, end == std::string::npos
                                                            ? std::string::npos
                                                            : end - begin - path.size() - 6);
    };
    const std::string dump = dump_of(written);
    EXPECT_NE(dump.find("steps:3\n"), std::string::npos) << dump;
    // Every variable must match, coordinates and time included, not only the substance values.
    EXPECT_EQ(dump, dump_of(reference));
  }
}

}  // namespace
}  // namespace plysect
