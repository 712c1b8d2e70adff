// Package loading and validation: checks an export package and reports on it,
// reads its array files, and tells a package from a configuration file.
//
// Plain blocking functions; nothing is kept between calls. Log lines go
// through vorn::log_line.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ingestor/error.h"
#include "ingestor/zipreader.h"
#include "vorn/record.h"

namespace ingestor {

// ---- validation ---------------------------------------------------------

// Checks the package at `export_file` in seven steps, prints the running log
// and returns the `validation_result` record. Never throws; `overall_status`
// is always "excellent", "good", "warning" or "error". With `detailed_check`
// the first three array files are loaded and their rows examined.
vorn::Record validate_export_package(const std::string& export_file, bool detailed_check = false);

// Checks a configuration document file (an import file whose name ends in
// ".json") as step 4 checks a package's document: read as UTF-8 without
// byte-order mark within the size cap, parsed, `tables` present, and units,
// metrics, sources and tags each with `data` and `row_count`. Prints its own
// running log and returns {validation_time, file_path, file_exists,
// file_size_mb, file_hash, config_data, overall_status, recommendations}:
// "excellent" when `config_data` is valid, "error" otherwise. Never throws.
vorn::Record validate_config_document(const std::string& json_file);

// The check an import file gets before it is imported:
// validate_config_document for a configuration document (is_config_document),
// validate_export_package (without the detailed part) for anything else.
vorn::Record validate_import_file(const std::string& path);

// Prints a validation result as a readable report. Throws Error naming the
// key when the record lacks one that the report reads.
void print_validation_report(const vorn::Record& validation_result);

// ---- array files --------------------------------------------------------

// The rows of one array file as three columns. time_stamp holds one element
// per row; tag_id and value hold as many, or a single element that stands for
// every row (an array file may store a one-element array for a constant
// column). Read them through tag_at() and value_at().
struct SeriesRows {
    std::vector<double> time_stamp;     // seconds since the Unix epoch (UTC)
    std::vector<std::int32_t> tag_id;
    std::vector<double> value;          // NaN stays NaN

    size_t size() const { return time_stamp.size(); }
    bool empty() const { return time_stamp.empty(); }
    std::int32_t tag_at(size_t row) const { return tag_id[tag_id.size() == 1 ? 0 : row]; }
    double value_at(size_t row) const { return value[value.size() == 1 ? 0 : row]; }
    // Each of tag_id and value holds size() elements, or one.
    bool consistent() const {
        return (tag_id.size() == size() || tag_id.size() == 1) && (value.size() == size() || value.size() == 1);
    }
};

// An array file held in memory from its first byte; the bytes stay the
// caller's.
struct NpzBuffer {
    std::string_view bytes;
};

// Reads the arrays time_stamp, tag_id and value of an NPZ archive.
// A path must exist (FileNotFoundError "文件不存在: " + path) and end in
// ".npz"; a missing array gives "npz文件缺少必需字段: ['tag_id', ...]".
// A one-element tag_id or value array stands for every row (it stays one
// element, see SeriesRows); other numeric element types are converted, a
// tag_id that is not integral, not finite or outside the 32-bit range is an
// error. The three arrays' lengths are compared from their headers before any
// of them is decoded. Throws Error.
SeriesRows load_npz_file(const std::string& filepath);
SeriesRows load_npz_file(const NpzBuffer& buffer);

// ---- import type ----------------------------------------------------------

// "complete" for a path ending in ".zip", "config_only" for one ending in
// ".json" (exact, case-sensitive); otherwise Error "不支持的文件格式: " + path.
std::string detect_import_type(const std::string& file_path);

// Whether an import file is a configuration document of its own, checked
// and imported configuration-only: its name ends in ".json" (case-sensitive).
bool is_config_document(const std::string& file_path);

// ---- JSON documents -------------------------------------------------------

// Parses a JSON document (RapidJSON, iterative, NaN/Infinity tokens, UTF-8
// validated, no byte-order mark) into the ordered record type, numbers that
// no int64 or double holds kept as their text. The caps of zipreader.h bound
// one string, the nesting, and the values and bytes of the document
// (kMaxJsonOtherValues, kMaxJsonOtherBytes). Throws Error with the refusal in
// Chinese ("JSON 解析失败: 第 N 字节: 原因").
vorn::Value parse_json_document(std::string_view text);
// The same for a file, read in blocks (never whole) within kMaxJsonBytes.
vorn::Value read_json_file(const std::string& path);

}  // namespace ingestor
