// The panel's refresh against the test server: databases made and dropped by
// other clients appear and go, the open database keeps its mark, odd names
// come through unchanged, template-flagged databases are known as such, and a
// failed refresh only prints.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QMenu>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "catalogpanel/databaselistwidget.h"
#include "vorn/linesink.h"
#include "vorntest/autopilot.h"
#include "vorntest/params.h"
#include "vorntest/server.h"

namespace {

struct LogCapture {
    std::vector<std::string> lines;
    vorn::ScopedLineSink sink{[this](std::string_view line) { lines.emplace_back(line); }};
};

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// A database of any name (a plain copy of template1), dropped again at the end;
// `as_template` flags it as a template while the test runs.
class OddDatabase {
public:
    explicit OddDatabase(std::string name) : name_(std::move(name)) {
        auto c = vorntest::connect();
        vorntest::exec(c.get(), "CREATE DATABASE " + vorntest::quote_ident(c.get(), name_));
    }
    ~OddDatabase() {
        try {
            auto c = vorntest::connect();
            vorntest::exec(c.get(), "ALTER DATABASE " + vorntest::quote_ident(c.get(), name_) + " IS_TEMPLATE false");
            vorntest::drop_database(name_);
        } catch (...) {
        }
    }
    void flag_as_template() {
        auto c = vorntest::connect();
        vorntest::exec(c.get(), "ALTER DATABASE " + vorntest::quote_ident(c.get(), name_) + " IS_TEMPLATE true");
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

class CatalogPanelRefresh : public ::testing::Test {
protected:
    void SetUp() override {
        panel.resize(320, 900);
        panel.show();
        panel.set_connection_params(vorntest::connection_params());
    }
    // One refresh as the button runs it. On a heavily loaded machine its 5 s
    // connect can run out; such a refresh is repeated a few times. Returns the
    // lines the last refresh printed.
    std::vector<std::string> refresh() {
        for (int attempt = 1;; ++attempt) {
            LogCapture log;
            panel.refresh_database_list();
            const bool timed_out =
                !log.lines.empty() && log.lines.front().find("timeout expired") != std::string::npos;
            if (!timed_out || attempt == 5) return log.lines;
        }
    }
    int row_of(const std::string& name) const {
        return int(panel.get_existing_database_names().indexOf(q(name)));
    }
    QPoint row_point(int i) const {
        return panel.database_list->visualItemRect(panel.database_list->item(i)).center();
    }
    DatabaseListWidget panel;
};

TEST_F(CatalogPanelRefresh, NewAndDroppedDatabasesAppearAndGo) {
    vorntest::ScratchDatabase open_one("vorn_t");
    // Each successful refresh prints only the closing line.
    const std::vector<std::string> closed_only = {"✓ 管理员连接已关闭"};
    EXPECT_EQ(refresh(), closed_only);
    ASSERT_GE(row_of(open_one.name()), 0);
    EXPECT_TRUE(panel.refresh_btn->isEnabled());
    EXPECT_EQ(panel.database_list->currentRow(), 0);
    panel.set_connected_database(q(open_one.name()));

    auto later = std::make_unique<vorntest::ScratchDatabase>("vorn_t");
    const std::string later_name = later->name();
    EXPECT_LT(row_of(later_name), 0);
    EXPECT_EQ(refresh(), closed_only);
    EXPECT_GE(row_of(later_name), 0);

    later.reset();  // dropped by another client
    EXPECT_EQ(refresh(), closed_only);
    EXPECT_LT(row_of(later_name), 0);
    const int open_row = row_of(open_one.name());
    ASSERT_GE(open_row, 0);
    EXPECT_EQ(panel.database_list->item(open_row)->text(), QStringLiteral("🔗 ") + q(open_one.name()));
    EXPECT_TRUE(panel.database_list->item(open_row)->font().bold());

    // Only family names, none flagged as templates, in the server's order.
    const QStringList names = panel.get_existing_database_names();
    for (const QString& n : names) EXPECT_TRUE(n.toLower().startsWith("vorn")) << n.toStdString();
    EXPECT_FALSE(names.contains("postgres"));
    EXPECT_EQ(panel.count_label->text(), QStringLiteral("%1 个VORN数据库").arg(names.size()));
}

TEST_F(CatalogPanelRefresh, OddNamesComeBackUnchanged) {
    OddDatabase odd(vorntest::unique_name("vorn_t") + " it's \"q\" 😀 שלום &<b>");
    refresh();
    const int i = row_of(odd.name());
    ASSERT_GE(i, 0);
    EXPECT_EQ(panel.database_list->item(i)->text(), q(odd.name()));

    QStringList selected;
    QObject::connect(&panel, &DatabaseListWidget::database_selected, [&](const QString& n) { selected << n; });
    vorntest::Autopilot pilot;
    pilot.choose_menu_action(QStringLiteral("🔗 切换到 '") + q(odd.name()) + "'");
    panel.show_context_menu(row_point(i));
    EXPECT_TRUE(pilot.all_answered());
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].toStdString(), odd.name());

    panel.set_connected_database(q(odd.name()));
    refresh();
    const int again = row_of(odd.name());
    ASSERT_GE(again, 0);
    EXPECT_EQ(panel.database_list->item(again)->text(), QStringLiteral("🔗 ") + q(odd.name()));
}

TEST_F(CatalogPanelRefresh, TemplateFlaggedDatabaseIsNeverOfferedSwitchDeleteOrReset) {
    OddDatabase flagged(vorntest::unique_name("vorn_t"));
    refresh();
    ASSERT_GE(row_of(flagged.name()), 0);
    EXPECT_FALSE(panel.is_template_database(q(flagged.name())));

    flagged.flag_as_template();
    refresh();
    EXPECT_LT(row_of(flagged.name()), 0);
    EXPECT_TRUE(panel.is_template_database(q(flagged.name())));

    // A list handed over later that still holds it (read before the flag was set).
    panel.update_database_list({"vorn_a", q(flagged.name())});
    vorntest::Autopilot pilot;
    pilot.choose_menu_action(QString());
    panel.show_context_menu(row_point(1));
    EXPECT_TRUE(pilot.all_answered());
    ASSERT_EQ(pilot.captured_menus().size(), 1u);
    EXPECT_EQ(pilot.captured_menus()[0].entries,
              QStringList{QStringLiteral("🔒 模板数据库 '%1' 不可切换、删除或重置").arg(q(flagged.name()))});
}

TEST_F(CatalogPanelRefresh, FailureOnlyPrintsAndLeavesTheList) {
    panel.update_database_list({"vorn_kept"});
    struct Case {
        const char* what;
        int port;  // 0: the test server's
        std::string user;  // empty: the test server's
    };
    const std::string secret = "wrong-пароль-" + vorntest::unique_name("pw");
    const std::vector<Case> cases = {
        {"server down", 1, ""},
        {"unknown user", 0, vorntest::unique_name("no_such_user")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionParams params = vorntest::connection_params();
        if (c.port) params.port = c.port;
        if (!c.user.empty()) params.user = c.user;
        params.password = secret;
        panel.set_connection_params(params);
        LogCapture log;
        vorntest::Autopilot pilot(500);  // no message box may come up
        pilot.report_failures(false);
        pilot.accept_message_box();
        panel.refresh_database_list();
        EXPECT_EQ(pilot.steps_left(), 1);
        // The failure line (the driver's message may run over several lines), then the closing line.
        ASSERT_GE(log.lines.size(), 2u);
        EXPECT_EQ(log.lines.front().rfind("✗ 刷新数据库列表失败: 数据库连接失败: ", 0), 0u) << log.lines.front();
        EXPECT_EQ(log.lines.back(), "✓ 管理员连接已关闭");
        EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "✓ 管理员连接已关闭"), 1);
        for (const auto& line : log.lines) EXPECT_EQ(line.find(secret), std::string::npos);
        EXPECT_EQ(panel.get_existing_database_names(), QStringList{"vorn_kept"});
    }
}

TEST(CatalogPanelRefreshParams, WithoutParametersOnlyTellsTheUser) {
    DatabaseListWidget panel;
    LogCapture log;
    vorntest::Autopilot pilot;
    pilot.accept_message_box();
    panel.refresh_database_list();
    EXPECT_TRUE(pilot.all_answered());
    ASSERT_EQ(pilot.captured_messages().size(), 1u);
    EXPECT_EQ(pilot.captured_messages()[0].title, QStringLiteral("无法刷新"));
    EXPECT_EQ(pilot.captured_messages()[0].text, QStringLiteral("尚未设置数据库服务器连接参数"));
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(panel.database_list->isVisibleTo(&panel));
}

}  // namespace
