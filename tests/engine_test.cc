// The engine of the cut with options, driven directly: a plan over a small
// map file, read by position from a regular file and read through from a
// pipe, into map-format writers with write shares small and large. Every
// layer map must hold what the plan asks for, worked out here from the
// fixture's values alone: the chosen substances of each segment in the order
// chosen, the kept blocks in file order, whole blocks only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/block_mover.h"
#include "engine/layer_writer.h"
#include "engine/map_writer.h"
#include "engine/plan.h"
#include "mapfile/map_header.h"
#include "mapfile/map_stream.h"
#include "tests/map_fixture.h"
#include "tests/test_support.h"

namespace plysect {
namespace {

using testing::le32;
using testing::MapFixture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::int32_t k_nlay = 3;

// The header of layer map `layer` of an input of `header`: its titles with
// the layer in the fourth line, its substances named by `names` (k_name_size
// bytes each).
LayerHeader layer_header_of(const MapHeader& header, std::int32_t layer, std::int32_t nsegl,
                            std::span<const char> names) {
  LayerHeader layer_header;
  layer_header.titles = header.titles;
  std::string fourth = "Lay   " + std::to_string(layer);
  fourth.resize(40, ' ');
  std::copy(fourth.begin(), fourth.end(), layer_header.titles.begin() + 120);
  layer_header.layer = layer;
  layer_header.nsegl = nsegl;
  layer_header.nsub = static_cast<std::int32_t>(names.size() / k_name_size);
  layer_header.names = names;
  return layer_header;
}

// The layer map the plan should give, from the fixture's values.
std::string expected_map(const MapFixture& fixture, std::int32_t layer,
                         const SubstanceSelection& chosen, const std::vector<std::size_t>& blocks) {
  const std::int32_t nsegl = fixture.noseg / k_nlay;
  std::string out;
  for (std::size_t i = 0; i < 3; ++i) {
    std::string title = fixture.titles[i];
    title.resize(40, ' ');
    out += title;
  }
  std::string fourth = "Lay " + std::string(2, ' ') + std::to_string(layer);
  fourth.resize(40, ' ');
  out += fourth;
  out += le32(static_cast<std::uint32_t>(chosen.size()));
  out += le32(static_cast<std::uint32_t>(nsegl));
  for (const std::int32_t k : chosen) {
    std::string name = fixture.names[static_cast<std::size_t>(k)];
    name.resize(20, ' ');
    out += name;
  }
  for (const std::size_t b : blocks) {
    out += le32(static_cast<std::uint32_t>(fixture.itimes[b]));
    for (std::int32_t g = (layer - 1) * nsegl; g < layer * nsegl; ++g) {
      for (const std::int32_t k : chosen) {
        out += le32(fixture.values[b][static_cast<std::size_t>(g * fixture.notot() + k)]);
      }
    }
  }
  return out;
}

enum class Input { file, pipe };

struct Case {
  const char* label;
  SubstanceSelection substances;  // empty: all
  BlockSelection blocks;
  std::size_t share;  // bytes each writer holds back
  Input input;
  std::size_t cut_bytes = 0;  // bytes of the input dropped from its end
  // Bytes of the input's end that a file holds only once the first block is
  // out: a file still being written while it is cut.
  std::size_t grow_bytes = 0;
  // The kept blocks that the maps of layers 3 and 1 hold already (a resumed
  // cut): they do not go to that map again.
  std::array<std::uint64_t, 2> holds{};
};

BlockSelection runs(std::vector<BlockSelection::Run> list) {
  BlockSelection selection;
  selection.all = false;
  selection.runs = std::move(list);
  return selection;
}

struct Outcome {
  std::vector<std::string> maps;  // per layer asked, in plan order
  std::vector<std::int32_t> progress;
  std::uint64_t into_block = 0;
  std::uint64_t short_block = 0;
  std::uint64_t input_blocks = 0;  // as the mover counted them
  std::uint64_t bytes_read = 0;
};

// Runs the engine over `bytes` (through a pipe fed in pieces of 7 bytes, so
// that values arrive split) for layers 3 and 1.
Outcome run_engine(const MapFixture& fixture, const std::string& bytes, const Case& c) {
  TempDir dir;
  std::unique_ptr<MapStream> input;
  std::thread feeder;
  int ends[2] = {-1, -1};
  if (c.input == Input::file) {
    write_file(dir.file("in.map"), bytes.substr(0, bytes.size() - c.grow_bytes));
    input = open_map_stream(k_input_unit, dir.file("in.map"), OpenRule::existing_only);
  } else {
    EXPECT_EQ(::pipe(ends), 0);
    feeder = std::thread([&bytes, fd = ends[1]] {
      for (std::size_t at = 0; at < bytes.size(); at += 7) {
        const std::size_t n = std::min<std::size_t>(7, bytes.size() - at);
        if (::write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n)) break;
      }
      ::close(fd);
    });
    input = open_map_stream(k_input_unit, "/dev/fd/" + std::to_string(ends[0]),
                            OpenRule::existing_only);
  }
  MapHeader header = read_header_counts(*input);
  read_header_names(*input, header);

  CutPlan plan;
  plan.notot = header.notot;
  plan.noseg = header.noseg;
  plan.nsegl = header.noseg / k_nlay;
  plan.substances = c.substances.empty() ? all_substances(header.notot) : c.substances;
  plan.blocks = c.blocks;
  Outcome outcome;
  plan.on_block = [&](std::int32_t itime) {
    outcome.progress.push_back(itime);
    if (c.grow_bytes > 0 && outcome.progress.size() == 1) {
      const int fd = ::open(dir.file("in.map").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      const std::string rest = bytes.substr(bytes.size() - c.grow_bytes);
      EXPECT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
      ::close(fd);
    }
  };
  plan.on_cut_short = [&](std::uint64_t into, std::uint64_t block) {
    outcome.into_block = into;
    outcome.short_block = block;
  };

  const std::vector<std::int32_t> layers{3, 1};
  std::vector<std::byte> budget(c.share * layers.size());
  std::vector<std::unique_ptr<MapLayerWriter>> writers;
  std::vector<char> names;
  for (const std::int32_t k : plan.substances) {
    std::string name = fixture.names[static_cast<std::size_t>(k)];
    name.resize(20, ' ');
    names.insert(names.end(), name.begin(), name.end());
  }
  for (std::size_t i = 0; i < layers.size(); ++i) {
    auto stream = open_map_stream(k_input_unit + 1 + static_cast<int>(i),
                                  dir.file("lay-" + std::to_string(layers[i]) + ".map"),
                                  OpenRule::open_or_create);
    writers.push_back(std::make_unique<MapLayerWriter>(
        std::move(stream), std::span(budget).subspan(i * c.share, c.share)));
    writers.back()->begin(layer_header_of(header, layers[i], plan.nsegl, names));
    plan.outputs.push_back({layers[i], writers.back().get(), c.holds[i]});
  }

  BlockMover mover;
  outcome.input_blocks = mover.run(*input, plan).input_blocks;
  outcome.bytes_read = mover.bytes_read();
  writers.clear();
  input.reset();
  if (feeder.joinable()) feeder.join();
  if (ends[0] >= 0) ::close(ends[0]);
  for (const std::int32_t layer : layers) {
    outcome.maps.push_back(read_file(dir.file("lay-" + std::to_string(layer) + ".map")));
  }
  return outcome;
}

TEST(BlockMover, LayerMapsHoldTheChosenSubstancesOfTheKeptBlocks) {
  // 4 substances, 3 layers of 5 segments, 7 blocks: 244-byte blocks.
  const MapFixture fixture = testing::make_fixture(4, 15, 7);
  const std::string bytes = fixture.bytes();
  const std::vector<Case> cases = {
      {"all, file", {}, {}, 4096, Input::file},
      {"all, pipe", {}, {}, 4096, Input::pipe},
      {"all, tiny share, file", {}, {}, 8, Input::file},
      {"all, tiny share, pipe", {}, {}, 8, Input::pipe},
      {"reordered substances, file", {3, 0, 2}, {}, 4096, Input::file},
      {"reordered substances, pipe", {3, 0, 2}, {}, 4096, Input::pipe},
      {"one substance, tiny share, pipe", {1}, {}, 4, Input::pipe},
      {"blocks 2-3 and every 2nd from 5, file", {}, runs({{2, 3, 1}, {5, {}, 2}}), 64, Input::file},
      {"blocks 2-3 and every 2nd from 5, pipe",
       {2, 1},
       runs({{2, 3, 1}, {5, {}, 2}}),
       64,
       Input::pipe},
      {"no block kept, file", {}, runs({{9, {}, 1}}), 64, Input::file},
      {"no block kept, pipe", {}, runs({{9, {}, 1}}), 64, Input::pipe},
      {"cut short in layer 3, file", {}, {}, 4096, Input::file, 20},
      {"cut short in layer 3, pipe", {0}, {}, 4096, Input::pipe, 20},
      {"cut short in layer 1, pipe", {}, {}, 8, Input::pipe, 200},
      {"cut short after the time, file", {}, {}, 8, Input::file, 240},
      {"grows by whole blocks while it is cut, file", {}, {}, 4096, Input::file, 0, 4 * 244},
      {"grows into a block cut short, file", {2}, {}, 64, Input::file, 20, 3 * 244 - 20},
      {"layer 3 holds 2 blocks, file", {}, {}, 4096, Input::file, 0, 0, {2, 0}},
      {"both hold some kept blocks, file",
       {3, 1},
       runs({{2, 3, 1}, {5, {}, 2}}),
       8,
       Input::file,
       0,
       0,
       {1, 3}},
      {"both hold every block, file", {}, {}, 64, Input::file, 0, 0, {7, 7}},
      {"both hold some, cut short, file", {}, {}, 8, Input::file, 200, 0, {4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string input = bytes.substr(0, bytes.size() - c.cut_bytes);
    const Outcome outcome = run_engine(fixture, input, c);

    const std::size_t whole = c.cut_bytes > 0 ? fixture.itimes.size() - 1 : fixture.itimes.size();
    std::vector<std::size_t> kept;
    for (std::size_t b = 0; b < whole; ++b) {
      if (c.blocks.keeps(static_cast<std::int64_t>(b + 1))) kept.push_back(b);
    }
    const SubstanceSelection chosen = c.substances.empty() ? all_substances(4) : c.substances;
    // A map that holds blocks gets those after them; the plan hears of the
    // blocks that go to one map at least.
    const auto after = [&kept](std::uint64_t held) {
      return std::vector<std::size_t>(kept.begin() + static_cast<std::ptrdiff_t>(held), kept.end());
    };
    EXPECT_EQ(outcome.maps[0], expected_map(fixture, 3, chosen, after(c.holds[0])));
    EXPECT_EQ(outcome.maps[1], expected_map(fixture, 1, chosen, after(c.holds[1])));
    std::vector<std::int32_t> times;
    for (const std::size_t b : after(std::min(c.holds[0], c.holds[1]))) {
      times.push_back(fixture.itimes[b]);
    }
    EXPECT_EQ(outcome.progress, times);
    // The input's blocks are counted, and a pipe is read to its end, whatever
    // is kept.
    EXPECT_EQ(outcome.input_blocks, whole);
    if (c.input == Input::pipe) {
      EXPECT_EQ(outcome.bytes_read, input.size() - fixture.header().size());
    }
    if (c.cut_bytes > 0) {
      EXPECT_EQ(outcome.short_block, fixture.itimes.size());
      EXPECT_EQ(outcome.into_block, 244 - c.cut_bytes);
    } else {
      EXPECT_EQ(outcome.short_block, 0u);
    }
  }
}

// Blocks larger than the read-through size are read stretch by stretch, each
// stretch in pieces of the read buffer; and with the kernel copy the values go
// from file to file without passing through memory, but only where they go
// out as they lie: a choice of substances is gathered in memory all the same.
TEST(BlockMover, LargeBlocksByPositionAndByKernelCopy) {
  // 2 substances, 3 layers of 120000 segments: 2.88 MB per block, 960 kB per
  // layer; 3 blocks.
  const MapFixture fixture = testing::make_fixture(2, 360000, 3);
  const std::string bytes = fixture.bytes();
  for (const auto& [copy, chosen] :
       {std::pair{BlockMover::Stretches::through_buffer, all_substances(2)},
        std::pair{BlockMover::Stretches::taken_by_writers, all_substances(2)},
        std::pair{BlockMover::Stretches::taken_by_writers, SubstanceSelection{1}}}) {
    SCOPED_TRACE(copy == BlockMover::Stretches::taken_by_writers ? "taken by writers"
                                                                 : "through buffer");
    SCOPED_TRACE(chosen.size() == 1 ? "substance 2" : "all substances");
    TempDir dir;
    write_file(dir.file("in.map"), bytes);
    auto input = open_map_stream(k_input_unit, dir.file("in.map"), OpenRule::existing_only);
    MapHeader header = read_header_counts(*input);
    read_header_names(*input, header);
    CutPlan plan;
    plan.notot = header.notot;
    plan.noseg = header.noseg;
    plan.nsegl = header.noseg / k_nlay;
    plan.substances = chosen;
    std::vector<std::byte> budget(65536);
    auto writer = std::make_unique<MapLayerWriter>(
        open_map_stream(k_input_unit + 1, dir.file("lay-2.map"), OpenRule::open_or_create), budget);
    writer->begin(
        layer_header_of(header, 2, plan.nsegl,
                        std::span(header.names)
                            .subspan(k_name_size * static_cast<std::size_t>(chosen.front()),
                                     k_name_size * chosen.size())));
    plan.outputs.push_back({2, writer.get()});
    BlockMover(copy).run(*input, plan);
    writer.reset();
    EXPECT_TRUE(read_file(dir.file("lay-2.map")) == expected_map(fixture, 2, chosen, {0, 1, 2}));
  }
}

// Whether a stretch is taken straight from the input is the writer's
// choice, whatever the stretch's length: the engine offers every layer of a
// regular file's block, as it lies where every substance goes out in file
// order, and with the choice of substances otherwise; a writer that declines
// (a map writer, a short stretch) gets the values through the buffer,
// gathered where a choice asks it.
TEST(BlockMover, OffersEveryStretchOfAFileToItsWriter) {
  // A writer that notes each stretch offered and passes everything on.
  class Noting final : public LayerWriter {
   public:
    explicit Noting(std::unique_ptr<MapLayerWriter> inner) : m_inner(std::move(inner)) {}
    void begin(const LayerHeader& header) override { m_inner->begin(header); }
    void begin_block(std::int32_t itime) override { m_inner->begin_block(itime); }
    void append_values(std::span<const std::byte> values) override {
      m_inner->append_values(values);
    }
    void end_block() override { m_inner->end_block(); }
    void abandon_block() override { m_inner->abandon_block(); }
    void finish() override { m_inner->finish(); }
    void leave_whole() noexcept override { m_inner->leave_whole(); }
    std::optional<std::uint64_t> take_from_input(MapStream& input, std::uint64_t offset,
                                                 std::uint64_t length) override {
      offered.push_back(length);
      return m_inner->take_from_input(input, offset, length);
    }
    std::optional<std::uint64_t> take_selected_from_input(
        MapStream& input, std::uint64_t offset, std::uint64_t length, std::int32_t notot,
        const SubstanceSelection& substances) override {
      offered_selected.push_back({length, notot, substances});
      return m_inner->take_selected_from_input(input, offset, length, notot, substances);
    }
    struct Selected {
      std::uint64_t length;
      std::int32_t notot;
      SubstanceSelection substances;
      bool operator==(const Selected&) const = default;
    };
    std::vector<std::uint64_t> offered;
    std::vector<Selected> offered_selected;

   private:
    std::unique_ptr<MapLayerWriter> m_inner;
  };

  // 2 substances, 3 layers of 10 segments: 80 bytes a layer; 4 blocks.
  const MapFixture fixture = testing::make_fixture(2, 30, 4);
  for (const SubstanceSelection& chosen : {all_substances(2), SubstanceSelection{1}}) {
    SCOPED_TRACE(chosen.size() == 1 ? "substance 2" : "all substances");
    TempDir dir;
    write_file(dir.file("in.map"), fixture.bytes());
    auto input = open_map_stream(k_input_unit, dir.file("in.map"), OpenRule::existing_only);
    MapHeader header = read_header_counts(*input);
    read_header_names(*input, header);
    CutPlan plan;
    plan.notot = header.notot;
    plan.noseg = header.noseg;
    plan.nsegl = header.noseg / k_nlay;
    plan.substances = chosen;
    std::vector<std::byte> budget(4096);
    Noting writer(std::make_unique<MapLayerWriter>(
        open_map_stream(k_input_unit + 1, dir.file("lay-3.map"), OpenRule::open_or_create),
        budget));
    writer.begin(
        layer_header_of(header, 3, plan.nsegl,
                        std::span(header.names)
                            .subspan(k_name_size * static_cast<std::size_t>(chosen.front()),
                                     k_name_size * chosen.size())));
    plan.outputs.push_back({3, &writer});
    BlockMover(BlockMover::Stretches::taken_by_writers).run(*input, plan);
    const bool all = chosen.size() == 2;
    EXPECT_EQ(writer.offered,
              all ? std::vector<std::uint64_t>(4, 80) : std::vector<std::uint64_t>{});
    EXPECT_EQ(writer.offered_selected,
              all ? std::vector<Noting::Selected>{}
                  : std::vector<Noting::Selected>(4, {80, 2, SubstanceSelection{1}}));
    EXPECT_TRUE(read_file(dir.file("lay-3.map")) == expected_map(fixture, 3, chosen, {0, 1, 2, 3}));
  }
}

}  // namespace
}  // namespace plysect
