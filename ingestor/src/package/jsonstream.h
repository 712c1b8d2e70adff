// JSON documents read as a stream of tokens (RapidJSON's reader, iterative,
// NaN/Infinity tokens, UTF-8 validated) from a file, a package member or a
// text, in blocks: never the whole text in memory. The caps of zipreader.h
// bound what one document can make (kMaxJson...); every refusal is an
// ingestor::Error worded in Chinese ("JSON 解析失败: 第 N 字节: 原因").
//
// A configuration document's table rows are built one at a time and handed
// on or dropped; everything else of it is kept as a small value.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "ingestor/error.h"
#include "ingestor/zipreader.h"
#include "vorn/record.h"

namespace ingestor::package {

// A document that differs from what an earlier pass over it read: a file
// whose size or modification time has changed since it was opened, or a
// table whose rows are no longer those the first pass counted.
class DocumentChanged : public Error {
public:
    using Error::Error;
};

// Up to n bytes into buf; 0 at the end. Throws on a read failure.
using ReadBlock = std::function<size_t(char* buf, size_t n)>;

// Where a JSON document's bytes come from; each open() starts at its first
// byte again.
class JsonSource {
public:
    // A regular file within kMaxJsonBytes, opened here (throws Error when it
    // cannot be) and read through that descriptor by every open(): a file
    // renamed into the path's place later is not read. A read throws
    // DocumentChanged once the file's size or modification time differs
    // from what they were here.
    static JsonSource file(std::string path);
    // A member of an open package within kMaxJsonBytes; the reader must
    // outlive the source.
    static JsonSource member(const ZipReader& zip, std::uint64_t index);
    // A text held by the caller, which must outlive the source.
    static JsonSource text(std::string_view text);

    ReadBlock open() const { return open_(); }

private:
    explicit JsonSource(std::function<ReadBlock()> open) : open_(std::move(open)) {}
    std::function<ReadBlock()> open_;
};

// A whole document (the metadata) as a value, parsed by
// vorn::json::parse_value()'s rules: the string, depth and byte caps, and the
// caps of what lies outside rows for the whole. Throws Error.
vorn::Value read_json(const JsonSource& source);

// A configuration document ({"tables": {"units": {"data": [rows...], ...},
// ...}, ...}) read as a stream. The first pass (the constructor) reads the
// whole document once: it keeps everything but the rows of each table's
// "data" list, counts the rows and drops them, so that every refusal of the
// document comes before anything is imported. each_row() reads it once more.
class StreamedConfig {
public:
    // Throws Error when the document cannot be read or is refused.
    explicit StreamedConfig(JsonSource source);

    // The document with each table's "data" list (tables.<name>.data, where
    // root, tables and table are objects) standing empty.
    const vorn::Value& skeleton() const { return skeleton_; }
    // The rows of that list; 0 when there is none.
    size_t row_count(std::string_view table) const;
    // Calls row() with each row of that list in order until it returns false
    // (then reading stops). A key given twice keeps its last value, as in the
    // skeleton. Throws Error as the constructor does, and DocumentChanged when
    // the list no longer holds row_count() rows (no row past that count is
    // handed on) or the source has changed.
    void each_row(std::string_view table, const std::function<bool(const vorn::Value& row)>& row) const;

    struct Tally {
        size_t lists = 0;  // "data" lists of this table name in the document
        size_t rows = 0;   // rows of the last of them
    };

private:
    JsonSource source_;
    vorn::Value skeleton_;
    std::map<std::string, Tally, std::less<>> tallies_;
};

}  // namespace ingestor::package
