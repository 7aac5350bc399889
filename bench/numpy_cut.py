#!/usr/bin/python3
"""The benchmark's numpy peer: cuts layer maps as plysect does.

    numpy_cut.py fromfile|memmap MAPFILE NLAY LAYER...

Writes MAPFILE's stem + "-np-lay-L.map" for each LAYER, byte for byte what
plysect writes. fromfile reads each time block whole; memmap maps the file and
copies each layer's stretch.
"""
import os
import sys

import numpy


def main():
    mode, path, nlay = sys.argv[1], sys.argv[2], int(sys.argv[3])
    layers = [int(a) for a in sys.argv[4:]]
    with open(path, "rb") as f:
        titles = f.read(160)
        notot, noseg = (int(x) for x in numpy.fromfile(f, dtype="<i4", count=2))
        names = f.read(20 * notot)
    nsegl = noseg // nlay
    header = 168 + 20 * notot
    block = 1 + notot * noseg
    stretch = notot * nsegl
    stem = os.path.basename(path).split(".")[0]
    outs = []
    for layer in layers:
        out = open(f"{stem}-np-lay-{layer}.map", "wb")
        out.write(titles[:120] + f"Lay {layer:3d}".ljust(40).encode())
        out.write(numpy.array([notot, nsegl], dtype="<i4").tobytes() + names)
        outs.append(out)
    if mode == "fromfile":
        with open(path, "rb") as f:
            f.seek(header)
            while True:
                values = numpy.fromfile(f, dtype="<u4", count=block)
                if values.size < block:
                    break
                for layer, out in zip(layers, outs):
                    start = 1 + (layer - 1) * stretch
                    out.write(values[0:1].tobytes())
                    out.write(values[start : start + stretch].tobytes())
    else:
        data = numpy.memmap(path, dtype="<u4", mode="r", offset=header)
        nblocks = data.size // block
        data = data[: nblocks * block].reshape(nblocks, block)
        for b in range(nblocks):
            for layer, out in zip(layers, outs):
                start = 1 + (layer - 1) * stretch
                out.write(data[b, 0:1].tobytes())
                out.write(data[b, start : start + stretch].tobytes())
    for out in outs:
        out.close()


if __name__ == "__main__":
    main()
