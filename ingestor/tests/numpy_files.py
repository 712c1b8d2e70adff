#!/usr/bin/python3
"""Writes array files the way NumPy writes them, one per loader case, into the
folder given as the only argument. Rows: time_stamp 1.7e9 + i/2, tag_id
i % 7 + 1, value i * 1.25 with NaN at row 3 (n = 1000)."""
import io
import os
import sys
import zipfile

import numpy as np

target = sys.argv[1]
n = 1000
ts = 1.7e9 + np.arange(n) / 2
tag = (np.arange(n) % 7 + 1).astype("<i4")
val = np.arange(n) * 1.25
val[3] = np.nan


def path(name):
    return os.path.join(target, name)


np.savez(path("savez.npz"), time_stamp=ts, tag_id=tag, value=val)
np.savez_compressed(path("savez_compressed.npz"), time_stamp=ts, tag_id=tag, value=val)
np.savez(path("big_endian.npz"), time_stamp=ts.astype(">f8"), tag_id=tag.astype(">i4"), value=val.astype(">f8"))
np.savez(path("other_types.npz"), time_stamp=ts, tag_id=tag.astype("<i8"), value=val.astype("<f4"))
np.savez(path("small_types.npz"), time_stamp=ts, tag_id=tag.astype("u1"), value=val.astype(">f2"))
np.savez(path("float_tags.npz"), time_stamp=ts, tag_id=tag.astype("<f8"), value=val)
np.savez(path("extra_arrays.npz"), value=val, extra=np.arange(5), time_stamp=ts, tag_id=tag)
np.savez(path("one_value.npz"), time_stamp=ts, tag_id=tag, value=np.array([2.5]))
np.savez(path("one_tag.npz"), time_stamp=ts, tag_id=np.array([9], dtype="<i4"), value=val)
np.savez(path("scalar_tag.npz"), time_stamp=ts, tag_id=np.array(9, dtype="<i4"), value=val)
np.savez(path("empty_arrays.npz"), time_stamp=np.array([], "<f8"), tag_id=np.array([], "<i4"), value=np.array([], "<f8"))


def versioned(version, fortran):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
        for name, arr in (("time_stamp", ts), ("tag_id", tag), ("value", val)):
            f = io.BytesIO()
            if fortran:
                # A one-dimensional array flagged column-major reads the same.
                np.lib.format._write_array_header(
                    f, {"descr": np.lib.format.dtype_to_descr(arr.dtype), "fortran_order": True, "shape": arr.shape},
                    version)
                f.write(arr.tobytes())
            else:
                np.lib.format.write_array(f, arr, version=version)
            z.writestr(name + ".npy", f.getvalue())
    return b.getvalue()


open(path("version2.npz"), "wb").write(versioned((2, 0), False))
open(path("version3.npz"), "wb").write(versioned((3, 0), False))
open(path("fortran_1d.npz"), "wb").write(versioned((1, 0), True))

# Refused or failing.
np.savez(path("fraction_tag.npz"), time_stamp=ts, tag_id=tag + 0.9, value=val)
np.savez(path("nan_tag.npz"), time_stamp=ts, tag_id=np.where(np.arange(n) == 5, np.nan, tag), value=val)
np.savez(path("huge_tag.npz"), time_stamp=ts, tag_id=tag.astype("<i8") + 2**40, value=val)
np.savez(path("short_tag.npz"), time_stamp=ts, tag_id=tag[:999], value=val)
np.savez(path("object_value.npz"), time_stamp=ts, tag_id=tag, value=val.astype(object))
np.savez(path("string_tag.npz"), time_stamp=ts, tag_id=tag.astype("U3"), value=val)
np.savez(path("complex_value.npz"), time_stamp=ts, tag_id=tag, value=val.astype("c16"))
np.savez(path("structured_value.npz"), time_stamp=ts, tag_id=tag,
         value=np.zeros(n, dtype=[("a", "<f8"), ("b", "<i4")]))
np.savez(path("two_dim_time.npz"), time_stamp=ts.reshape(10, 100), tag_id=tag, value=val)
np.savez(path("only_time.npz"), time_stamp=ts)
with zipfile.ZipFile(path("empty_zip.npz"), "w"):
    pass
np.save(path("bare.npy"), ts)
os.rename(path("bare.npy"), path("bare_npy.npz"))
