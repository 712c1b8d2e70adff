// The hardened zip reader against the hostile files of tests/data.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ingestor/package.h"
#include "ingestor/zipreader.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using ingestor::TempFolder;
using ingestor::ZipError;
using ingestor::ZipReader;

std::string data_file(const std::string& name) { return std::string(INGESTOR_TEST_DATA) + "/" + name; }

// Extracts every member into a folder inside an outer folder; returns the
// first refusal's text ("" when everything was written).
std::string extract_all(const std::string& archive, const fs::path& into) {
    // Extraction stops at the first Error, but members written before it stay on disk. The
    // duplicate-name case below depends on that.
    try {
        const ZipReader zip(archive);
        for (const auto& m : zip.members()) zip.extract(m.index, into);
    } catch (const ingestor::Error& e) {
        return e.what();
    }
    return "";
}

// Each case gets a fresh outer folder and extracts into inner, so anything that escapes upward
// would show up beside inner.
TEST(HostileArchives, RefusedAndNothingWrittenOutside) {
    struct Case {
        const char* file;
        const char* refusal;
        std::vector<std::string> written;  // files inside the folder afterwards
    };
    // duplicate_names.zip writes its first a.txt and then fails on the second. The truncated
    // file's text comes from the zip library's open error.
    const Case cases[] = {
        {"slip_dotdot.zip", "unsafe member name (dot component): ../escaped.txt", {}},
        {"slip_nested_dotdot.zip", "unsafe member name (dot component)", {}},
        {"slip_absolute.zip", "unsafe member name (absolute path): /tmp/vorn_escaped.txt", {}},
        {"slip_backslash.zip", "unsafe member name (backslash)", {}},
        {"slip_drive.zip", "unsafe member name (drive letter or colon)", {}},
        {"slip_symlink.zip", "member is a symbolic link: link", {}},
        {"duplicate_names.zip", "cannot create", {"a.txt"}},
        {"bomb_bzip2.zip", "member compressed beyond the allowed ratio: tsdata/bomb.npz", {}},
        {"lying_size.zip", "declared size", {}},
        {"truncated.zip", "Not a zip archive", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempFolder outer("ingestor_outer_");
        const fs::path inner = outer.path() / "inner";
        fs::create_directory(inner);
        const std::string refusal = extract_all(data_file(c.file), inner);
        EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
        EXPECT_EQ(ingesttest::files_below(inner.string()), c.written);
        // Nothing beside the extraction folder, nothing at the absolute target.
        EXPECT_EQ(ingesttest::files_below(outer.path().string()),
                  [&] {
                      std::vector<std::string> w;
                      for (const auto& f : c.written) w.push_back("inner/" + f);
                      return w;
                  }());
        // This fixed path is the absolute target of slip_absolute.zip, so the check holds only if
        // nothing has left a file there.
        EXPECT_FALSE(fs::exists("/tmp/vorn_escaped.txt"));
    }
    // The first of two members of one name is the one kept.
    TempFolder dir("ingestor_dup_");
    // The refusal from the second a.txt is ignored here; only the surviving content is checked.
    extract_all(data_file("duplicate_names.zip"), dir.path());
    EXPECT_EQ(packtest::read_file((dir.path() / "a.txt").string()), "first");
}

TEST(HostileArchives, MemberNamesChecked) {
    // The names refused are: empty, leading slash, trailing slash, empty component, . and ..
    // components, backslash, colon, and the control bytes 0x01 and 0x7f.
    for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/./b", "a/..", "..", "a\\b", "c:x", "a\x01", "a\x7f"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(ingestor::checked_member_path(bad), ZipError);
    }
    // Two dots are refused only as a whole component. UTF-8 names pass and are split on '/'.
    EXPECT_EQ(ingestor::checked_member_path("tsdata/a..b.npz"), fs::path("tsdata") / "a..b.npz");
    EXPECT_EQ(ingestor::checked_member_path("配置/文件.json"), fs::path("配置") / "文件.json");
}

TEST(HostileArchives, CapsRefuseBeforeReading) {
    // Member a is 3 MiB of one byte, so it deflates far past 100:1; member b is one byte.
    const std::string bytes = ingesttest::zip_bytes({{"a", std::string(3 << 20, 'x')}, {"b", "y"}});
    struct Case {
        ingestor::ZipLimits limits;
        const char* refusal;
    };
    // Each limit set changes one field from the defaults. total allows 3145728 bytes, while a plus
    // b hold 3145729, so the archive is one byte over.
    ingestor::ZipLimits few, small, total, ratio;
    few.max_members = 1;
    small.max_member_bytes = 1 << 20;
    total.max_total_bytes = (3 << 20);
    ratio.max_ratio = 100;
    const Case cases[] = {{few, "too many members"},
                          {small, "member too large: a"},
                          {total, "archive too large"},
                          {ratio, "beyond the allowed ratio: a"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        try {
            // Every cap must be hit while opening, from the directory data, before any member is
            // read.
            ZipReader::from_bytes(bytes, c.limits);
            ADD_FAILURE() << "opened";
        } catch (const ZipError& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }
    const ZipReader zip = ZipReader::from_bytes(bytes);
    // read's second argument is a cap for that call: 1 MiB refuses the 3 MiB member but passes b.
    EXPECT_THROW(zip.read(0, 1 << 20), ZipError);
    EXPECT_EQ(zip.read(1, 1 << 20), "y");
}

TEST(HostileArchives, ExtractionWritesRegularPrivateFiles) {
    const std::string bytes =
        ingesttest::zip_bytes({{"tsdata/a.npz", "aaa"}, {"tsdata/sub/b.npz", "bb", true}, {"export_metadata.json", "{}"}});
    const ZipReader zip = ZipReader::from_bytes(bytes);
    fs::path kept;
    {
        TempFolder dir;
        kept = dir.path();
        // The folder is owner-only (0700) and each extracted file is 0600. symlink_status makes
        // sure the path is a real file and not a link that was followed.
        EXPECT_EQ(fs::status(dir.path()).permissions() & fs::perms::all, fs::perms::owner_all);
        for (const auto& m : zip.members()) {
            const fs::path p = zip.extract(m.index, dir.path());
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
            EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        }
        EXPECT_EQ(ingesttest::files_below(dir.path().string()),
                  (std::vector<std::string>{"export_metadata.json", "tsdata/a.npz", "tsdata/sub/b.npz"}));
        EXPECT_EQ(packtest::read_file((dir.path() / "tsdata/sub/b.npz").string()), "bb");
    }
    EXPECT_FALSE(fs::exists(kept)) << "the temporary folder removes itself";
}

TEST(HostileArchives, DamagedMemberNamedByTheIntegrityTest) {
    // Stored members keep their text verbatim in the archive. Changing one letter keeps every size
    // the same, so only the integrity check can catch it.
    std::string bytes = ingesttest::zip_bytes({{"a.txt", "first member", true}, {"b.txt", "second member", true}});
    bytes[bytes.find("second member")] = 'S';
    const ZipReader zip = ZipReader::from_bytes(bytes);
    EXPECT_EQ(zip.first_damaged_member(), std::optional<std::string>("b.txt"));
    EXPECT_THROW(zip.read(1, 100), ZipError);
}

TEST(HostileArrays, LyingHeadersRefusedBeforeAllocation) {
    struct Case {
        const char* file;
        const char* reason;
    };
    const Case cases[] = {
        {"npy_huge_shape.npz", "shape announces 8000000000000 data bytes"},
        {"npy_overflow_shape.npz", "shape too large"},
        {"npy_long_header.npz", "header longer than 10000 bytes"},
        {"npy_eval.npz", "expected a quoted text"},
        {"npy_extra_key.npz", "unexpected key 'evil'"},
        {"npy_bad_magic.npz", "bad magic"},
        {"npy_version_9.npz", "unsupported version 9.0"},
        {"npy_object.npz", "object arrays are not read"},
        {"truncated_member.npz", "time_stamp.npy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        try {
            ingestor::load_npz_file(data_file(c.file));
            ADD_FAILURE() << "loaded";
        } catch (const ingestor::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
    // None of these arrays may leave a file at this fixed path after loading.
    EXPECT_FALSE(fs::exists("/tmp/vorn_pwned"));
}

TEST(HostileJson, DeepNestingIsAnErrorNotACrash) {
    std::ifstream in(data_file("deep.json"), std::ios::binary);
    const std::string deep((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(deep.empty());
    // Both the in-memory parse and the file route must throw rather than overflow the stack.
    EXPECT_THROW(ingestor::parse_json_document(deep), ingestor::Error);
    EXPECT_THROW(ingestor::read_json_file(data_file("deep.json")), ingestor::Error);
    // NaN and ±Infinity tokens are accepted, and repr prints them as nan and -inf.
    EXPECT_EQ(ingestor::parse_json_document("[NaN, -Infinity, 1]").repr(), "[nan, -inf, 1]");
}

}  // namespace
