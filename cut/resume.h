// --resume: a cut that goes on where an earlier one stopped. Each layer map
// that exists is opened as --overwrite opens it (its exclusive lock held from
// here to the end of the run) but kept: it must hold the header this run
// writes followed by whole blocks, each block at the time of the block this
// run writes in its place (the k-th block out is the k-th block that the
// selection keeps), and no more blocks than this run writes. Only the time
// stamps of the input's blocks are read for that, never their values.
//
// An empty map (a run stopped before it wrote the header) is kept too and
// given its header. Anything else refuses the run before any file is changed,
// with a line for each such map: "plysect: cannot resume NAME: <what
// differs>", status 1. A map that ends part-way through a block (a run killed
// while it wrote) is cut back to its whole blocks, with a warning line. A map
// that does not exist is made as a fresh cut makes it. A pipe as input is a
// usage error: it cannot skip the blocks that the maps hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cut/layer_writers.h"
#include "engine/layer_writer.h"
#include "engine/selection.h"
#include "mapfile/map_header.h"
#include "mapfile/map_layout.h"
#include "mapfile/map_stream.h"

namespace plysect {

struct ResumedTarget {
  std::string name;
  std::array<char, k_titles_size> titles{};
};

struct ResumeSetup {
  MapStream* input = nullptr;  // its header read
  const MapHeader* header = nullptr;
  const BlockSelection* blocks = nullptr;
  // Each map, in map order: its name and the titles this run gives it.
  std::span<const ResumedTarget> maps;
  StreamStyle style = StreamStyle::options;
  // The layer maps' substances and their names, as this run writes them.
  std::int32_t nsub = 0;
  std::int32_t nsegl = 0;
  std::span<const char> names;
};

class ResumedMaps {
 public:
  // Opens and checks every layer map that exists; refuses the run (or ends
  // it with a usage error for a pipe) as said above.
  explicit ResumedMaps(const ResumeSetup& setup);
  ~ResumedMaps();
  ResumedMaps(const ResumedMaps&) = delete;
  ResumedMaps& operator=(const ResumedMaps&) = delete;

  // The writer of layer map `index` when that map is kept: cut back to its
  // whole blocks (with the warning) and going on after them; `holds` is set
  // to the blocks it holds. None for a map that did not exist.
  std::unique_ptr<LayerWriter> kept_writer(const LayerWriterMaker& maker, std::size_t index,
                                           const LayerHeader& header, std::uint64_t& holds);

  // The kept blocks that every layer map holds: those the run does not read.
  std::uint64_t held_by_all() const;

 private:
  struct Kept {
    bool exists = false;
    std::unique_ptr<MapStream> stream;  // until its writer takes it
    std::string name;                   // as given
    std::uint64_t blocks = 0;           // whole blocks it holds
    std::uint64_t leftover = 0;         // bytes of a block cut short after them
    std::uint64_t length = 0;           // its header and whole blocks
  };
  std::vector<Kept> m_maps;
};

}  // namespace plysect
