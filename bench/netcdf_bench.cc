// The cost of NetCDF layer files against map files, for bench/netcdf.sh.
//
//   netcdf_bench none                          start and end: no module
//   netcdf_bench load                          start, load the NetCDF module, end
//   netcdf_bench map OUT NSEGL NSUB BLOCKS     a layer map file of BLOCKS blocks
//   netcdf_bench netcdf OUT NSEGL NSUB BLOCKS [DEFLATE]
//                                              the same blocks as a NetCDF file
//   netcdf_bench files OUT NSEGL NSUB COUNT    COUNT NetCDF files OUT-1.nc ...
//                                              without a time step: what a
//                                              file costs beside its steps
//
// Both writers get the same bytes: a header, then each block's itime and
// NSEGL * NSUB values, the map file in one write per block as the tool does.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mapfile/map_layout.h"
#include "mapfile/map_stream.h"
#include "netcdf/netcdf_library.h"
#include "runtime/termination.h"
#include "tests/netcdf_layer_file.h"

int main(int argc, char** argv) {
  using namespace plysect;
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "none") return 0;
  if (mode == "load") {
    std::string reason;
    return load_netcdf_module(reason) != nullptr ? 0 : 1;
  }
  if (argc < 6) return 2;
  const std::string out = argv[2];
  const auto nsegl = static_cast<std::int32_t>(std::atol(argv[3]));
  const auto nsub = static_cast<std::int32_t>(std::atol(argv[4]));
  const long blocks = std::atol(argv[5]);

  std::vector<std::uint32_t> values(static_cast<std::size_t>(nsegl) * nsub);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0x3F800000u + (i * 7919u) % 65536u;
  const auto bytes = std::as_bytes(std::span(values));
  std::vector<std::string> names;
  for (std::int32_t s = 0; s < nsub; ++s) {
    std::string name = "Substance " + std::to_string(s + 1);
    name.resize(k_name_size, ' ');
    names.push_back(name);
  }

  if (mode == "map") {
    auto stream = open_map_stream(11, out, OpenRule::open_or_create);
    std::string header(k_title_length * k_title_lines, ' ');
    std::byte counts[8];
    encode_fixed32(counts, nsub);
    encode_fixed32(counts + 4, nsegl);
    std::string all_names;
    for (const std::string& name : names) all_names += name;
    write_map_items(
        *stream, {std::as_bytes(std::span(header)), counts, std::as_bytes(std::span(all_names))});
    std::byte stamp[4];
    for (long b = 0; b < blocks; ++b) {
      encode_fixed32(stamp, static_cast<std::int32_t>(b * 3600));
      write_map_items(*stream, {stamp, bytes});
    }
    end_run();
  }

  NetcdfLayerDescription description;
  description.path = out;
  description.unit = 11;
  description.nsegl = nsegl;
  description.substance_names = names;
  if (mode == "files") {
    for (long f = 1; f <= blocks; ++f) {
      description.path = out + "-" + std::to_string(f) + ".nc";
      NetcdfLayerFile::create(description)->close();
    }
    end_run();
  }
  description.deflate_level = argc > 6 ? std::atoi(argv[6]) : 0;
  auto file = NetcdfLayerFile::create(description);
  for (long b = 0; b < blocks; ++b) file->append_block(static_cast<std::int32_t>(b * 3600), bytes);
  file->close();
  end_run();
}
