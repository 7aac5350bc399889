#!/usr/bin/python3
"""The benchmark's xarray peer: layer maps from a NetCDF file with a layer axis.

    xarray_cut.py IN.nc LAYER...

Opens IN.nc once (xarray.open_dataset) and, for each LAYER (its number,
counted from 1), writes open_dataset(...).isel(layer=LAYER - 1) with
to_netcdf to IN's stem + "-xr-lay-LAYER.nc" (NetCDF-4, xarray's default).
"""
import os
import sys

import xarray


def main():
    path = sys.argv[1]
    stem = os.path.basename(path).split(".")[0]
    with xarray.open_dataset(path) as dataset:
        for layer in (int(a) for a in sys.argv[2:]):
            dataset.isel(layer=layer - 1).to_netcdf(f"{stem}-xr-lay-{layer}.nc")


if __name__ == "__main__":
    main()
