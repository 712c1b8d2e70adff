// Packages written by the project's own export from a database of the family:
// validated as excellent, and every row read back by the loader equals the
// row in the database.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "ingestor/package.h"
#include "packager/packager.h"
#include "test_files.h"
#include "vorntest/server.h"

namespace {

using vorn::Record;
using vorn::Value;

// Runs only where the server has the template database the scratch database is made from.
TEST(ExportRoundTrip, ExportedPackageValidatesAndLoadsBack) {
    if (!vorntest::database_exists("vorn_template")) GTEST_SKIP() << "no vorn_template on this server";
    vorntest::ScratchDatabase db("vorn_ivt");
    auto c = db.connect();
    // One row per minute from 00:00:00.25 on the 21st up to the 30th gives 9 × 1440 = 12960 rows,
    // the last at 23:59:00.25 on the 29th. The tag alternates each minute (whole epoch seconds /
    // 60 mod 2, plus 1), and every value at minute 7 of an hour is NULL.
    vorntest::exec(c.get(), R"SQL(
INSERT INTO units (unit_id, unit_name) VALUES (1, '摄氏度'), (2, 'bar');
INSERT INTO metrics (metric_id, metric_name, unit_id) VALUES (1, 'temp', 1);
INSERT INTO sources (source_id, source_name) VALUES (1, 'plc');
INSERT INTO tags (tag_id, tag_name, metric_id, source_id) VALUES (1, 't1', 1, 1), (2, 't2', 1, 1);
INSERT INTO tsdata (time_stamp, tag_id, value, value_quality)
  SELECT t, 1 + (extract(epoch FROM t)::bigint / 60) % 2,
         CASE WHEN extract(minute FROM t) = 7 THEN NULL ELSE extract(epoch FROM t) / 7 END, 256
  FROM generate_series(timestamptz '2025-07-21 00:00:00.25+00', '2025-07-30 00:00:00+00', INTERVAL '1 minute') t;
)SQL");
    ingestor::TempFolder out("ingestor_export_");
    packtest::LogCapture lines;
    // The export window reaches past the inserted rows on both sides, so every row should be
    // exported.
    const packager::DateTime start{2025, 7, 20, 0, 0, 0, 0, std::nullopt};
    const packager::DateTime end{2025, 8, 10, 0, 0, 0, 0, std::nullopt};
    const Record s = packager::export_vorn_optimized(c.get(), start, end, out.path().string());
    // The captured log is printed with a failure so the export's own messages are visible.
    ASSERT_EQ(s.get("status"), Value("success")) << s.repr() << lines.text();
    const std::string package = s.get("final_zip_path").as_text();
    const auto exported_rows = s.get("tsdata_export").as_record().get("total_rows").as_int();

    const Record r = ingestor::validate_export_package(package, true);
    EXPECT_EQ(r.get("overall_status"), Value("excellent")) << lines.text();
    // Six records: 2 units, 1 metric, 1 source and 2 tags as inserted above.
    EXPECT_EQ(r.get("config_data").as_record().get("total_records"), Value(6));
    EXPECT_EQ(r.get("integrity_checks").as_record().get("metadata_config_consistency"), Value(true));
    EXPECT_EQ(r.get("integrity_checks").as_record().get("time_continuity"), Value(true));
    const auto& files = r.get("tsdata_files").as_record().get("files").as_list();
    ASSERT_GE(files.size(), 2u);
    // Both tags appear in the first file, since tag ids alternate every minute.
    EXPECT_EQ(files[0].as_record().get("unique_tags"), Value(2));

    // Every row, unpacked as the importer unpacks, equals the database's.
    const ingestor::ZipReader zip(package);
    ingestor::TempFolder unpacked("ingestor_unpack_");
    ingestor::SeriesRows all;
    // Members are loaded in archive order and concatenated, so the row-by-row comparison below
    // holds only if that order is also time order.
    for (const auto& m : zip.members()) {
        if (!m.name.ends_with(".npz")) continue;
        const ingestor::SeriesRows rows = ingestor::load_npz_file(zip.extract(m.index, unpacked.path()).string());
        all.time_stamp.insert(all.time_stamp.end(), rows.time_stamp.begin(), rows.time_stamp.end());
        all.tag_id.insert(all.tag_id.end(), rows.tag_id.begin(), rows.tag_id.end());
        all.value.insert(all.value.end(), rows.value.begin(), rows.value.end());
    }
    ASSERT_EQ(static_cast<std::int64_t>(all.size()), exported_rows);
    // The epoch is read as float8 so the quarter second in each timestamp is compared exactly
    // against the loaded double.
    PGresult* res = PQexec(c.get(),
                           "SELECT extract(epoch FROM time_stamp)::float8, tag_id, value::float8 FROM tsdata "
                           "ORDER BY time_stamp");
    ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK);
    ASSERT_EQ(PQntuples(res), static_cast<int>(all.size()));
    for (int i = 0; i < PQntuples(res); ++i) {
        ASSERT_EQ(all.time_stamp[static_cast<size_t>(i)], std::strtod(PQgetvalue(res, i, 0), nullptr)) << i;
        ASSERT_EQ(all.tag_id[static_cast<size_t>(i)], std::atoi(PQgetvalue(res, i, 1))) << i;
        // A NULL value in the database must load back as NaN.
        if (PQgetisnull(res, i, 2)) {
            ASSERT_TRUE(std::isnan(all.value[static_cast<size_t>(i)])) << i;
        } else {
            ASSERT_EQ(all.value[static_cast<size_t>(i)], std::strtod(PQgetvalue(res, i, 2), nullptr)) << i;
        }
    }
    PQclear(res);
}

}  // namespace
