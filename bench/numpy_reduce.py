"""The job of `plysect --reduce=mean,min,max` in numpy, for bench/reduce.sh:
each block read with fromfile, the statistics over the layers in float64
(NaN skipped), each written as a block of a map file.

    numpy_reduce.py INPUT NLAY
"""
import os
import sys

import numpy as np

path, nlay = sys.argv[1], int(sys.argv[2])
with open(path, "rb") as f:
    head = f.read(168)
    notot = int(np.frombuffer(head, "<i4", 1, 160)[0])
    noseg = int(np.frombuffer(head, "<i4", 1, 164)[0])
    f.read(20 * notot)
    nsegl = noseg // nlay
    outs = {s: open(f"numpy-{s}.map", "wb") for s in ("mean", "min", "max")}
    while True:
        t = np.fromfile(f, "<i4", 1)
        if t.size == 0:
            break
        v = np.fromfile(f, "<f4", notot * noseg).reshape(nlay, nsegl * notot)
        x = v.astype(np.float64)
        for s, r in (("mean", np.nanmean(x, axis=0)), ("min", np.nanmin(x, axis=0)),
                     ("max", np.nanmax(x, axis=0))):
            outs[s].write(t.tobytes())
            outs[s].write(r.astype("<f4").tobytes())
for s, out in outs.items():
    out.close()
    os.remove(f"numpy-{s}.map")
