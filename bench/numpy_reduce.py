#!/usr/bin/python3
"""The benchmark's numpy peer for statistics over layers.

    numpy_reduce.py MAPFILE NLAY [STAT...]

Reads MAPFILE one time block at a time (numpy.fromfile) and writes, for each
STAT of mean, min and max (default all three), a map file with a layer map's
structure, MAPFILE's stem + "-np-STAT.map": for each block its time and, for
each segment of a layer and substance, the statistic over the NLAY layers.
NaN is skipped, as plysect --reduce skips it: the mean is accumulated in
float64 over the values present and rounded once to float32, min and max are
numpy.fmin and numpy.fmax; where a segment has no value in any layer the
result is NaN.
"""
import os
import sys
import warnings

import numpy


def main():
    path, nlay = sys.argv[1], int(sys.argv[2])
    stats = sys.argv[3:] or ["mean", "min", "max"]
    with open(path, "rb") as f:
        titles = f.read(160)
        notot, noseg = (int(x) for x in numpy.fromfile(f, dtype="<i4", count=2))
        names = f.read(20 * notot)
    nsegl = noseg // nlay
    header = 168 + 20 * notot
    block = 1 + notot * noseg
    stem = os.path.basename(path).split(".")[0]
    outs = {}
    for stat in stats:
        out = open(f"{stem}-np-{stat}.map", "wb")
        out.write(titles[:120] + f"{stat} of {nlay} layers".ljust(40).encode())
        out.write(numpy.array([notot, nsegl], dtype="<i4").tobytes() + names)
        outs[stat] = out
    warnings.simplefilter("ignore", RuntimeWarning)  # a segment with no value: NaN
    with open(path, "rb") as f:
        f.seek(header)
        while True:
            raw = numpy.fromfile(f, dtype="<u4", count=block)
            if raw.size < block:
                break
            values = raw[1:].view("<f4").reshape(nlay, nsegl, notot)
            for stat, out in outs.items():
                if stat == "mean":
                    result = numpy.nanmean(values, axis=0, dtype=numpy.float64)
                elif stat == "min":
                    result = numpy.fmin.reduce(values, axis=0)
                else:
                    result = numpy.fmax.reduce(values, axis=0)
                out.write(raw[0:1].tobytes())
                out.write(result.astype("<f4").tobytes())
    for out in outs.values():
        out.close()


if __name__ == "__main__":
    main()
