// A NetCDF layer file writer as a process of its own, for the tests that need
// one: a full disk in a private mount namespace, the libraries a run loads,
// the memory a run takes, a run that ends without closing its files.
//
//   netcdf_probe OUT NSEGL NSUB BLOCKS [FILES [SYNC [CLOSE [DEFLATE [ORIGIN]]]]]
//
// Creates FILES (default 1) NetCDF layer files, OUT when there is one and
// OUT-2.nc ... otherwise, each of NSEGL segments and NSUB substances, and
// appends BLOCKS time blocks an hour apart to each. SYNC 1 (the default)
// syncs each file after each block; CLOSE 1 (the default) closes the files
// at the end, 0 ends the run without closing them. ORIGIN is the time
// origin (none by default). Prints the peak resident
// set size in KiB on standard output, then ends through the normal end of a
// run or a fatal diagnostic. With PLYSECT_PROBE_HUGE_PAGES in the
// environment it prints before that, once the files are made, "huge pages
// yes" or "huge pages no": whether the heap's next block lies in memory
// marked for transparent huge pages.
#include <sys/resource.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/termination.h"
#include "tests/netcdf_layer_file.h"

namespace {

// Whether the memory at `address` is marked for transparent huge pages: the
// flags ("hg") of the mapping that holds it in /proc/self/smaps.
bool marked_for_huge_pages(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= at && at < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      return (line + " ").find(" hg ") != std::string::npos;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace plysect;
  if (argc < 5) return 2;
  const auto arg = [&](int i, long fallback) {
    return argc > i ? std::strtol(argv[i], nullptr, 10) : fallback;
  };
  const std::string out = argv[1];
  const auto nsegl = static_cast<std::int32_t>(arg(2, 1));
  const auto nsub = static_cast<std::size_t>(arg(3, 1));
  const long blocks = arg(4, 1);
  const long files = arg(5, 1);
  const bool sync = arg(6, 1) != 0;
  const bool close = arg(7, 1) != 0;
  const int deflate = static_cast<int>(arg(8, 0));

  NetcdfLayerDescription description;
  description.nsegl = nsegl;
  description.titles = {"Probe run", "Second line", "Third line", "Fourth line"};
  for (std::size_t s = 0; s < nsub; ++s) {
    description.substance_names.push_back("Substance " + std::to_string(s + 1));
  }
  description.input_file = "probe.map";
  description.history = "netcdf_probe";
  description.deflate_level = deflate;
  if (argc > 9) description.time_origin = argv[9];

  std::vector<std::unique_ptr<NetcdfLayerFile>> layer_files;
  for (long f = 0; f < files; ++f) {
    description.path = f == 0 ? out : out + "-" + std::to_string(f + 1) + ".nc";
    description.unit = 11 + static_cast<int>(f);
    description.layer = static_cast<std::int32_t>(f + 1);
    description.first_segment = static_cast<std::int32_t>(f * nsegl + 1);
    layer_files.push_back(NetcdfLayerFile::create(description));
  }
  if (std::getenv("PLYSECT_PROBE_HUGE_PAGES") != nullptr) {
    // Large enough not to fit a gap left in the heap before the files.
    const auto block = std::make_unique_for_overwrite<std::byte[]>(std::size_t{1} << 20);
    const std::string line =
        std::string("huge pages ") + (marked_for_huge_pages(block.get()) ? "yes" : "no") + "\n";
    if (::write(1, line.data(), line.size()) < 0) return 3;
  }

  std::vector<std::uint32_t> values(static_cast<std::size_t>(nsegl) * nsub);
  for (long b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = static_cast<std::uint32_t>(i * 2654435761u + static_cast<std::uint32_t>(b));
    }
    for (auto& file : layer_files) {
      file->append_block(static_cast<std::int32_t>(b * 3600), std::as_bytes(std::span(values)));
      if (sync) file->sync();
    }
  }
  if (close) {
    for (auto& file : layer_files) file->close();
  }
  rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  const std::string line = std::to_string(usage.ru_maxrss) + "\n";
  if (::write(1, line.data(), line.size()) < 0) return 3;
  end_run();
}
