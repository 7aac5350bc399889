// What the engine feeds: one layer map, whatever its format. The engine
// hands each writer the layer's header once, then block after block the
// block's time and the values of the layer's segments (the chosen substances
// of each segment, in the order chosen), and at the end of the input asks it
// to finish. Every failure of a writer is its own fatal diagnostic; nothing
// comes back as an error value.
//
// A writer may hold bytes back to write them in large pieces. When the run
// ends in any other way (an event, a fatal diagnostic), the ending hook calls
// leave_whole() on every writer on the main flow, before the files are closed:
// the writer hands out what it holds as far as the system takes it and leaves
// its file with a whole header and whole blocks only (a map file through the
// cut back of its stream, a library format by closing through its library).
// The hook never runs on the signal thread. It may run while one of the
// writer's own calls is under way (a failure of that call is the fatal
// diagnostic that ends the run): such a writer keeps a flag around its
// transfers and leaves the rest to the cut back, or to its library, then.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/selection.h"
#include "mapfile/map_layout.h"

namespace plysect {

class MapStream;

// The header of one layer map.
struct LayerHeader {
  std::array<char, k_titles_size> titles{};  // the fourth line names the layer
  std::int32_t layer = 0;                    // 1-based layer of the model
  std::int32_t nsegl = 0;                    // segments of the layer
  std::int32_t nsub = 0;                     // substances per segment
  std::span<const char> names;               // nsub names of k_name_size bytes, in order
};

class LayerWriter {
 public:
  LayerWriter();
  virtual ~LayerWriter();
  LayerWriter(const LayerWriter&) = delete;
  LayerWriter& operator=(const LayerWriter&) = delete;

  virtual void begin(const LayerHeader& header) = 0;
  // A block: its time, then its values in order, in pieces of any length
  // (a piece need not hold whole values), nsegl * nsub values in all, then
  // its end. A block that the input cut short is abandoned instead: nothing
  // of it may stay in the file.
  virtual void begin_block(std::int32_t itime) = 0;
  virtual void append_values(std::span<const std::byte> values) = 0;
  virtual void end_block() = 0;
  virtual void abandon_block() = 0;
  // The normal end: everything out.
  virtual void finish() = 0;
  // The ending of a run that did not end normally; raises nothing.
  virtual void leave_whole() noexcept = 0;

  // A stretch of values that goes out as it lies in the input file: a writer
  // that can take it straight from the file (a map file copies it in the
  // kernel, a NetCDF file's writing process reads it) appends `length` bytes
  // of `input` from `offset` and returns how many it took (fewer only where
  // the input ends). None: the engine reads the bytes and appends them.
  virtual std::optional<std::uint64_t> take_from_input(MapStream& input, std::uint64_t offset,
                                                       std::uint64_t length);
  // The same for a stretch of which the writer keeps some substances: the
  // stretch holds `length` bytes of whole segments of `notot` values each,
  // and the writer's values are `substances` of each segment (0-based, in
  // that order), as append_values() would have them. A writer that can
  // gather them where it reads (a NetCDF file's writing process) takes the
  // stretch and returns the bytes of the input it took; none: the engine
  // gathers them and appends them.
  virtual std::optional<std::uint64_t> take_selected_from_input(
      MapStream& input, std::uint64_t offset, std::uint64_t length, std::int32_t notot,
      const SubstanceSelection& substances);
};

}  // namespace plysect
