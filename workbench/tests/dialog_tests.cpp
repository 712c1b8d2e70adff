// The delete/reset dialog against the test server: its modes and keyword
// gate, the listing of other sessions, and the drop or re-creation behind it.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

#include "test_support.h"
#include "vorntest/autopilot.h"
#include "vorntest/params.h"
#include "workbench/deletedatabasedialog.h"

namespace {

QPushButton* ok_button(DeleteDatabaseDialog& d) { return d.button_box->button(QDialogButtonBox::Ok); }

// Types the keyword and clicks Ok; the caller has queued the answers to the
// final question and to the result box.
void confirm(DeleteDatabaseDialog& dialog, const QString& keyword) {
    // Ok stays disabled until the exact keyword is in the edit, so the text is set before the
    // click. A click on a disabled button does nothing, and the queued message box answers would
    // then go unused.
    dialog.confirm_edit->setText(keyword);
    ok_button(dialog)->click();
}

// A login role that is not a superuser, and what the tests do as it.
struct PlainRole {
    // Starts from the default test connection parameters and swaps in the scratch role's name and
    // password. A dialog built from params therefore works as this role rather than as the admin
    // user.
    PlainRole(const std::string& prefix, const std::string& attributes)
        : role(prefix, attributes), params(vorntest::connection_params()) {
        params.user = role.name();
        params.password = role.password();
    }
    // Hands the role a database of the test server.
    void own(const std::string& database) const {
        // Ownership is changed over an admin connection. Both names pass through quote_ident, so a
        // scratch name with unusual characters still forms a valid ALTER DATABASE.
        auto admin = vorntest::connect();
        vorntest::exec(admin.get(), "ALTER DATABASE " + vorntest::quote_ident(admin.get(), database) + " OWNER TO " +
                                        vorntest::quote_ident(admin.get(), role.name()));
    }
    vorntest::Conn session_on(const std::string& database) const {
        // Built from the server fields rather than from params, then pointed at the given
        // database. The tests use it to hold sessions of the role itself, which the role is
        // allowed to end.
        vorn::pq::ConnectionFields fields = vorntest::server();
        fields.user = role.name();
        fields.password = role.password();
        fields.dbname = database;
        return vorn::pq::connect(fields);
    }

    // Declared before params, so it is constructed first. The constructor body then reads its name
    // and password into params.
    vorntest::ScratchRole role;
    ConnectionParams params;
};

// Each case builds a fresh dialog on a shared scratch database. Nothing is ever confirmed, so the
// database is never touched.
TEST(DeleteDialog, ModeAndKeywordGate) {
    vorntest::ScratchDatabase db("vorn_wbd");
    struct Case {
        QString operation_type;
        QString typed;
        bool reset;
        bool ok_enabled;
    };
    // Keyword matching is exact: "delete" mode accepts only "DELETE", so case and surrounding
    // spaces reject. The mode string itself is matched case-sensitively. "RESET", "Reset" and ""
    // all fall back to delete mode, which wants "DELETE" and turns "RESET" away.
    const Case cases[] = {
        {"delete", "DELETE", false, true},  {"delete", "delete", false, false}, {"delete", "Delete", false, false},
        {"delete", " DELETE", false, false}, {"delete", "DELETE ", false, false}, {"delete", "RESET", false, false},
        {"reset", "RESET", true, true},      {"reset", "DELETE", true, false},  {"reset", "reset", true, false},
        {"RESET", "DELETE", false, true},    {"Reset", "RESET", false, false},  {"", "DELETE", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation_type.toStdString() + " / '" + c.typed.toStdString() + "'");
        DeleteDatabaseDialog dialog(QString::fromStdString(db.name()), vorntest::connection_params(), c.operation_type);
        EXPECT_EQ(dialog.is_reset(), c.reset);
        // Ok must start disabled with an empty edit, so that only typing the keyword opens the
        // gate.
        EXPECT_FALSE(ok_button(dialog)->isEnabled());
        EXPECT_TRUE(dialog.confirm_edit->text().isEmpty());
        dialog.confirm_edit->setText(c.typed);
        EXPECT_EQ(ok_button(dialog)->isEnabled(), c.ok_enabled);
        // The title prefix is chosen by mode and always ends with the database name.
        EXPECT_EQ(dialog.windowTitle(), (c.reset ? QStringLiteral("重置数据库 - ") : QStringLiteral("删除数据库 - ")) +
                                            QString::fromStdString(db.name()));
    }
}

TEST(DeleteDialog, ListingShowsOtherSessionsAndFallbacks) {
    vorntest::ScratchDatabase db("vorn_wbd");
    // The capture is in place before the first dialog is built, so lines from its construction and
    // destruction are both caught.
    wbtest::LogCapture log;
    {
        // Scoped so the dialog is destroyed before the log check. With no other session, the
        // empty-state text is shown, connection_info is empty and admin_connection is unset.
        DeleteDatabaseDialog dialog(QString::fromStdString(db.name()), vorntest::connection_params());
        EXPECT_EQ(dialog.connection_text->toPlainText(), QStringLiteral("当前没有活跃连接"));
        EXPECT_TRUE(dialog.connection_info.empty());
        EXPECT_FALSE(dialog.admin_connection);
    }
    // Opening and closing a dialog on an idle database must log nothing; on failure the captured
    // lines are printed.
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();

    // These two sessions are the ones the listing must count and number 1 and 2.
    auto a = db.connect();
    auto b = db.connect();
    DeleteDatabaseDialog dialog(QString::fromStdString(db.name()), vorntest::connection_params());
    ASSERT_EQ(dialog.connection_info.size(), 2u);
    const QString text = dialog.connection_text->toPlainText();
    // The header carries the count. Entries are numbered from 1, and each entry is preceded by a
    // blank line.
    EXPECT_TRUE(text.startsWith(QStringLiteral("发现 2 个活跃连接：\n\n1. PID: "))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\n\n2. PID: "))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("   状态: "))) << text.toStdString();

    // A record with only pid and usename set. set_connection_info re-renders the text, and each
    // absent field (client address, application, state) prints as N/A. Each entry ends with a
    // blank line.
    vorn::Record partial;
    partial.set("pid", 7);
    partial.set("usename", "u");
    dialog.set_connection_info({partial});
    EXPECT_EQ(dialog.connection_text->toPlainText(),
              QStringLiteral("发现 1 个活跃连接：\n\n1. PID: 7\n   用户: u\n   客户端地址: N/A\n   应用程序: N/A\n   状态: N/A\n\n"));
}

TEST(DeleteDialog, UnreachableServerStillOpensWithTheError) {
    ConnectionParams params = vorntest::connection_params();
    params.password = "wrong-password-for-the-test";
    wbtest::LogCapture log;
    // The wrong password makes the admin connection fail, yet construction still completes.
    DeleteDatabaseDialog dialog("vorn_whatever", params);
    // The failure is shown in the listing area behind a fixed prefix instead of stopping the
    // dialog.
    EXPECT_TRUE(dialog.connection_text->toPlainText().startsWith(QStringLiteral("获取连接信息失败: 数据库连接失败: ")));
    EXPECT_TRUE(dialog.connection_info.empty());
    EXPECT_FALSE(dialog.admin_connection);
    // The close line is logged even though no connection was made. No captured line may carry the
    // password.
    EXPECT_TRUE(log.contains(QStringLiteral("✓ 管理员连接已关闭")));
    EXPECT_FALSE(log.lines().join('\n').contains(QString::fromStdString(params.password)));
}

TEST(DeleteDialog, DeleteEndsOtherSessionsAndDrops) {
    vorntest::ScratchDatabase db("vorn_wbd");
    auto other = db.connect();
    // The backend PID is recorded so the test can later confirm that the server ended this
    // session.
    const int other_pid = std::stoi(vorntest::scalar(other.get(), "SELECT pg_backend_pid()"));
    DeleteDatabaseDialog dialog(QString::fromStdString(db.name()), vorntest::connection_params());
    // Precondition: the listing sees exactly this one other session, and the final question
    // repeats that count.
    ASSERT_EQ(dialog.connection_info.size(), 1u);

    // The autopilot answers modal message boxes in the order queued: Yes to the final question,
    // then acceptance of the success box.
    vorntest::Autopilot pilot;
    wbtest::LogCapture log;
    pilot.answer_message_box(QMessageBox::Yes);  // "最终确认"
    pilot.accept_message_box();                  // "删除成功"
    confirm(dialog, "DELETE");
    EXPECT_TRUE(pilot.wait_all_answered());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    ASSERT_EQ(pilot.captured_messages().size(), 2u);
    EXPECT_TRUE(pilot.captured_messages()[0].text.contains(QStringLiteral("此操作将断开 1 个连接")));
    EXPECT_EQ(pilot.captured_messages()[1].title, QStringLiteral("删除成功"));
    EXPECT_FALSE(wbtest::database_exists(db.name()));
    // Polled with wait_until rather than checked once.
    EXPECT_TRUE(vorntest::wait_until([&] { return !wbtest::backend_alive(other_pid); }));
    const QStringList lines = log.lines();
    // indexOf returns -1 for a missing line. The first check therefore requires the success line,
    // and the second requires the close line to come after it, that is, the connection is closed
    // only after the drop is reported.
    const auto success = lines.indexOf(QStringLiteral("✓ 数据库 %1 删除成功").arg(QString::fromStdString(db.name())));
    const auto closed = lines.indexOf(QStringLiteral("✓ 删除对话框中的数据库连接已关闭"));
    EXPECT_GE(success, 0);
    EXPECT_GT(closed, success);
}

TEST(DeleteDialog, NoOnTheFinalQuestionKeepsEverything) {
    vorntest::ScratchDatabase db("vorn_wbd");
    DeleteDatabaseDialog dialog(QString::fromStdString(db.name()), vorntest::connection_params());
    vorntest::Autopilot pilot;
    // Set directly rather than through confirm, because only one answer, No, is queued.
    dialog.confirm_edit->setText("DELETE");
    pilot.answer_message_box(QMessageBox::No);
    ok_button(dialog)->click();
    EXPECT_TRUE(pilot.wait_all_answered());
    EXPECT_EQ(pilot.captured_messages().at(0).title, QStringLiteral("最终确认"));
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    // After No, Ok stays enabled and the keyword stays valid, so the user can confirm again.
    EXPECT_TRUE(ok_button(dialog)->isEnabled());
    EXPECT_TRUE(wbtest::database_exists(db.name()));
}

TEST(DeleteDialog, ResetRestoresTheTemplateState) {
    vorntest::ScratchDatabase db("vorn_wbr");
    {
        // Scoped so this setup session is not held while the dialog runs its reset.
        auto c = db.connect();
        vorntest::exec(c.get(), "INSERT INTO units (unit_id, unit_name) VALUES (424242, 'gone after reset')");
    }
    DeleteDatabaseDialog dialog(QString::fromStdString(db.name()), vorntest::connection_params(), "reset");
    vorntest::Autopilot pilot;
    pilot.answer_message_box(QMessageBox::Yes);  // "最终确认"
    pilot.accept_message_box();                  // "重置完成"
    confirm(dialog, "RESET");
    EXPECT_TRUE(pilot.wait_all_answered());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    ASSERT_EQ(pilot.captured_messages().size(), 2u);
    EXPECT_EQ(pilot.captured_messages()[1].title, QStringLiteral("重置完成"));
    ASSERT_TRUE(wbtest::database_exists(db.name()));
    auto c = db.connect();
    // The row inserted before the reset is absent, which shows the database was rebuilt from its
    // template rather than left as it was.
    EXPECT_EQ(vorntest::scalar(c.get(), "SELECT count(*) FROM units WHERE unit_id = 424242"), "0");
}

// A reset that could not create the database again drops nothing: a missing
// template, or a template another session holds open.
TEST(DeleteDialog, ResetRefusedBeforeDroppingWhenTheTemplateIsNotReady) {
    vorntest::ScratchDatabase db("vorn_wbr");
    vorntest::ScratchDatabase busy_template("vorn_wbt");
    // holder keeps one session on busy_template, so the reset sees exactly one other connection on
    // that template.
    auto holder = busy_template.connect();
    struct Case {
        std::string template_name;
        QString expected;
    };
    // Two refusals: a template name with no database behind it, and a template held open by one
    // session.
    const Case cases[] = {
        {"vorn_wb_no_such_template", QStringLiteral("不存在")},
        {busy_template.name(), QStringLiteral("正被其他 1 个连接使用")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.template_name);
        DeleteDatabaseDialog dialog(QString::fromStdString(db.name()), vorntest::connection_params(), "reset");
        // Assigned after construction and before confirming, so the readiness check runs against
        // the overridden template.
        dialog.template_name = c.template_name;
        vorntest::Autopilot pilot;
        pilot.answer_message_box(QMessageBox::Yes);  // "最终确认"
        pilot.accept_message_box();                  // "错误信息"
        confirm(dialog, "RESET");
        EXPECT_TRUE(pilot.wait_all_answered());
        ASSERT_EQ(pilot.captured_messages().size(), 2u);
        EXPECT_EQ(pilot.captured_messages()[1].title, QStringLiteral("错误信息"));
        EXPECT_TRUE(pilot.captured_messages()[1].text.contains(c.expected)) << pilot.captured_messages()[1].text.toStdString();
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        EXPECT_TRUE(wbtest::database_exists(db.name()));
        // A refused reset leaves the database in place and the admin connection unset.
        EXPECT_FALSE(dialog.admin_connection);
    }
}

// An owner may drop its own database without the right to create one, so
// its reset would lose the database: it is refused before anything is
// dropped. The same owner's delete still goes through.
TEST(DeleteDialog, OwnerWithoutCreatedbMayDeleteButNotReset) {
    // A single role serves both passes. own and session_on are const, so a const PlainRole can be
    // used.
    const PlainRole owner("wb_owner", "NOCREATEDB");
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "delete");
        // A fresh database per pass, since the delete pass drops its copy.
        vorntest::ScratchDatabase db("vorn_wbo");
        owner.own(db.name());
        DeleteDatabaseDialog dialog(QString::fromStdString(db.name()), owner.params, reset ? "reset" : "delete");
        vorntest::Autopilot pilot;
        pilot.answer_message_box(QMessageBox::Yes);  // "最终确认"
        pilot.accept_message_box();                  // the result or the error
        confirm(dialog, reset ? "RESET" : "DELETE");
        EXPECT_TRUE(pilot.wait_all_answered());
        ASSERT_EQ(pilot.captured_messages().size(), 2u);
        const vorntest::CapturedMessage& outcome = pilot.captured_messages()[1];
        if (reset) {
            EXPECT_EQ(outcome.title, QStringLiteral("错误信息"));
            // The refusal names both the missing right and the fact that the database was kept;
            // database_dropped confirms nothing was dropped.
            EXPECT_TRUE(outcome.text.contains(QStringLiteral("没有创建数据库的权限"))) << outcome.text.toStdString();
            EXPECT_TRUE(outcome.text.contains(QStringLiteral("数据库未被删除"))) << outcome.text.toStdString();
            EXPECT_TRUE(wbtest::database_exists(db.name()));
            EXPECT_FALSE(dialog.database_dropped);
            EXPECT_NE(dialog.result(), QDialog::Accepted);
        } else {
            EXPECT_EQ(outcome.title, QStringLiteral("删除成功"));
            EXPECT_FALSE(wbtest::database_exists(db.name()));
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
        }
    }
}

// A role with CREATEDB that is not a superuser may copy a template only when
// it is marked as a template or the role owns it; otherwise its reset would
// drop the database and then fail to copy the template. The template here is
// a copy of the family template without the template mark.
TEST(DeleteDialog, ResetByARoleThatMayNotCopyTheTemplateDropsNothing) {
    const PlainRole owner("wb_creator", "CREATEDB");
    // A copy of the family template whose template mark is cleared below. A CREATEDB role may copy
    // it only if it owns it.
    vorntest::ScratchDatabase unmarked("vorn_wbu");
    {
        auto admin = vorntest::connect();
        vorntest::exec(admin.get(), "ALTER DATABASE " + vorntest::quote_ident(admin.get(), unmarked.name()) +
                                        " IS_TEMPLATE false");
    }
    for (const bool owns_template : {false, true}) {
        SCOPED_TRACE(owns_template ? "the role owns the template" : "the template is another role's");
        vorntest::ScratchDatabase db("vorn_wbo");
        owner.own(db.name());
        // Ownership is granted only in the second pass and stays for the rest of the test; the
        // first pass therefore sees another role's template.
        if (owns_template) owner.own(unmarked.name());
        {
            auto c = db.connect();
            vorntest::exec(c.get(), "INSERT INTO units (unit_id, unit_name) VALUES (424242, 'kept unless reset')");
        }
        DeleteDatabaseDialog dialog(QString::fromStdString(db.name()), owner.params, "reset");
        dialog.template_name = unmarked.name();
        vorntest::Autopilot pilot;
        pilot.answer_message_box(QMessageBox::Yes);  // "最终确认"
        pilot.accept_message_box();                  // the result or the error
        confirm(dialog, "RESET");
        EXPECT_TRUE(pilot.wait_all_answered());
        ASSERT_EQ(pilot.captured_messages().size(), 2u);
        const vorntest::CapturedMessage& outcome = pilot.captured_messages()[1];
        ASSERT_TRUE(wbtest::database_exists(db.name()));
        auto c = db.connect();
        // Read in both branches. 0 means the reset rebuilt the database; 1 means the refusal came
        // before any drop.
        const std::string kept = vorntest::scalar(c.get(), "SELECT count(*) FROM units WHERE unit_id = 424242");
        if (owns_template) {
            EXPECT_EQ(outcome.title, QStringLiteral("重置完成")) << outcome.text.toStdString();
            EXPECT_EQ(kept, "0");
            continue;
        }
        EXPECT_EQ(outcome.title, QStringLiteral("错误信息"));
        EXPECT_TRUE(outcome.text.contains(QStringLiteral("没有复制模板数据库 '%1' 的权限").arg(QString::fromStdString(unmarked.name()))))
            << outcome.text.toStdString();
        EXPECT_TRUE(outcome.text.contains(QStringLiteral("数据库未被删除"))) << outcome.text.toStdString();
        EXPECT_FALSE(dialog.database_dropped);
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(kept, "1");
    }
}

// A role with CREATEDB that is not a superuser is not shown a superuser's
// sessions and may not end them, but the server counts them: one on the
// template stops the reset before the drop, one on the database stops the
// delete and the reset without a DROP being sent. The role's own sessions on
// the database are ended and do not stand in the way.
TEST(DeleteDialog, SessionsTheRoleCannotEndStopTheDropBeforeItIsSent) {
    // The role owns the template, so its copying right is settled. Only sessions can stand in the
    // way.
    const PlainRole owner("wb_creator", "CREATEDB");
    vorntest::ScratchDatabase tpl("vorn_wbu");
    // Owned once for every case; each case gets its own database below.
    owner.own(tpl.name());
    enum class Superuser { Nowhere, OnTemplate, OnDatabase };
    struct Case {
        const char* what;
        bool reset;
        Superuser superuser;
        // Empty means the operation is expected to succeed.
        QString refusal;  // empty: the operation goes through
    };
    const Case cases[] = {
        {"reset, a superuser on the template", true, Superuser::OnTemplate, QStringLiteral("正被其他 1 个连接使用")},
        {"reset, a superuser on the database", true, Superuser::OnDatabase, QStringLiteral("仍被其他 1 个连接使用")},
        {"delete, a superuser on the database", false, Superuser::OnDatabase, QStringLiteral("仍被其他 1 个连接使用")},
        {"reset, only the role's own sessions", true, Superuser::Nowhere, {}},
        {"delete, only the role's own sessions", false, Superuser::Nowhere, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vorntest::ScratchDatabase db("vorn_wbo");
        owner.own(db.name());
        {
            auto s = db.connect();
            vorntest::exec(s.get(), "INSERT INTO units (unit_id, unit_name) VALUES (424242, 'kept unless dropped')");
        }
        // Two sessions of the role itself. Together they account for the count of 2 in the final
        // question in every case.
        auto own_a = owner.session_on(db.name());
        auto own_b = owner.session_on(db.name());
        // Stays default-constructed for Superuser::Nowhere; the refusal checks that use it run
        // only in the other cases.
        vorntest::Conn superuser_session;
        if (c.superuser == Superuser::OnTemplate) superuser_session = tpl.connect();
        if (c.superuser == Superuser::OnDatabase) superuser_session = db.connect();
        // Only these sessions: the ones of the setup and of the previous case have left.
        const std::string on_database = c.superuser == Superuser::OnDatabase ? "3" : "2";
        const std::string on_template = c.superuser == Superuser::OnTemplate ? "1" : "0";
        auto admin = vorntest::connect();
        // Waits until the server counts match exactly, so sessions left over from the setup or the
        // previous case cannot change what the dialog sees.
        ASSERT_TRUE(vorntest::wait_until([&] {
            return vorntest::client_sessions(admin.get(), db.name()) == on_database &&
                   vorntest::client_sessions(admin.get(), tpl.name()) == on_template;
        }));

        DeleteDatabaseDialog dialog(QString::fromStdString(db.name()), owner.params, c.reset ? "reset" : "delete");
        dialog.template_name = tpl.name();
        vorntest::Autopilot pilot;
        pilot.answer_message_box(QMessageBox::Yes);  // "最终确认"
        pilot.accept_message_box();                  // the result or the error
        confirm(dialog, c.reset ? "RESET" : "DELETE");
        EXPECT_TRUE(pilot.wait_all_answered());
        ASSERT_EQ(pilot.captured_messages().size(), 2u);
        // The count stays at 2 even when a superuser session is present, because the role is not
        // shown that session.
        EXPECT_TRUE(pilot.captured_messages()[0].text.contains(QStringLiteral("此操作将断开 2 个连接")))
            << pilot.captured_messages()[0].text.toStdString();
        const vorntest::CapturedMessage& outcome = pilot.captured_messages()[1];
        if (c.refusal.isEmpty()) {
            EXPECT_EQ(outcome.title, c.reset ? QStringLiteral("重置完成") : QStringLiteral("删除成功"))
                << outcome.text.toStdString();
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            // After a reset the database exists again; after a delete it is gone.
            EXPECT_EQ(wbtest::database_exists(db.name()), c.reset);
            continue;
        }
        EXPECT_EQ(outcome.title, QStringLiteral("错误信息"));
        EXPECT_TRUE(outcome.text.contains(c.refusal)) << outcome.text.toStdString();
        EXPECT_TRUE(outcome.text.contains(QStringLiteral("数据库未被删除"))) << outcome.text.toStdString();
        // The server's own busy error must not appear. The refusal comes from the dialog's check,
        // made before any DROP is sent.
        EXPECT_FALSE(outcome.text.contains(QStringLiteral("being accessed by other users"))) << outcome.text.toStdString();
        EXPECT_FALSE(dialog.database_dropped);
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        ASSERT_TRUE(wbtest::database_exists(db.name()));
        auto s = db.connect();
        EXPECT_EQ(vorntest::scalar(s.get(), "SELECT count(*) FROM units WHERE unit_id = 424242"), "1");
        // The superuser's session still answers queries, so it was left running.
        EXPECT_EQ(vorntest::scalar(superuser_session.get(), "SELECT 1"), "1");
    }
}

// A name that holds a placeholder is named as it stands, beside the count.
TEST(DeleteDialog, FinalQuestionNamesTheDatabaseAsItStands) {
    // The scratch prefix holds "%1", so the final question must carry the name unchanged next to
    // the count of 1.
    vorntest::ScratchDatabase db("vorn_%1x");
    auto other = db.connect();
    const QString name = QString::fromStdString(db.name());
    for (const QString& type : {QStringLiteral("delete"), QStringLiteral("reset")}) {
        SCOPED_TRACE(type.toStdString());
        DeleteDatabaseDialog dialog(name, vorntest::connection_params(), type);
        vorntest::Autopilot pilot;
        // Answering No drops nothing, so exactly one box is expected and the database survives
        // both passes.
        pilot.answer_message_box(QMessageBox::No);
        confirm(dialog, dialog.is_reset() ? "RESET" : "DELETE");
        EXPECT_TRUE(pilot.wait_all_answered());
        ASSERT_EQ(pilot.captured_messages().size(), 1u);
        const QString text = pilot.captured_messages()[0].text;
        EXPECT_TRUE(text.contains(QStringLiteral("数据库 '") + name + QStringLiteral("' 吗？"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("此操作将断开 1 个连接"))) << text.toStdString();
        // Plain text format, so the name is shown as typed rather than read as markup.
        EXPECT_EQ(pilot.captured_messages()[0].text_format, Qt::PlainText);
    }
    EXPECT_TRUE(wbtest::database_exists(db.name()));
}

TEST(DeleteDialog, CancelAndCloseEndRejectedWithoutLines) {
    vorntest::ScratchDatabase db("vorn_wbd");
    for (bool by_close : {false, true}) {
        SCOPED_TRACE(by_close ? "close" : "cancel");
        DeleteDatabaseDialog dialog(QString::fromStdString(db.name()), vorntest::connection_params());
        wbtest::LogCapture log;
        vorntest::Autopilot pilot;
        // One branch closes the dialog window; the other clicks Cancel in its button box.
        if (by_close)
            pilot.close_next_modal();
        else
            pilot.answer_next_modal([](QWidget* w) { vorntest::click_standard_button(w, QDialogButtonBox::Cancel); });
        // exec runs the modal loop until the autopilot closes or cancels the dialog; either way
        // the result is Rejected.
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);
        // A cancelled or closed dialog logs nothing and leaves the database in place.
        EXPECT_TRUE(log.lines().isEmpty());
        EXPECT_TRUE(wbtest::database_exists(db.name()));
    }
}

}  // namespace
