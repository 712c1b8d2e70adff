#!/usr/bin/python3
"""Writes the hostile files of this folder (kept in git; run again only to
change them): archives that try to leave the extraction folder, bombs, cut
archives, array files with lying headers, and JSON nested past any sane depth.
"""
import io
import json
import os
import stat
import struct
import sys
import zipfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def out(name):
    return os.path.join(HERE, name)


def npy_bytes(array):
    b = io.BytesIO()
    np.save(b, array)
    return b.getvalue()


def raw_npy(header_text, data=b"", version=(1, 0)):
    h = header_text.encode("latin1")
    if version == (1, 0):
        return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(h)) + h + data
    return b"\x93NUMPY" + bytes(version) + struct.pack("<I", len(h)) + h + data


def good_arrays(n=4):
    return {
        "time_stamp.npy": npy_bytes(1.7e9 + np.arange(n, dtype="<f8")),
        "tag_id.npy": npy_bytes(np.arange(n, dtype="<i4")),
        "value.npy": npy_bytes(np.arange(n, dtype="<f8") * 0.5),
    }


def write_zip(name, members, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(out(name), "w", method) as z:
        for member, data in members.items():
            if isinstance(member, zipfile.ZipInfo):
                z.writestr(member, data)
            else:
                z.writestr(member, data)


def npz_with(replace):
    arrays = good_arrays()
    arrays.update(replace)
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
        for k, v in arrays.items():
            z.writestr(k, v)
    return b.getvalue()


# Zip slip: member names that would leave the extraction folder.
for name, member in [
    ("slip_dotdot.zip", "../escaped.txt"),
    ("slip_nested_dotdot.zip", "tsdata/../../escaped.txt"),
    ("slip_absolute.zip", "/tmp/vorn_escaped.txt"),
    ("slip_backslash.zip", "..\\escaped.txt"),
    ("slip_drive.zip", "C:/escaped.txt"),
]:
    write_zip(name, {member: b"escaped"})

# A member that is a symbolic link pointing out of the folder, then a file
# written through it.
info = zipfile.ZipInfo("link")
info.external_attr = (stat.S_IFLNK | 0o777) << 16
info.create_system = 3
with zipfile.ZipFile(out("slip_symlink.zip"), "w") as z:
    z.writestr(info, "/tmp")
    z.writestr("link/escaped.txt", b"escaped")

# Two members of the same name: the second must not replace the first.
with zipfile.ZipFile(out("duplicate_names.zip"), "w") as z:
    z.writestr("a.txt", b"first")
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        z.writestr("a.txt", b"second")

# Zip bomb: one GiB of zeros in a few hundred bytes (bzip2).
with zipfile.ZipFile(out("bomb_bzip2.zip"), "w", zipfile.ZIP_BZIP2) as z:
    with z.open("tsdata/bomb.npz", "w", force_zip64=True) as f:
        block = bytes(1 << 24)
        for _ in range(64):
            f.write(block)

# A member whose directory entry declares far less than its data inflates to.
data = bytes(1 << 20)
with zipfile.ZipFile(out("lying_size.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("export_metadata.json", data)
raw = bytearray(open(out("lying_size.zip"), "rb").read())
for sig, off in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
    p = raw.find(sig)
    raw[p + off:p + off + 4] = struct.pack("<I", 100)
open(out("lying_size.zip"), "wb").write(raw)

# A package cut off in the middle (no central directory).
b = io.BytesIO()
with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("config/vorn_config_export_20250801_080000.json", json.dumps({"tables": {}}))
    z.writestr("tsdata/a_20250801_080000.npz", npz_with({}))
    z.writestr("export_metadata.json", "{}")
whole = b.getvalue()
open(out("truncated.zip"), "wb").write(whole[: len(whole) // 2])

# An array file whose member data is cut short of its header's shape.
ts = npy_bytes(1.7e9 + np.arange(1000, dtype="<f8"))
open(out("truncated_member.npz"), "wb").write(npz_with({"time_stamp.npy": ts[: len(ts) // 2]}))

# Lying and evil NPY headers.
pad = lambda s: s + " " * (63 - (10 + len(s)) % 64) + "\n"
write_zip("npy_huge_shape.npz", {**good_arrays(),
          "time_stamp.npy": raw_npy(pad("{'descr': '<f8', 'fortran_order': False, 'shape': (1000000000000,), }"), bytes(32))})
write_zip("npy_overflow_shape.npz", {**good_arrays(),
          "time_stamp.npy": raw_npy(pad("{'descr': '<f8', 'fortran_order': False, 'shape': (4294967296, 4294967296, 4294967296), }"))})
write_zip("npy_long_header.npz", {**good_arrays(),
          "time_stamp.npy": raw_npy(pad("{'descr': '<f8', 'fortran_order': False, 'shape': (0,), }" + " " * 20000), version=(2, 0))})
write_zip("npy_eval.npz", {**good_arrays(),
          "time_stamp.npy": raw_npy(pad("{'descr': __import__('os').system('touch /tmp/vorn_pwned'), 'fortran_order': False, 'shape': (0,), }"))})
write_zip("npy_extra_key.npz", {**good_arrays(),
          "time_stamp.npy": raw_npy(pad("{'descr': '<f8', 'fortran_order': False, 'shape': (0,), 'evil': 1, }"))})
write_zip("npy_bad_magic.npz", {**good_arrays(), "time_stamp.npy": b"\x93NUMPX\x01\x00" + b"\x00" * 100})
write_zip("npy_version_9.npz", {**good_arrays(),
          "time_stamp.npy": raw_npy(pad("{'descr': '<f8', 'fortran_order': False, 'shape': (0,), }"), version=(9, 0))})
write_zip("npy_object.npz", {**good_arrays(),
          "value.npy": raw_npy(pad("{'descr': '|O', 'fortran_order': False, 'shape': (4,), }"), bytes(32))})

# JSON nested far deeper than any document: the parser must not recurse.
deep = "[" * 50000 + "]" * 50000
open(out("deep.json"), "w").write(deep)
write_zip("deep_metadata.zip", {
    "config/vorn_config_export_20250801_080000.json": '{"tables": ' + "[" * 100000 + "]" * 100000 + "}",
    "export_metadata.json": '{"export_info": ' + "{\"a\": " * 100000 + "1" + "}" * 100000 + "}",
})
# Memory bombs: small packages whose contents would decode into gigabytes.
CONFIG = "config/vorn_config_export_20250801_080000.json"
# A configuration document and metadata that validate and import, so that
# the import goes on to the chunk files.
GOOD_CONFIG = json.dumps({"tables": {
    "units": {"data": [{"unit_id": 1, "unit_name": "u"}], "row_count": 1},
    **{t: {"data": [], "row_count": 0} for t in ("metrics", "sources", "tags")}}})
GOOD_METADATA = json.dumps({
    "export_info": {"export_time": "2025-08-01T08:00:00",
                    "time_range": {"start": "2025-08-01T00:00:00", "end": "2025-08-02T00:00:00"}},
    "config_summary": {"total_records": 1}, "tsdata_summary": {"total_rows": 10}})
ZEROS = bytes(1 << 24)

# A chunk whose time_stamp.npy inflates to 3 GiB of zeros (deflate, about
# 1000:1, within the ratio cap) beside tag_id and value of 10 elements.
n = 3 * (1 << 30) // 8
b = io.BytesIO()
with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    with z.open("time_stamp.npy", "w", force_zip64=True) as f:
        h = io.BytesIO()
        np.lib.format.write_array_header_1_0(h, {"descr": "<f8", "fortran_order": False, "shape": (n,)})
        f.write(h.getvalue())
        for _ in range(n * 8 // len(ZEROS)):
            f.write(ZEROS)
    z.writestr("tag_id.npy", npy_bytes(np.arange(10, dtype="<i4")))
    z.writestr("value.npy", npy_bytes(np.zeros(10)))
with zipfile.ZipFile(out("bomb_time_stamp.zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    z.writestr(CONFIG, GOOD_CONFIG)
    z.writestr("tsdata/hyper_1_1_chunk_20250801_000000.npz", b.getvalue())
    z.writestr("export_metadata.json", GOOD_METADATA)

# A configuration document of 512 MiB (the size cap) of [0,0,0,...]: about
# 270 million values.
with zipfile.ZipFile(out("bomb_json_values.zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    with z.open(CONFIG, "w", force_zip64=True) as f:
        f.write(b"[")
        zeros = b"0," * (len(ZEROS) // 2)
        for _ in range((512 << 20) // len(zeros) - 1):
            f.write(zeros)
        f.write(zeros[:-4] + b"0]")
    z.writestr("export_metadata.json", GOOD_METADATA)
# One string of 510 MiB in a configuration row (the document stays within the
# 512 MiB size cap), and one of 64 MiB in the metadata: the parser collects a
# whole string before it hands it on.
with zipfile.ZipFile(out("bomb_json_string.zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    with z.open(CONFIG, "w", force_zip64=True) as f:
        f.write(b'{"tables": {"tags": {"row_count": 1, "data": [{"tag_id": 1, "tag_name": "')
        for _ in range(510 * (1 << 20) // len(ZEROS)):
            f.write(b"a" * len(ZEROS))
        f.write(b'"}]}}}')
    with z.open("export_metadata.json", "w", force_zip64=True) as f:
        f.write(b'{"export_info": {"export_time": "')
        for _ in range(64 * (1 << 20) // len(ZEROS)):
            f.write(b"a" * len(ZEROS))
        f.write(b'"}}')
print("written to", HERE)
