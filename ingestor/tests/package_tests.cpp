#include <gtest/gtest.h>

#include "ingestor/package.h"

namespace {

TEST(ImportType, BySuffixOnly) {
    struct Case {
        std::string path;
        std::string expected;  // empty: an error
    };
    const Case cases[] = {
        {"a.zip", "complete"},       {"a.json", "config_only"},    {"a.zip.json", "config_only"},
        {"a.json.zip", "complete"},  {"/no/such/dir.json", "config_only"},
        {"a.ZIP", ""},               {"a.zip ", ""},                {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.expected.empty()) {
            try {
                ingestor::detect_import_type(c.path);
                ADD_FAILURE() << "no error";
            } catch (const ingestor::Error& e) {
                EXPECT_EQ(e.what(), "不支持的文件格式: " + c.path);
            }
        } else {
            EXPECT_EQ(ingestor::detect_import_type(c.path), c.expected);
        }
    }
}

}  // namespace
