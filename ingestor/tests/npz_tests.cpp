// The array file loader and the NPY header parser.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "ingestor/package.h"
#include "package/npy.h"
#include "packager/packager.h"
#include "test_files.h"

namespace {

using ingestor::load_npz_file;
using ingestor::NpzBuffer;
using ingestor::SeriesRows;
using packtest::read_file;

// Files written by NumPy (numpy_files.py), made once for the whole suite.
class NumpyFiles : public ::testing::Test {
protected:
    // Runs once before the suite's first test: it makes one temporary folder and has
    // numpy_files.py write every test file into it, so all tests in this fixture read the same
    // files.
    static void SetUpTestSuite() {
        dir_ = new ingestor::TempFolder("ingestor_npz_");
        ingesttest::run_python("numpy_files.py", dir_->path().string());
    }
    // Runs after the suite's last test and resets the pointer, so a later suite start cannot reach
    // a deleted folder.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Joins a file name onto the shared folder. It is only valid between SetUpTestSuite and
    // TearDownTestSuite, because it dereferences dir_.
    static std::string file(const std::string& name) { return (dir_->path() / name).string(); }
    // Shared by every test in the fixture. It is owned here: created in SetUpTestSuite and deleted
    // in TearDownTestSuite.
    static inline ingestor::TempFolder* dir_ = nullptr;
};

// The rows numpy_files.py writes.
constexpr size_t kRows = 1000;
// Time stamps rise half a second per row; row 3, for example, is 1.7e9 + 1.5.
double ts_at(size_t i) { return 1.7e9 + static_cast<double>(i) / 2; }
// Tags cycle through 1..7, so row 8 has tag 2.
int tag_at(size_t i) { return static_cast<int>(i % 7 + 1); }
// Row 3 holds NaN so that the loader is seen to carry NaN through. The other rows are i * 1.25, so
// row 4 is 5.0.
double value_at(size_t i) { return i == 3 ? NAN : static_cast<double>(i) * 1.25; }

TEST_F(NumpyFiles, FilesWrittenByNumPyLoad) {
    // With default fields, a case expects full per-row tag and value arrays of doubles that match
    // exactly. A NaN one_value means there is no single repeated value.
    struct Case {
        const char* file;
        bool value_as_float32 = false;  // precision of the stored values
        bool value_as_half = false;
        int one_tag = 0;                // a single tag repeated
        double one_value = NAN;         // a single value repeated
    };
    // Initialisation is positional, so {"other_types.npz", true} sets only value_as_float32 and
    // {"one_value.npz", false, false, 0, 2.5} sets one_value.
    const Case cases[] = {
        {"savez.npz"},       {"savez_compressed.npz"}, {"big_endian.npz"}, {"version2.npz"},
        {"version3.npz"},    {"fortran_1d.npz"},       {"float_tags.npz"}, {"extra_arrays.npz"},
        {"other_types.npz", true},
        {"small_types.npz", false, true},
        {"one_tag.npz", false, false, 9},
        {"scalar_tag.npz", false, false, 9},
        {"one_value.npz", false, false, 0, 2.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        SeriesRows rows;
        // If the load throws, this stops the test, so the checks on the rows below never touch an
        // empty result.
        ASSERT_NO_THROW(rows = load_npz_file(file(c.file)));
        ASSERT_EQ(rows.size(), kRows);
        // A single tag or value stays one element, standing for every row.
        ASSERT_EQ(rows.tag_id.size(), c.one_tag ? 1 : kRows);
        // Each value is stored in full unless the case names a single repeated value.
        ASSERT_EQ(rows.value.size(), std::isnan(c.one_value) ? kRows : 1);
        for (size_t i = 0; i < kRows; ++i) {
            ASSERT_EQ(rows.time_stamp[i], ts_at(i)) << i;
            // tag_at on the rows must return the one stored tag for every row when only one is
            // kept, and the row's own tag otherwise.
            ASSERT_EQ(rows.tag_at(i), c.one_tag ? c.one_tag : tag_at(i)) << i;
            double expected = std::isnan(c.one_value) ? value_at(i) : c.one_value;
            // Rounds the expected value through float, so it is compared with what a float32 file
            // could hold.
            if (c.value_as_float32) expected = static_cast<float>(expected);
            if (std::isnan(expected)) {
                ASSERT_TRUE(std::isnan(rows.value_at(i))) << i;
            } else if (c.value_as_half) {
                // Half precision is only compared to within |expected|/1024. At row 999 (1248.75)
                // that allows about 1.22.
                ASSERT_NEAR(rows.value_at(i), expected, std::abs(expected) / 1024) << i;
            } else {
                ASSERT_EQ(rows.value_at(i), expected) << i;
            }
        }
    }
}

// Every refused file must throw ingestor::Error, and its message must contain the case's text.
TEST_F(NumpyFiles, RefusedFilesFailWithTheReason) {
    struct Case {
        const char* file;
        const char* message_part;
    };
    const Case cases[] = {
        {"fraction_tag.npz", "tag_id value is not a 32-bit integer"},
        {"nan_tag.npz", "tag_id value is not a 32-bit integer"},
        {"huge_tag.npz", "tag_id value is not a 32-bit integer"},
        {"short_tag.npz", "tag_id.npy: holds 999 elements, expected 1000 or 1"},
        {"object_value.npz", "object arrays are not read"},
        {"string_tag.npz", "string arrays are not read"},
        {"complex_value.npz", "complex arrays are not read"},
        {"structured_value.npz", "structured arrays are not read"},
        {"two_dim_time.npz", "time_stamp.npy: array must be one-dimensional"},
        {"only_time.npz", "npz文件缺少必需字段: ['tag_id', 'value']"},
        {"empty_zip.npz", "npz文件缺少必需字段: ['time_stamp', 'tag_id', 'value']"},
        {"bare_npy.npz", "Not a zip archive"},
    };
    // Each case is traced by its file name, so a failure shows which file was accepted or gave the
    // wrong reason.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        try {
            load_npz_file(file(c.file));
            // This failure is non-fatal, so the loop still checks the remaining files after one
            // loads by mistake.
            ADD_FAILURE() << "loaded";
        } catch (const ingestor::Error& e) {
            // Matching only part of the message lets a file name or prefix come before the reason.
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
    }
}

// Arrays of zero length load as an empty result and do not raise an error.
TEST_F(NumpyFiles, EmptyArraysGiveNoRows) {
    EXPECT_TRUE(load_npz_file(file("empty_arrays.npz")).empty());
}

// Loading from bytes in memory must give the same columns as loading the same file by path.
TEST_F(NumpyFiles, BufferLoadsAsTheFile) {
    const std::string bytes = read_file(file("savez_compressed.npz"));
    const SeriesRows a = load_npz_file(NpzBuffer{bytes});
    const SeriesRows b = load_npz_file(file("savez_compressed.npz"));
    EXPECT_EQ(a.time_stamp, b.time_stamp);
    EXPECT_EQ(a.tag_id, b.tag_id);
    EXPECT_EQ(a.size(), kRows);
}

// A missing path is reported as not found even though its suffix is wrong. An existing "x.NPZ" is
// refused for its suffix, because the match is case sensitive. A directory exists, but it is
// refused as not npz.
TEST(NpzPaths, ExistenceBeforeSuffix) {
    ingestor::TempFolder dir("ingestor_npz_");
    const std::string upper = (dir.path() / "x.NPZ").string();
    // The content does not matter, because the suffix check refuses the file first.
    ingesttest::write_file(upper, "irrelevant");
    struct Case {
        std::string path;
        std::string message;
        bool not_found;
    };
    // This file is never created, so the first case has to fail on existence.
    const std::string missing_json = (dir.path() / "x.json").string();
    const Case cases[] = {
        {missing_json, "文件不存在: " + missing_json, true},
        {upper, "文件必须是npz格式: " + upper, false},
        {dir.path().string(), "文件必须是npz格式: " + dir.path().string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            load_npz_file(c.path);
            ADD_FAILURE() << "loaded";
        } catch (const ingestor::FileNotFoundError& e) {
            EXPECT_TRUE(c.not_found);
            EXPECT_EQ(e.what(), c.message);
        } catch (const ingestor::Error& e) {
            EXPECT_FALSE(c.not_found);
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// Round trip through the export writer's own array files, including a
// one-tag chunk whose tag_id.npy deflates about 1,000:1.
TEST(NpzExportWriter, ArrayFilesOfTheWriterLoadUnchanged) {
    // One row, a few rows, and a million rows test scale. The million-row chunk uses one tag
    // throughout.
    for (const size_t n : {size_t{1}, size_t{5}, size_t{1'000'000}}) {
        SCOPED_TRACE(n);
        packager::ChunkRows chunk;
        for (size_t i = 0; i < n; ++i) {
            chunk.time_stamp.push_back(1.75e9 + static_cast<double>(i) * 0.25);
            // Small chunks use tags i - 2, which starts at -2, so negative int32 values survive
            // the round trip. Large chunks repeat 42.
            chunk.tag_id.push_back(n > 100 ? 42 : static_cast<std::int32_t>(i) - 2);
            // Every third value, starting with row 0, is NaN.
            chunk.value.push_back(i % 3 == 0 ? NAN : static_cast<double>(i) / 3);
        }
        const std::string bytes = packager::encode_npz(chunk);
        const SeriesRows rows = load_npz_file(NpzBuffer{bytes});
        ASSERT_EQ(rows.size(), n);
        EXPECT_EQ(rows.time_stamp, chunk.time_stamp);
        // The tags come back as a full per-row vector even when every tag is equal, because the
        // vectors are compared whole.
        EXPECT_EQ(rows.tag_id, chunk.tag_id);
        // NaN never equals NaN, so a row also matches when both sides are NaN.
        for (size_t i = 0; i < n; ++i)
            ASSERT_TRUE(rows.value[i] == chunk.value[i] || (std::isnan(rows.value[i]) && std::isnan(chunk.value[i])));
    }
}

TEST(NpyHeader, StrictParsing) {
    // The two version bytes 1, 0 stand for format version 1.0.
    const std::string v1("\x01\x00", 2);
    // Builds an array file in memory: the magic, the version, the header length, the header text,
    // and then `data` zero bytes of payload.
    auto npy = [&](std::string dict, std::string_view version = {}, size_t data = 0) {
        if (version.empty()) version = v1;
        std::string out = "\x93NUMPY" + std::string(version);
        // Version 1 stores the header length in two little-endian bytes, and later versions use
        // four. A 60-byte header gives 0x3C, 0x00.
        if (version[0] == 1) {
            out += static_cast<char>(dict.size() & 0xFF);
            out += static_cast<char>(dict.size() >> 8);
        } else {
            for (int i = 0; i < 4; ++i) out += static_cast<char>((dict.size() >> (8 * i)) & 0xFF);
        }
        // The payload must match the shape times the item size. Shape (3,) of '<f8' needs 24
        // bytes, so 23 is refused.
        return out + dict + std::string(data, '\0');
    };
    struct Case {
        std::string bytes;
        const char* error;  // nullptr: accepted
        // The number of elements the header must report when it is accepted. For shape (2, 3) that
        // is 6.
        size_t count = 0;
    };
    // The accepted cases allow keys in any order, a trailing comma and newline, shape () as one
    // element, and version 2's four-byte length. The refused cases cover a short payload, a shape
    // written without a tuple comma, a non-boolean fortran_order, and missing, duplicate or
    // unexpected keys. They also cover trailing text, a '|' byte order on a four-byte type,
    // escapes, version 4, a header padded past the length limit, a dimension beyond 64 bits, a
    // product of 2^32 × 2^32, and bad magic.
    const Case cases[] = {
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }\n", v1, 24), nullptr, 3},
        {npy("{'shape': (2, 3), 'descr': '>i4', 'fortran_order': True}", v1, 24), nullptr, 6},
        {npy("{'descr': '|b1', 'fortran_order': False, 'shape': (), }", v1, 1), nullptr, 1},
        {npy("{'descr': '<u8', 'fortran_order': False, 'shape': (0,), }", std::string("\x02\x00", 2)), nullptr, 0},
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }", v1, 23), "holds 23"},
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (3), }", v1, 24), "malformed shape"},
        {npy("{'descr': '<f8', 'fortran_order': 0, 'shape': (3,), }", v1, 24), "fortran_order"},
        {npy("{'descr': '<f8', 'shape': (3,), }", v1, 24), "are required"},
        {npy("{'descr': '<f8', 'descr': '<f8', 'fortran_order': False, 'shape': (3,)}", v1, 24), "duplicate"},
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (3,), 'x': 1}", v1, 24), "unexpected key"},
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (3,), } x", v1, 24), "trailing"},
        {npy("{'descr': 'f8', 'fortran_order': False, 'shape': (-3,), }"), "expected a dimension"},
        {npy("{'descr': '<c16', 'fortran_order': False, 'shape': (0,), }"), "complex"},
        {npy("{'descr': '<M8[s]', 'fortran_order': False, 'shape': (0,), }"), "unsupported"},
        {npy("{'descr': '<f16', 'fortran_order': False, 'shape': (0,), }"), "unsupported"},
        {npy("{'descr': '|i4', 'fortran_order': False, 'shape': (0,), }"), "byte order"},
        {npy("{'descr': [('a', '<f8')], 'fortran_order': False, 'shape': (0,), }"), "structured"},
        {npy("{'descr': '<f\\x38', 'fortran_order': False, 'shape': (0,), }"), "escapes"},
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (0,), }", std::string("\x04\x00", 2)), "version"},
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (0,), }" + std::string(10'000, ' '),
             std::string("\x02\x00", 2)),
         "longer than"},
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (99999999999999999999,), }"), "too large"},
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (4294967296, 4294967296), }"), "too large"},
        {"\x93NUMPY\x01", "bad magic"},
        {"PK\x03\x04 not an array at all", "bad magic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        try {
            // The total size is passed so the parser can check the payload against the shape.
            const auto h = ingestor::npy::parse_header(c.bytes, c.bytes.size());
            // The case must have expected acceptance, and the element count must match.
            EXPECT_EQ(c.error, nullptr) << "accepted";
            EXPECT_EQ(h.count, c.count);
        } catch (const ingestor::Error& e) {
            // An unexpected rejection stops here and prints the parser's message.
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

}  // namespace
