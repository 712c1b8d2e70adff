#!/usr/bin/python3
"""Loads every array of every array file of a package with NumPy and prints
the time, the row count and the peak memory: numpy_load.py PACKAGE.zip"""
import io
import resource
import sys
import time
import zipfile

import numpy as np

t0 = time.perf_counter()
n = 0
with zipfile.ZipFile(sys.argv[1]) as z:
    for name in z.namelist():
        if name.endswith(".npz"):
            with np.load(io.BytesIO(z.read(name))) as f:
                a, b, c = f["time_stamp"], f["tag_id"], f["value"]
                n += len(a)
print("  %.2f s, %d rows, peak RSS %.1f MB" % (time.perf_counter() - t0, n,
      resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))
