// Database operations of the paginated table widget over real connections:
// the borrowed shared connection stays open, a connection opened for one
// operation is closed after it, on success and on failure alike.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pagedgrid/paginatedtablewidget.h"
#include "vorn/linesink.h"
#include "vorntest/logcapture.h"
#include "vorntest/params.h"
#include "vorntest/server.h"

namespace {

using vorntest::LogCapture;

ConnectionParams test_params() { return vorntest::connection_params("postgres"); }

std::shared_ptr<PostgreSQLConnection> open_connection() {
    auto c = std::make_shared<PostgreSQLConnection>(test_params());
    c->connect(10);
    return c;
}

struct OperationFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const QStringList kHeaders{"tag_id\n[PK] integer", "tag_name\ntext"};

TEST(PagedGridServer, SharedConnectionIsHandedOutAndStaysOpen) {
    PaginatedTableWidget w(kHeaders);
    auto shared = open_connection();
    w.set_shared_connection(shared);
    const ConnectionPair pair = w.get_database_connection();
    EXPECT_EQ(pair.connection, shared);
    EXPECT_FALSE(pair.should_disconnect);

    LogCapture log;
    PostgreSQLConnection* seen = nullptr;
    const std::string answer = w.execute_database_operation(
        [&](PostgreSQLConnection& c, int a, const std::string& b) {
            seen = &c;
            return c.execute_query("SELECT " + std::to_string(a) + " || '" + b + "'").formatted_rows.at(0).at(0);
        },
        4, std::string("2"));
    EXPECT_EQ(seen, shared.get());
    EXPECT_EQ(answer, "42");
    EXPECT_TRUE(shared->is_connected());
    EXPECT_TRUE(log.lines.empty());

    // A failing operation: one console line, the same error, connection still usable.
    try {
        w.execute_database_operation([](PostgreSQLConnection& c) { return c.execute_query("SELECT 1/0"); });
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("查询执行失败: ", 0), 0u) << e.what();
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], "数据库操作失败: " + std::string(e.what()));
    }
    EXPECT_TRUE(shared->is_connected());
    EXPECT_EQ(shared->execute_query("SELECT 2").formatted_rows.at(0).at(0), "2");
    shared->disconnect();
}

TEST(PagedGridServer, ClosedOrWithdrawnSharedConnectionIsNotUsed) {
    PaginatedTableWidget w(kHeaders);
    auto shared = open_connection();
    w.set_shared_connection(shared);

    // Withdrawn by the host: the earlier connection is not closed.
    w.set_shared_connection(nullptr);
    EXPECT_THROW(w.execute_database_operation([](PostgreSQLConnection&) {}), std::runtime_error);
    EXPECT_TRUE(shared->is_connected());

    // Closed by its owner while the widget still holds it.
    w.set_shared_connection(shared);
    shared->disconnect();
    const ConnectionPair pair = w.get_database_connection();
    EXPECT_FALSE(pair.connection);
    EXPECT_FALSE(pair.should_disconnect);
    try {
        w.execute_database_operation([](PostgreSQLConnection&) {});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "无可用的数据库连接");
    }
}

// A derived widget that opens a connection of its own for every operation,
// as the tag editor does when no shared connection is usable.
class OwnConnectionWidget : public PaginatedTableWidget {
public:
    using PaginatedTableWidget::PaginatedTableWidget;
    ConnectionPair get_database_connection() override {
        auto c = std::make_shared<PostgreSQLConnection>(params);
        c->connect(10);
        opened.push_back(c);
        return {c, true};
    }
    ConnectionParams params = test_params();
    std::vector<std::shared_ptr<PostgreSQLConnection>> opened;
};

TEST(PagedGridServer, ShortLivedConnectionIsClosedAfterSuccessAndFailure) {
    OwnConnectionWidget w(kHeaders);
    LogCapture log;

    bool open_inside = false;
    const int result = w.execute_database_operation([&](PostgreSQLConnection& c) {
        open_inside = c.is_connected();
        return 7;
    });
    EXPECT_EQ(result, 7);
    EXPECT_TRUE(open_inside);
    ASSERT_EQ(w.opened.size(), 1u);
    EXPECT_FALSE(w.opened[0]->is_connected());

    // The error keeps its kind, and the connection is closed before it arrives.
    bool closed_when_caught = false;
    try {
        w.execute_database_operation([](PostgreSQLConnection& c) -> int {
            c.execute_query("SELECT 1");
            throw OperationFailed("boom");
        });
        FAIL() << "no error";
    } catch (const OperationFailed& e) {
        EXPECT_STREQ(e.what(), "boom");
        ASSERT_EQ(w.opened.size(), 2u);
        closed_when_caught = !w.opened[1]->is_connected();
    }
    EXPECT_TRUE(closed_when_caught);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"数据库操作失败: boom"}));
}

TEST(PagedGridServer, OwnConnectFailurePassesWithoutOperationLine) {
    OwnConnectionWidget w(kHeaders);
    w.params.password = "definitely-not-the-password";
    LogCapture log;
    bool called = false;
    try {
        w.execute_database_operation([&](PostgreSQLConnection&) { called = true; });
        FAIL() << "no error";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("数据库连接失败: ", 0), 0u) << e.what();
        EXPECT_EQ(std::string(e.what()).find("definitely-not-the-password"), std::string::npos);
    }
    EXPECT_FALSE(called);
    EXPECT_TRUE(log.lines.empty());
}

}  // namespace
