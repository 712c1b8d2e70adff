"""Checks an export package the way a NumPy user reads it.

Usage: check_package.py PACKAGE.zip

Prints one line "OK <chunks> <rows>" and exits 0 when the package holds, in
this order, at most one configuration document under config/, the chunk files
under tsdata/ and export_metadata.json last, with no directory entries, every
member deflated; every chunk file loads with numpy.load and holds exactly the
arrays time_stamp (<f8), tag_id (<i4) and value (<f8), one-dimensional, of one
common length of at least 1, with ascending times; and the metadata agrees
with the chunk files. Otherwise prints what is wrong and exits 1.
"""
import io
import json
import re
import sys
import zipfile

import numpy


def fail(message):
    print("FAIL " + message)
    sys.exit(1)


def main(path):
    with zipfile.ZipFile(path) as package:
        infos = package.infolist()
        names = [i.filename for i in infos]
        if not names:
            fail("empty package")
        for info in infos:
            if info.is_dir() or info.filename.endswith("/"):
                fail("directory entry " + info.filename)
            if info.compress_type != zipfile.ZIP_DEFLATED:
                fail("member not deflated: " + info.filename)
        if package.testzip() is not None:
            fail("damaged member " + package.testzip())

        position = 0
        if names[0].startswith("config/"):
            if not re.fullmatch(r"config/vorn_config_export_\d{8}_\d{6}\.json", names[0]):
                fail("configuration document name " + names[0])
            json.loads(package.read(names[0]).decode("utf-8"))
            position = 1
        chunk_names = []
        while position < len(names) and names[position].startswith("tsdata/"):
            chunk_names.append(names[position])
            position += 1
        if names[position:] not in ([], ["export_metadata.json"]):
            fail("unexpected members or order: " + ", ".join(names))

        total = 0
        previous_stamp = ""
        for name in chunk_names:
            if not re.fullmatch(r"tsdata/.+_\d{8}_\d{6}\.npz", name):
                fail("chunk file name " + name)
            stamp = name[-19:-4]
            if stamp < previous_stamp:
                fail("chunk files not in ascending order: " + name)
            previous_stamp = stamp
            data = package.read(name)
            with zipfile.ZipFile(io.BytesIO(data)) as npz_zip:
                inner = npz_zip.namelist()
                if inner != ["time_stamp.npy", "tag_id.npy", "value.npy"]:
                    fail(name + " holds " + ", ".join(inner))
            arrays = numpy.load(io.BytesIO(data), allow_pickle=False)
            want = {"time_stamp": "<f8", "tag_id": "<i4", "value": "<f8"}
            lengths = set()
            for key, dtype in want.items():
                array = arrays[key]
                if array.dtype.str != dtype:
                    fail("%s: %s has dtype %s" % (name, key, array.dtype.str))
                if array.ndim != 1:
                    fail("%s: %s is not one-dimensional" % (name, key))
                lengths.add(array.shape[0])
            if len(lengths) != 1 or min(lengths) < 1:
                fail("%s: array lengths %s" % (name, sorted(lengths)))
            times = arrays["time_stamp"]
            if not numpy.all(numpy.diff(times) >= 0):
                fail(name + ": times not ascending")
            total += int(times.shape[0])

        if names[-1] == "export_metadata.json":
            meta = json.loads(package.read("export_metadata.json").decode("utf-8"))
            if list(meta) != ["export_info", "config_summary", "tsdata_summary"]:
                fail("metadata sections " + ", ".join(meta))
            ts = meta["tsdata_summary"]
            if ts["total_rows"] != total:
                fail("metadata total_rows %s, files hold %s" % (ts["total_rows"], total))
            if ts["exported_files"] != [n[len("tsdata/"):] for n in chunk_names]:
                fail("metadata exported_files differ from the members")
            if ts["exported_chunks"] != len(chunk_names):
                fail("metadata exported_chunks differs")
    print("OK %d %d" % (len(chunk_names), total))


if __name__ == "__main__":
    main(sys.argv[1])
