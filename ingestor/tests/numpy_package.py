#!/usr/bin/python3
"""Writes an export package with NumPy and Python's zipfile, as an independent
writer of the format: numpy_package.py OUT.zip ROWS CHUNKS [TAGS [noisy]]

Rows are one per second from 2025-07-21 00:00:00 UTC, spread over the tags in
turn and cut into CHUNKS array files of equal length; value is the row number
/ 4 (with "noisy": a seeded random walk, as measured values are) with NaN at
every 1000th row. The configuration document holds one row
per table."""
import io
import json
import sys
import zipfile

import numpy as np

out, rows, chunks = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
tags = int(sys.argv[4]) if len(sys.argv) > 4 else 100
noisy = len(sys.argv) > 5 and sys.argv[5] == "noisy"
rng = np.random.default_rng(7)
start = 1753056000.0

tables = {
    "units": {"columns": ["unit_id", "unit_name"], "data": [{"unit_id": 1, "unit_name": "摄氏度"}], "row_count": 1},
    "metrics": {"columns": ["metric_id", "metric_name"], "data": [{"metric_id": 1, "metric_name": "temp"}], "row_count": 1},
    "sources": {"columns": ["source_id", "source_name"], "data": [{"source_id": 1, "source_name": "plc"}], "row_count": 1},
    "tags": {"columns": ["tag_id", "tag_name"], "data": [{"tag_id": 1, "tag_name": "t1"}], "row_count": 1},
}
config = {"export_info": {"export_time": "2025-08-01T08:00:00"}, "tables": tables}
files = []
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=6, allowZip64=True) as z:
    z.writestr("config/vorn_config_export_20250801_080000.json", json.dumps(config, ensure_ascii=False, indent=2))
    per = rows // chunks
    for c in range(chunks):
        lo = c * per
        hi = rows if c == chunks - 1 else lo + per
        i = np.arange(lo, hi)
        value = np.cumsum(rng.normal(0, 0.1, len(i))) + 20.0 if noisy else i / 4.0
        value[i % 1000 == 0] = np.nan
        b = io.BytesIO()
        np.savez_compressed(b, time_stamp=start + i.astype("<f8"), tag_id=(i % tags + 1).astype("<i4"), value=value)
        name = "hyper_1_%d_chunk_%s.npz" % (c + 1, "20250721_%06d" % c)
        files.append(name)
        with z.open("tsdata/" + name, "w", force_zip64=True) as f:
            f.write(b.getvalue())
        del b
    meta = {
        "export_info": {"export_time": "2025-08-01T08:00:00",
                        "time_range": {"start": "2025-07-21T00:00:00", "end": "2025-08-01T00:00:00"},
                        "export_type": "complete_vorn_optimized", "version": "1.0"},
        "config_summary": {"status": "success", "total_tables": 4, "total_records": 4,
                           "tables": {t: 1 for t in tables}},
        "tsdata_summary": {"total_chunks": chunks, "exported_chunks": chunks, "total_rows": rows,
                           "exported_files": files},
    }
    z.writestr("export_metadata.json", json.dumps(meta, indent=2))
