// Row text, bound time texts and chunk-file ordering of the time-series import.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "ingestor/series.h"
#include "series/text.h"
#include "vorntest/zone.h"

namespace {

using namespace ingestor;

std::string row(double ts, std::int32_t tag, double value) {
    std::string out;
    series::append_row(out, series::epoch_micros(ts), tag, value);
    return out;
}

TEST(RowText, InstantsAndValues) {
    // 2025-07-25 08:00:00 UTC
    constexpr double t0 = 1753430400.0;
    struct Case {
        double ts;
        std::int32_t tag;
        double value;
        const char* text;
    } cases[] = {
        {t0 + 0.5, 17, 3.14159265, "2025-07-25 08:00:00.500000+00,17,3.14159265,\n"},
        {t0 + 0.9996, 1, 0.0000004, "2025-07-25 08:00:00.999600+00,1,4e-07,\n"},
        {t0, -5, 12.0, "2025-07-25 08:00:00.000000+00,-5,12,\n"},
        {t0 + 0.0000004, 2, -0.0, "2025-07-25 08:00:00.000000+00,2,-0,\n"},
        {t0 + 0.9999996, 2, 1e20, "2025-07-25 08:00:01.000000+00,2,1e+20,\n"},
        {t0, 3, std::nan(""), "2025-07-25 08:00:00.000000+00,3,nan,\n"},
        {t0, 3, -std::numeric_limits<double>::infinity(), "2025-07-25 08:00:00.000000+00,3,-inf,\n"},
        {t0, 3, std::numeric_limits<double>::infinity(), "2025-07-25 08:00:00.000000+00,3,inf,\n"},
        {-0.25, 4, 0.1, "1969-12-31 23:59:59.750000+00,4,0.1,\n"},
        {951782400.0, 5, 1.0, "2000-02-29 00:00:00.000000+00,5,1,\n"},
        {-62135596800.0, 6, 1.0, "0001-01-01 00:00:00.000000+00,6,1,\n"},
        {253402300799.0, 7, 1.0, "9999-12-31 23:59:59.000000+00,7,1,\n"},
        // A float32 value carried as double keeps the digits that read back as that double.
        {t0, 8, static_cast<double>(0.1f), "2025-07-25 08:00:00.000000+00,8,0.10000000149011612,\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(row(c.ts, c.tag, c.value), c.text);
    }
}

TEST(RowText, RoundsToTheNearestMicrosecond) {
    // The export writes microseconds / 1e6; every such double comes back to its microsecond.
    for (std::int64_t us : {1753430400123456LL, 1753430400999999LL, -1LL, 1LL, 946684800000001LL}) {
        SCOPED_TRACE(us);
        EXPECT_EQ(series::epoch_micros(static_cast<double>(us) / 1e6), us);
    }
}

TEST(RowText, RefusesTimeStampsWithoutAnInstant) {
    for (double ts : {std::nan(""), std::numeric_limits<double>::infinity(), -1e12, 1e12, 253402300799.9999999}) {
        SCOPED_TRACE(ts);
        EXPECT_THROW(series::epoch_micros(ts), LoadError);
    }
}

// The scope sits in an optional so the first zone can be ended with reset before the second one
// begins, and two zone scopes never overlap.
TEST(RowText, LocalTextsFollowTheProcessZone) {
    std::optional<vorntest::ZoneScope> zone(std::in_place, "Asia/Shanghai");
    // That is 1753401600.5 seconds, which is midnight UTC plus half a second and 08:00:00.5 in
    // Shanghai.
    const std::int64_t half = 1753401600500000LL;  // 2025-07-25 00:00:00.5 UTC
    std::string with_offset;
    series::append_local_text_with_offset(with_offset, half);
    EXPECT_EQ(with_offset, "2025-07-25 08:00:00.500000+08");
    // local_text puts a 'T' between date and time unless another separator is passed. It drops the
    // fraction for a whole second, as on the next line; append_row always writes six digits.
    EXPECT_EQ(series::local_text(half), "2025-07-25T08:00:00.500000");
    EXPECT_EQ(series::local_text(1753401600000000LL, ' '), "2025-07-25 08:00:00");
    zone.reset();
    zone.emplace("Asia/Kolkata");
    with_offset.clear();
    series::append_local_text_with_offset(with_offset, 1753401600000000LL);
    // An offset with whole hours prints as +08; one with minutes prints as +05:30.
    EXPECT_EQ(with_offset, "2025-07-25 05:30:00+05:30");
}

// The key is the leftmost eight-digits, underscore, six-digits run in the file name alone, and the
// whole file name when there is none. In 123456789_123456 the run starting at 1 fails at the ninth
// digit, so the match starts at 2. 2025072_080000 has only seven digits and falls back to the
// name.
TEST(ChunkFiles, SortKeys) {
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {
        {"/tmp/x/tsdata/hyper_1_23_chunk_20250725_080000.npz", "20250725_080000"},
        {"a_20250101_000000_b_20240101_000000.npz", "20250101_000000"},
        {"chunk.npz", "chunk.npz"},
        {"-x.npz", "-x.npz"},
        {"dir_20250101_000000/plain.npz", "plain.npz"},
        {"123456789_123456.npz", "23456789_123456"},
        {"2025072_080000.npz", "2025072_080000.npz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(extract_timestamp_from_filename(c.path), c.key);
    }
}

}  // namespace
