#!/usr/bin/python3
"""Writes a map file's data as NetCDF for the benchmark's peers.

    make_netcdf.py MAPFILE NLAY OUT.nc [FORMAT]

FORMAT is classic (the default: the 64-bit-offset format) or netcdf4 (HDF5
underneath, uncompressed, one chunk per time step, layer and variable, so
that a tool reading one layer reads only that layer's chunks). One float
variable per substance with the dimensions time, layer (marked axis = "Z")
and segment, the map file's time in seconds as the time coordinate. Values
are copied bit for bit.
"""
import sys

import netCDF4
import numpy


def main():
    path, nlay, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    kind = sys.argv[4] if len(sys.argv) > 4 else "classic"
    formats = {"classic": "NETCDF3_64BIT_OFFSET", "netcdf4": "NETCDF4"}
    if kind not in formats:
        raise SystemExit(f"make_netcdf.py: FORMAT is classic or netcdf4, not {kind}")
    with open(path, "rb") as f:
        f.seek(160)
        notot, noseg = numpy.fromfile(f, dtype="<i4", count=2)
        names = [f.read(20).decode("latin-1").strip() for _ in range(notot)]
    header = 168 + 20 * notot
    block = 1 + notot * noseg
    data = numpy.memmap(path, dtype="<u4", mode="r", offset=header)
    nblocks = data.size // block
    data = data[: nblocks * block].reshape(nblocks, block)
    nsegl = noseg // nlay

    nc = netCDF4.Dataset(out, "w", format=formats[kind])
    nc.createDimension("time", None)
    nc.createDimension("layer", nlay)
    nc.createDimension("segment", nsegl)
    time = nc.createVariable("time", "f8", ("time",))
    time.units = "seconds since 2000-01-01 00:00:00"
    time.calendar = "standard"
    time.axis = "T"
    layer = nc.createVariable("layer", "i4", ("layer",))
    layer.axis = "Z"
    layer.positive = "down"
    layer.long_name = "layer"
    layer[:] = numpy.arange(1, nlay + 1)
    variables = []
    for k, name in enumerate(names):
        safe = "".join(c if c.isalnum() else "_" for c in name) or "substance"
        chunks = {"chunksizes": (1, 1, nsegl)} if kind == "netcdf4" else {}
        v = nc.createVariable(f"{safe}_{k + 1}", "f4", ("time", "layer", "segment"), **chunks)
        v.set_auto_maskandscale(False)
        variables.append(v)
    for b in range(nblocks):
        time[b] = data[b, 0].view("<i4")
        values = data[b, 1:].reshape(noseg, notot)
        for k, v in enumerate(variables):
            v[b, :, :] = values[:, k].view("<f4").reshape(nlay, nsegl)
    nc.close()


if __name__ == "__main__":
    main()
