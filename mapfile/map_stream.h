// Map files and the streams through which they are opened, read and written.
//
// A map file is a plain little-endian byte stream with no framing:
//
//   offset 0     4 title lines of 40 bytes, blank-padded, no terminator
//   offset 160   notot: number of substances, 32-bit integer
//   offset 164   noseg: number of segments, 32-bit integer
//   offset 168   notot substance names of 20 bytes, blank-padded
//   then         time blocks until the end of the file, each
//                  itime: time in seconds, 32-bit integer
//                  notot * noseg 32-bit reals, segment by segment, each
//                  segment's values in substance order
//
// The number of blocks follows from the file size. Values are opaque 4-byte
// quantities: they are copied, never converted, so every bit pattern passes.
// In a layered model the segments are numbered layer after layer, each layer
// holding noseg / nlay segments; a 2D layer map is a map file of one layer.
//
// A map stream is an open map file under a unit number (10 for the input,
// 10 + i for layer map i). Every failure of a stream is a fatal diagnostic
// naming the unit and the file's full path; no error value reaches the caller.
// The only status that comes back is the end of the input in a status read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/units.h"

namespace plysect {

// The 32-bit little-endian integer at `bytes`, whatever the host's order.
std::int32_t decode_fixed32(const std::byte* bytes);
void encode_fixed32(std::byte* bytes, std::int32_t value);

class MapStream;

enum class OpenRule {
  existing_only,   // the input: read only; a missing file is error 29, nothing is created
  read_unlocked,   // the same without a lock: a summary of a file another run may be writing
  open_or_create,  // a layer map: created empty when missing, never truncated
  create_new,      // a layer map that must not exist yet: created exclusively (O_EXCL)
};

// What a stream tells beyond its diagnostics. The classic call keeps its
// bytes; a call with options says more.
enum class StreamStyle {
  // The name loses the blanks around it and the NULs after it; the system's
  // reason comes before the diagnostics 30 (most), 38 and 39 only.
  classic,
  // The name is taken exactly as given. Every diagnostic that follows a
  // failed system call comes after the system's reason line, that of the
  // close (28) and of a write to a file that only opened read-only (47)
  // included; a file locked by another run is named first
  // ("plysect: NAME is in use by another run"); and a create_new open that
  // finds the file refuses the run ("plysect: NAME exists; --overwrite
  // replaces it", status 1).
  options,
};

enum class EndOfFile {
  report,  // a status read: the end of the input returns -1
  fatal,   // the end of the input is the fatal diagnostic 24
};

// Opens the file named by `name` as unit `unit`; does not return on failure.
//
// Leading blanks and trailing blanks and NULs are not part of the name; it is
// otherwise used whole. It is resolved lexically to its full path (a relative
// name joined to the current directory, "." and ".." steps removed, symbolic
// links not followed); a full path the system cannot take in one piece
// (PATH_MAX) falls back to the name as given. An empty name, or one holding a
// NUL, is error 43, and so is a name the system refuses as too long.
// Diagnostics show the resolved name.
//
// The input (`existing_only`) is opened for reading only and takes a shared
// flock: any number of runs may read one input side by side. A layer map
// (`open_or_create`) is opened for reading and writing, never truncated, and
// created when missing (mode 0666 under the umask); when write access is
// refused (EACCES, EPERM, EROFS) it is tried once more for reading only, and
// the stream is read-only. It takes an exclusive flock, so it cannot be
// opened while any stream, here or in another run, has the file: the same
// layer twice, an output name that resolves to the input, a file another run
// reads or writes, each refused with error 30. A pipe or FIFO given as a
// layer map is opened for writing only, so that a reader that goes away fails
// the write instead of stalling it. As with any FIFO, the open waits until
// the other end is opened. Character devices (the null device, a terminal)
// belong to every process and are not locked.
//
// A file system that cannot lock (flock fails with ENOSYS, ENOLCK,
// EOPNOTSUPP, the kernel's ENOTSUPP 524 or EINVAL: a Lustre client without
// flock, NFS without its lock service) leaves the file unlocked, and the
// open goes on. Such a file is still refused as in use (error 30) when a
// stream of this run has it already, or is opened for it later; other runs
// are not kept off it. The first such file and the number of others are
// held as one warning (hold_warning), which the caller says once all its
// files are open. A lock held by another run (EWOULDBLOCK) and any other
// failure of flock end the open with error 30.
//
// Failures: a missing file (input only) or directory on the path is 29; a
// refused read-only open is 9; no such device (a socket, a device without a
// driver) is 42; a name the system rejects is 43; too many open files is 30;
// anything else is 30 after the system's own text, among them a directory
// given as a map file ("Is a directory"). An open that fails leaves no file
// behind: a file it created is removed again.
//
// `read_unlocked` opens as the input does but takes no lock. `create_new`
// creates the layer map with O_EXCL and never opens one that exists (a
// symbolic link included): with StreamStyle::options the run is refused, and
// the layer maps it created so far (all opened before any block is written)
// are removed again.
//
// `shown`, when given, is the name that diagnostics and the unit show
// instead of `name`: that of a file opened under a passing name which it
// takes later.
std::unique_ptr<MapStream> open_map_stream(int unit, std::string_view name, OpenRule rule,
                                           StreamStyle style = StreamStyle::classic,
                                           std::string_view shown = {});

// The full path under which open_map_stream opens `name` with
// StreamStyle::options, as its diagnostics show it; `name` as given when it
// has none.
std::string resolved_name(std::string_view name);

// With options, before a layer map is opened or locked: when the file that
// `name` names (links followed) is the file `input` has open (the same device
// and inode, through a symbolic or a hard link), says so
// ("plysect: NAME is the input file itself") and ends the run with error 30
// on `unit`, under the resolved name. Nothing happens when `name` names no
// file or another one.
void refuse_input_as_layer_map(const MapStream& input, int unit, std::string_view name);

// An open map file under its unit number. The stream owns its descriptor
// through the unit registry, so the end-of-run close finds it; the end-of-run
// close, not the destructor, is what closes the tool's files. The destructor
// closes the file and forgets the unit; it is for tests and for streams that
// go away before the end of a run.
class MapStream {
 public:
  ~MapStream();
  MapStream(const MapStream&) = delete;
  MapStream& operator=(const MapStream&) = delete;

  int unit_number() const { return m_unit.number; }
  // The resolved name that diagnostics show: the one the file was opened
  // under, or the one it was given to show.
  const std::string& name() const { return m_unit.name; }
  // Set when only a read-only open succeeded (and for a pipe given as input).
  bool read_only() const { return m_read_only; }
  // The errno of the refused write open of a read-only stream, with
  // StreamStyle::options (0 otherwise): the reason a write diagnostic shows.
  int read_only_reason() const { return m_read_only_reason; }
  // Bytes of the file that reads have delivered into their items so far,
  // those of a read that met the end of the input included.
  std::uint64_t delivered() const { return m_delivered; }
  // The size of a regular file, or none for a pipe, FIFO or device. A failed
  // look is error 39.
  std::optional<std::uint64_t> regular_size() const;

  // Tells the system that reads by position will skip most of the file, so
  // that it reads no more than asked for (no read-ahead).
  void expect_scattered_reads();

  // Reads `into` from the file's byte `offset`, leaving the stream's own
  // position alone; fewer bytes only where the file ends. A failed read is
  // error 39.
  std::size_t read_at(std::span<std::byte> into, std::uint64_t offset);

  // The stream's next bytes, at most `into.size()`: bytes fetched ahead by
  // earlier reads first, else one read of the file. 0 at the end of the
  // input; a failed read is error 39.
  std::size_t read_some(std::span<std::byte> into);

  // Copies `length` bytes of `input` from its byte `offset` to the end of
  // this stream's bytes in the kernel (copy_file_range), without passing
  // them through memory. Returns the bytes copied: fewer only where the
  // input ends. Returns nothing copied and sets `unsupported` when the
  // system cannot copy between these files (the caller then reads and
  // writes); other failures are error 39 on the input or 38 on this stream.
  std::uint64_t copy_from(MapStream& input, std::uint64_t offset, std::uint64_t length,
                          bool& unsupported);

  // Whole-file bookkeeping for the ending of a run, for a stream that asks
  // for it (track_whole_items(), before its first write). It keeps the
  // length at which its file last held whole items (a whole header, whole
  // blocks), 0 at first: mark_whole() sets it to all bytes written so far, or
  // to `length` (at most those). When the run ends, a regular file that
  // holds more than that is cut back to it; a file that cannot be cut (a
  // FIFO, a device) is left as it is, with a warning when asked here.
  void track_whole_items() { m_tracking = true; }
  // From `header_bytes` on, the file holds blocks of `block_bytes` each: a
  // write that fails or is interrupted part-way keeps, at the ending, the
  // whole blocks it got out.
  void track_whole_blocks(std::uint64_t header_bytes, std::uint64_t block_bytes);
  void mark_whole();
  void mark_whole(std::uint64_t length);
  void warn_when_left_uncut();
  // Cuts a regular file back to its last whole length now, for a run that
  // goes on (a block that the input cut short, abandoned); the next write
  // follows the whole items. A file that cannot be cut is left as it is, with
  // the warning when asked. A failed cut is error 38.
  void cut_back();
  // Appends `bytes` during the ending of a run: no hold, no diagnostic, a
  // regular file only (a FIFO could stall the ending). Returns whether all
  // of them went out.
  bool write_at_ending(std::span<const std::byte> bytes) noexcept;
  // Bytes this stream has written.
  std::uint64_t written() const { return m_written; }
  // For a layer map whose first `length` bytes a resumed run keeps (a whole
  // header and whole blocks, checked): the file is cut to them, they count
  // as written and whole, and the next write goes on right after them.
  // Before the stream's first write; a failed cut or seek is error 38.
  void continue_after(std::uint64_t length);
  // A duplicate of the stream's descriptor (close-on-exec), which shares its
  // open file and so its lock: for a process that writes the file on the
  // run's behalf and must hold the lock until it is done. -1 when the system
  // gives none.
  int duplicate_descriptor() const;

  // Fills the items in order from the stream's next bytes. Returns 0 when
  // every item was filled, -1 when the input ended first (EndOfFile::report
  // only). Consecutive reads consume consecutive bytes, however the items
  // split them. Every read, even one without items, first asks for bytes when
  // none are left over, so an empty read at the end of the input meets that
  // end. At the end the items filled so far keep their new bytes, an item cut
  // short has its first bytes replaced and later items are untouched. Without
  // status the end of the input is error 24; a failed read is error 39.
  int read_items(std::span<const std::span<std::byte>> items, EndOfFile at_end);

  // Appends the items' bytes to the file as one write operation, gathered
  // from where they lie, and hands them to the system before it returns:
  // nothing is held back. The first write on a regular file cuts it right
  // after its own bytes (also when it has none), so an existing file ends up
  // holding exactly what this run wrote. A read-only stream is error 47 and
  // the file is not touched; a refused write or cut is error 38.
  void write_items(std::span<const std::span<const std::byte>> items);

 private:
  friend std::unique_ptr<MapStream> open_map_stream(int, std::string_view, OpenRule, StreamStyle,
                                                    std::string_view);
  friend void refuse_input_as_layer_map(const MapStream&, int, std::string_view);

  // One fetch from the file: the bytes of the input are asked for in pieces
  // of at most this size.
  static constexpr std::size_t k_fetch_size = 8192;
  // One write call hands at most this many bytes to the system.
  static constexpr std::size_t k_write_piece = 262144;

  // A failed transfer, raised once the stream is no longer held.
  struct Failure {
    std::uint32_t code = 0;
    int system_error = 0;
  };

  // `read_only_reason`: the errno of the refused write open that a write's
  // diagnostic 47 shows (0: none); `every_reason`: a failed close shows its
  // reason too.
  MapStream(int unit, std::string name, int fd, bool read_only, int read_only_reason,
            bool cut_pending, bool every_reason);
  // Runs `transfer` (returning a Failure) with the unit held, and raises its
  // failure once the hold is gone.
  template <class Transfer>
  void hold_then_raise(Transfer transfer);
  Failure fill_items(std::span<const std::span<std::byte>> items, EndOfFile at_end, int& status);
  Failure put_items(std::span<const std::span<const std::byte>> items);
  Failure cut_after_first_write();
  Failure give_back_fetched_bytes();

  // Before bytes go out past the last whole length: the ending must cut back.
  void note_write_begins();

  OpenUnit m_unit;
  bool m_read_only;
  int m_read_only_reason;
  // Set for a regular file until the first write has cut it after its bytes.
  bool m_cut_pending;
  std::uint64_t m_delivered = 0;
  std::uint64_t m_written = 0;
  std::uint64_t m_whole = 0;
  bool m_tracking = false;
  // Fetched bytes not yet delivered: m_fetched[m_fetch_next, m_fetch_end).
  std::size_t m_fetch_next = 0;
  std::size_t m_fetch_end = 0;
  std::array<std::byte, k_fetch_size> m_fetched;
};

// The stream's transfers with the items listed in place:
// read_map_items(input, {stamp, values}, EndOfFile::report).
inline int read_map_items(MapStream& stream, std::initializer_list<std::span<std::byte>> items,
                          EndOfFile at_end) {
  return stream.read_items({items.begin(), items.size()}, at_end);
}
inline void write_map_items(MapStream& stream,
                            std::initializer_list<std::span<const std::byte>> items) {
  stream.write_items({items.begin(), items.size()});
}

}  // namespace plysect
