// The tag editor's writes on a scratch copy of the family template: batch
// logical delete and restore, the description as jsonb, the connection it
// writes on (the shared one, or one opened and closed again for one
// operation), and server errors shown while the window stays usable.
#include <gtest/gtest.h>

#include <QItemSelectionModel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTextEdit>

#include <chrono>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pointeditor/enhancedtagstablewidget.h"
#include "pointeditor/tagdescriptioneditdialog.h"
#include "test_support.h"  // the access layer's server-test helpers (session counts, log capture)
#include "vorntest/autopilot.h"
#include "vorntest/params.h"
#include "vorntest/server.h"

namespace {

using storetest::LogCapture;
using storetest::settled_sessions;

// Drives the tag editor widget against a scratch database seeded with four tags and checks what
// reaches the server. The fixture seeds rows through its own check session, shows the widget and
// counts refresh_requested emissions. Then share_connection or set_connection_params decides which
// connection the widget writes on, and reload fills the table through a separate short-lived
// connection. Tests queue Autopilot answers before opening the menu or dialog, because those calls
// block until every modal step is answered. Results are read back through check: flags,
// timestamps, jsonb contents and session counts. The header texts given to the widget pair each
// column name with its type on a second line.
const QStringList kTagHeaders{"tag_id\n[PK] integer", "tag_name\ntext", "description\njsonb", "is_deleted\nboolean",
                              "updated_at\ntimestamp with time zone"};

class TagEditorServer : public ::testing::Test {
protected:
    void SetUp() override {
        // check is the test's own session and stays open for the whole test, so every session
        // count below includes it.
        check = db.connect();
        // Gives flags() and changed_stamps() a known start: ids 1 and 3 are undeleted, 2 and 7
        // deleted, all share one updated_at, id 1 has an object description, 7 an empty object,
        // and 2 and 3 NULL.
        vorntest::exec(check.get(),
                       "INSERT INTO public.tags (tag_id, tag_name, description, is_deleted, updated_at) VALUES "
                       "(1, '温度', '{\"desc\": \"a\"}', false, '2020-01-01 00:00:00+00'), "
                       "(2, '湿度', NULL, true, '2020-01-01 00:00:00+00'), "
                       "(3, '压力', NULL, false, '2020-01-01 00:00:00+00'), "
                       "(7, '流量', '{}', true, '2020-01-01 00:00:00+00')");
        widget.resize(1000, 600);
        // The widget must be shown so that visualRect in first_cell returns real geometry for
        // opening the context menu.
        widget.show();
        // Counts every refresh_requested emission; tests compare it to see whether, and when, a
        // write asked the host to reload.
        QObject::connect(&widget, &EnhancedTagsTableWidget::refresh_requested, [this] { ++refreshes; });
    }
    void TearDown() override {
        // Closes the shared and check sessions before the members are destroyed; db is declared
        // first, so it is destroyed last, after every member holding a session on it.
        if (shared) shared->disconnect();
        check.reset();
    }

    // The host's part: a shared connection and the rows it loads.
    void share_connection() {
        // The shared connection is a second session beside check, which is why
        // WriteOnTheSharedConnectionOpensNoOtherSession expects a baseline of two.
        shared = std::make_shared<PostgreSQLConnection>(vorntest::connection_params(db.name()));
        shared->connect(10);
        widget.set_shared_connection(shared);
        // The table is loaded only after the connection is set, so the rows shown are those of the
        // seeded database.
        reload();
    }
    void reload() {
        // A throwaway connection that closes when loader leaves scope; session baselines are
        // therefore taken with settled_sessions after a reload, not straight after it.
        PostgreSQLConnection loader(vorntest::connection_params(db.name()));
        loader.connect(10);
        // Rows arrive in tag_id order, so with the seed data row 0 is tag 1.
        widget.set_table_data(
            rows_from_texts(loader
                                .execute_query("SELECT tag_id, tag_name, description, is_deleted, updated_at "
                                               "FROM public.tags ORDER BY tag_id")
                                .formatted_rows),
            true);
    }
    void select_tags(const std::vector<int>& ids) {
        QItemSelectionModel* s = widget.table->selectionModel();
        s->clearSelection();
        // Matches rows by the text of column 0, the tag_id, and selects each match as a whole row;
        // ids absent from the table are skipped silently.
        for (int row = 0; row < widget.table_model->rowCount(); ++row) {
            const int id = widget.table_model->data(widget.table_model->index(row, 0)).toString().toInt();
            if (std::find(ids.begin(), ids.end(), id) != ids.end())
                s->select(widget.table_model->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
    // Centre of row 0, column 1, where the menu is opened; the menu's entries follow the
    // selection, not this cell, as AcceptedEditOfAVanishedTagIsAFailure shows by selecting tag 7
    // while row 0 holds tag 1.
    QPoint first_cell() { return widget.table->visualRect(widget.table_model->index(0, 1)).center(); }
    // Adds the unit member to the selected tag's description through the
    // menu and the dialog, and takes the box that reports the outcome. A
    // failed save opens the dialog again: its text goes to *reopened_with
    // and it is cancelled.
    void add_unit_from_menu(vorntest::Autopilot& pilot, const QString& tag_name, QString* reopened_with = nullptr) {
        // The menu entry carries the tag's name, so tag_name must match the selected row or the
        // pilot finds no entry.
        pilot.choose_menu_action(QStringLiteral("✏️ 编辑描述 - ") + tag_name);
        pilot.answer_next_modal<TagDescriptionEditDialog>([](TagDescriptionEditDialog* d) {
            d->add_unit_btn->click();
            d->save_btn->click();
        });
        // Accepts the box reporting the save, whether it succeeded or failed.
        pilot.accept_message_box();
        if (reopened_with)
            pilot.answer_next_modal<TagDescriptionEditDialog>([reopened_with](TagDescriptionEditDialog* d) {
                *reopened_with = d->description_edit->toPlainText();
                d->reject();
            });
        // The answers queued above are consumed while this call blocks.
        widget.show_context_menu(first_cell());
    }

    // Reads through check, a session separate from the widget's, so only committed writes are
    // visible.
    std::string value(const std::string& sql) { return vorntest::scalar(check.get(), sql); }
    // tag_id:is_deleted of every row, in id order.
    std::string flags() {
        // With the seed rows this gives "1:false 2:true 3:false 7:true".
        return value("SELECT string_agg(tag_id || ':' || is_deleted, ' ' ORDER BY tag_id) FROM public.tags");
    }
    std::string changed_stamps() {
        // Counts rows whose updated_at moved off the seeded value; "0" means no write touched the
        // timestamp.
        return value("SELECT count(*) FROM public.tags WHERE updated_at <> '2020-01-01 00:00:00+00'");
    }
    std::string sessions() {
        // Connects to the postgres database, so this query's own session is not counted among the
        // scratch database's clients.
        auto admin = vorntest::connect("postgres");
        return storetest::client_sessions(admin.get(), db.name());
    }
    void lock_tag_3() {
        // Makes any UPDATE of row 3 raise, giving a predictable server error for both flag and
        // description writes while other rows update normally.
        vorntest::exec(check.get(),
                       "CREATE FUNCTION refuse_locked() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                       "IF OLD.tag_id = 3 THEN RAISE EXCEPTION '标签已锁定'; END IF; RETURN NEW; END $$");
        vorntest::exec(check.get(),
                       "CREATE TRIGGER locked BEFORE UPDATE ON public.tags FOR EACH ROW EXECUTE FUNCTION refuse_locked()");
    }

    vorntest::ScratchDatabase db{"vorn_pe"};
    vorntest::Conn check;
    std::shared_ptr<PostgreSQLConnection> shared;
    EnhancedTagsTableWidget widget{kTagHeaders};
    int refreshes = 0;
};

// Deletes through the batch submenu, then restores directly, and checks that only is_deleted
// changes and that the reported counts follow the server.
TEST_F(TagEditorServer, BatchFromTheMenuWritesOnlyTheFlagAndCountsTheRowsChanged) {
    share_connection();
    select_tags({1, 2, 3});
    LogCapture log;
    int refreshes_while_result_shown = -1;
    vorntest::Autopilot pilot;
    pilot.choose_menu_action("📋 Tags批量操作 (3 个标签)");
    // The entry counts only tags not yet deleted: of 1, 2 and 3, tag 2 is already deleted, so the
    // count is 2.
    pilot.choose_menu_action("🗑️ 标记删除 (2 个未删除标签)");
    pilot.answer_message_box(QMessageBox::Yes);
    // Reads refreshes while the result box is still open; 0 here and 1 afterwards shows the reload
    // is requested only after the box closes.
    pilot.answer_next_modal<QMessageBox>([&](QMessageBox* box) {
        refreshes_while_result_shown = refreshes;
        vorntest::click_standard_button(box, QMessageBox::Ok);
    });
    widget.show_context_menu(first_cell());
    ASSERT_TRUE(pilot.all_answered());
    EXPECT_EQ(flags(), "1:true 2:true 3:true 7:true");
    EXPECT_EQ(changed_stamps(), "0");  // the schema keeps updated_at on updates of tags
    EXPECT_EQ(refreshes_while_result_shown, 0);
    EXPECT_EQ(refreshes, 1);
    ASSERT_FALSE(log.lines.empty());
    const std::string& done = log.lines.back();
    // Tag 2 is absent from the ids because it was already deleted; either order of 1 and 3 is
    // accepted.
    EXPECT_TRUE(done == "✓ delete 操作完成，影响了 2 行，标签ID: [1, 3]" ||
                done == "✓ delete 操作完成，影响了 2 行，标签ID: [3, 1]")
        << done;

    // An id that no longer exists: the box counts what the server changed.
    vorntest::Autopilot restore;
    restore.answer_message_box(QMessageBox::Yes);
    restore.accept_message_box();
    // Id 99 does not exist: the confirmation counts the 3 ids asked for, while the success box
    // counts the 2 rows the server changed.
    widget.batch_logical_restore({2, 7, 99});
    ASSERT_EQ(restore.captured_messages().size(), 2u);
    EXPECT_EQ(restore.captured_messages()[0].title, "确认恢复");
    EXPECT_EQ(restore.captured_messages()[0].text, "确定要恢复 3 个选中的标签吗？\n\n这将把 is_deleted 字段设置为 False。");
    EXPECT_EQ(restore.captured_messages()[1].title, "恢复成功");
    EXPECT_EQ(restore.captured_messages()[1].text, "已成功恢复 2 个标签");
    // The log lists every requested id, including 99, next to the server's count of 2.
    EXPECT_EQ(log.lines.back(), "✓ restore 操作完成，影响了 2 行，标签ID: [2, 7, 99]");
    EXPECT_EQ(flags(), "1:true 2:false 3:true 7:false");
    EXPECT_EQ(refreshes, 2);
    EXPECT_TRUE(shared->is_connected());
}

// A description with duplicate keys, nesting and numbers beyond double precision goes through the
// dialog to jsonb on the shared connection and comes back intact.
TEST_F(TagEditorServer, DescriptionKeepsTextNestingAndEveryDigit) {
    share_connection();
    const std::string before = sessions();
    select_tags({1});
    vorntest::Autopilot pilot;
    pilot.choose_menu_action("✏️ 编辑描述 - 温度");
    pilot.answer_next_modal<TagDescriptionEditDialog>([](TagDescriptionEditDialog* d) {
        // The 30-digit integer, 1e-400 and the 20-digit value cannot survive a round trip through
        // a double, and desc appears twice; jsonb keeps the last duplicate and stores numbers as
        // numeric.
        d->description_edit->setPlainText(
            "{\"desc\": \"锅炉出口温度\", \"unit\": \"℃\", \"range\": {\"min\": -40, "
            "\"max\": 123456789012345678901234567890, \"limits\": [0.1, 1e-400, 18446744073709551615]}, "
            "\"desc\": \"锅炉出口蒸汽温度\"}");
        d->save_btn->click();
    });
    pilot.accept_message_box();
    widget.show_context_menu(first_cell());
    ASSERT_TRUE(pilot.all_answered());
    ASSERT_EQ(pilot.captured_messages().size(), 1u);
    EXPECT_EQ(pilot.captured_messages()[0].title, "更新成功");
    EXPECT_EQ(pilot.captured_messages()[0].text, "标签 温度 的描述已更新");
    EXPECT_EQ(refreshes, 1);

    // The later of the two desc values wins.
    EXPECT_EQ(value("SELECT description->>'desc' FROM public.tags WHERE tag_id = 1"), "锅炉出口蒸汽温度");
    EXPECT_EQ(value("SELECT description->>'unit' FROM public.tags WHERE tag_id = 1"), "℃");
    EXPECT_EQ(value("SELECT description#>>'{range,min}' FROM public.tags WHERE tag_id = 1"), "-40");
    EXPECT_EQ(value("SELECT description#>>'{range,max}' FROM public.tags WHERE tag_id = 1"),
              "123456789012345678901234567890");
    EXPECT_EQ(value("SELECT description#>>'{range,limits,2}' FROM public.tags WHERE tag_id = 1"),
              "18446744073709551615");
    // 1e-400 would underflow to zero as a double; comparing as numeric shows the exact value
    // reached the server.
    EXPECT_EQ(value("SELECT (description#>>'{range,limits,1}')::numeric = 1e-400 "
                    "AND (description#>>'{range,limits,0}')::numeric = 0.1 FROM public.tags WHERE tag_id = 1"),
              "t");
    // Three keys, desc, unit and range, with the duplicate desc folded into one.
    EXPECT_EQ(value("SELECT count(*) FROM public.tags, jsonb_object_keys(description) WHERE tag_id = 1"), "3");
    // The CASE yields each other row's seed value and IS DISTINCT FROM treats two NULLs as equal,
    // so "0" means no other row changed.
    EXPECT_EQ(value("SELECT count(*) FROM public.tags WHERE description IS DISTINCT FROM "
                    "(CASE tag_id WHEN 2 THEN NULL WHEN 3 THEN NULL WHEN 7 THEN '{}'::jsonb END) AND tag_id <> 1"),
              "0");
    EXPECT_EQ(changed_stamps(), "0");
    // Written on the shared connection: no session of its own.
    EXPECT_EQ(sessions(), before);
    EXPECT_TRUE(shared->is_connected());

    // The next edit opens with what was stored, digits and order as jsonb keeps them.
    reload();
    select_tags({1});
    QString reopened;
    vorntest::Autopilot again;
    again.choose_menu_action("✏️ 编辑描述 - 温度");
    again.answer_next_modal<TagDescriptionEditDialog>([&](TagDescriptionEditDialog* d) {
        reopened = d->description_edit->toPlainText();
        d->reject();
    });
    widget.show_context_menu(first_cell());
    EXPECT_TRUE(reopened.contains("\"max\": 123456789012345678901234567890")) << reopened.toStdString();
    EXPECT_TRUE(reopened.contains("\"unit\": \"℃\"")) << reopened.toStdString();
}

TEST_F(TagEditorServer, ShortLivedConnectionIsClosedOnEveryPath) {
    lock_tag_3();
    // No shared connection is set here, so each operation opens its own connection from these
    // parameters.
    widget.set_connection_params(vorntest::connection_params(db.name()));
    reload();  // the rows of that database
    // The baseline is this test's check session; every later comparison against it shows whether
    // an operation left a session behind.
    const std::string baseline = settled_sessions(db.name(), "1");  // this test's own session
    LogCapture log;

    // Id 99 matches no row, so the server changes 1 row.
    EXPECT_EQ(widget.execute_tags_operation("delete", {1, 99}), 1);
    EXPECT_EQ(settled_sessions(db.name(), baseline), baseline);

    // A server error.
    try {
        widget.execute_tags_operation("delete", {3});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // rfind at position 0 checks that the message starts with the trigger's text, whatever
        // follows it.
        EXPECT_EQ(std::string(e.what()).rfind("标签已锁定", 0), 0u) << e.what();
    }
    EXPECT_EQ(settled_sessions(db.name(), baseline), baseline);

    // Refused input: nothing is sent, the connection is closed all the same.
    widget.handle_tags_operation("purge", {1});
    EXPECT_EQ(settled_sessions(db.name(), baseline), baseline);
    ASSERT_GE(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[log.lines.size() - 2], "数据库操作失败: 未知操作类型: purge");
    EXPECT_EQ(log.lines.back(), "标签操作失败: 未知操作类型: purge");

    // A description for a tag that is not there writes nothing and is a failure.
    try {
        // No row matches id 99, and that is reported as an error rather than as a count of zero.
        widget.update_tag_description(99, vorn::Record{{"desc", "x"}});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "标签 99 不存在，描述未写入");
    }
    EXPECT_EQ(settled_sessions(db.name(), baseline), baseline);

    // Tag 7 is deleted but still present, so its description can be written; its flag stays as it
    // was.
    EXPECT_EQ(widget.update_tag_description(7, vorn::Record{{"unit", "℃"}}), 1);
    EXPECT_EQ(settled_sessions(db.name(), baseline), baseline);
    EXPECT_EQ(value("SELECT description->>'unit' FROM public.tags WHERE tag_id = 7"), "℃");
    // Tag 1 was deleted above; tag 3 stayed undeleted because the trigger refused the update.
    EXPECT_EQ(flags(), "1:true 2:true 3:false 7:true");
}

// Two server errors, one from a batch delete and one from a description save, are shown in boxes;
// nothing is written, and the same connection then carries a successful delete.
TEST_F(TagEditorServer, ServerErrorIsShownAndTheWindowStaysUsable) {
    lock_tag_3();
    share_connection();
    select_tags({3});
    LogCapture log;
    {
        vorntest::Autopilot pilot;
        pilot.choose_menu_action("📋 Tags批量操作 (1 个标签)");
        pilot.choose_menu_action("🗑️ 标记删除 (1 个标签)");
        pilot.answer_message_box(QMessageBox::Yes);
        pilot.accept_message_box();
        widget.show_context_menu(first_cell());
        ASSERT_TRUE(pilot.all_answered());
        // The first box is the confirmation; the second is the critical error box.
        ASSERT_EQ(pilot.captured_messages().size(), 2u);
        EXPECT_EQ(pilot.captured_messages()[1].title, "操作失败");
        EXPECT_EQ(pilot.captured_messages()[1].icon, QMessageBox::Critical);
        EXPECT_TRUE(pilot.captured_messages()[1].text.startsWith("删除操作失败:\n标签已锁定"))
            << pilot.captured_messages()[1].text.toStdString();
    }
    ASSERT_FALSE(log.lines.empty());
    // The first log line is the database layer's, carrying the trigger's text.
    EXPECT_EQ(log.lines.front().rfind("数据库操作失败: 标签已锁定", 0), 0u) << log.lines.front();
    {
        vorntest::Autopilot pilot;
        QString reopened;
        // The description save on the locked tag fails, and the reopened dialog still holds the
        // added unit member.
        add_unit_from_menu(pilot, "压力", &reopened);
        ASSERT_TRUE(pilot.all_answered());
        ASSERT_EQ(pilot.captured_messages().size(), 1u);
        EXPECT_EQ(pilot.captured_messages()[0].title, "更新失败");
        EXPECT_TRUE(pilot.captured_messages()[0].text.startsWith("更新描述失败:\n标签已锁定"))
            << pilot.captured_messages()[0].text.toStdString();
        EXPECT_TRUE(reopened.contains("\"unit\"")) << reopened.toStdString();
    }
    // Neither failure asked for a reload.
    EXPECT_EQ(refreshes, 0);
    EXPECT_EQ(flags(), "1:false 2:true 3:false 7:true");
    EXPECT_EQ(value("SELECT description IS NULL FROM public.tags WHERE tag_id = 3"), "t");

    // Still usable, on the same connection.
    EXPECT_TRUE(shared->is_connected());
    // After both errors, the shared session still accepts writes: deleting tag 1 succeeds.
    select_tags({1});
    vorntest::Autopilot pilot;
    pilot.choose_menu_action("📋 Tags批量操作 (1 个标签)");
    pilot.choose_menu_action("🗑️ 标记删除 (1 个标签)");
    pilot.answer_message_box(QMessageBox::Yes);
    pilot.accept_message_box();
    widget.show_context_menu(first_cell());
    ASSERT_EQ(pilot.captured_messages().size(), 2u);
    EXPECT_EQ(pilot.captured_messages()[1].text, "已成功标记删除 1 个标签");
    EXPECT_EQ(flags(), "1:true 2:true 3:false 7:true");
    EXPECT_EQ(refreshes, 1);
}

// The widget's request signals write through its own slots, but open no box and request no reload.
TEST_F(TagEditorServer, RequestSignalsWriteWithoutBoxesOrReload) {
    share_connection();
    vorntest::Autopilot pilot(1000);  // no box may open
    emit widget.tags_operation_requested("restore", {2, 7});
    emit widget.tag_description_updated(2, vorn::Record{{"desc", "新描述"}, {"n", vorn::List{1, 2}}});
    EXPECT_EQ(flags(), "1:false 2:false 3:false 7:false");
    // jsonb orders keys by length before content, so "n" is printed before "desc".
    EXPECT_EQ(value("SELECT description::text FROM public.tags WHERE tag_id = 2"), "{\"n\": [1, 2], \"desc\": \"新描述\"}");

    // An object holding a non-finite number is refused before anything is sent.
    LogCapture log;
    // Infinity has no JSON form; the update is refused and logged before reaching the server, and
    // row 1 keeps its seed value.
    emit widget.tag_description_updated(1, vorn::Record{{"max", std::numeric_limits<double>::infinity()}});
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back(), "描述更新失败: NaN、Infinity 和 -Infinity 不是标准JSON的数值，描述未写入");
    EXPECT_EQ(value("SELECT description::text FROM public.tags WHERE tag_id = 1"), "{\"desc\": \"a\"}");
    EXPECT_EQ(refreshes, 0);
    EXPECT_TRUE(pilot.captured_messages().empty());
}

// Saving the description of a row removed behind the widget's back is reported as a failure, and
// the dialog opens again.
TEST_F(TagEditorServer, AcceptedEditOfAVanishedTagIsAFailure) {
    share_connection();
    select_tags({7});
    // The row is removed only on the server, so the table still shows tag 7 and the menu still
    // offers its edit.
    vorntest::exec(check.get(), "DELETE FROM public.tags WHERE tag_id = 7");
    vorntest::Autopilot pilot;
    pilot.choose_menu_action("✏️ 编辑描述 - 流量");
    // Saves the dialog unchanged; the failure reopens it, and the second queued answer cancels it.
    pilot.answer_next_modal<TagDescriptionEditDialog>([](TagDescriptionEditDialog* d) { d->save_btn->click(); });
    pilot.accept_message_box();
    pilot.answer_next_modal<TagDescriptionEditDialog>([](TagDescriptionEditDialog* d) { d->reject(); });
    widget.show_context_menu(first_cell());
    ASSERT_TRUE(pilot.all_answered());
    ASSERT_EQ(pilot.captured_messages().size(), 1u);
    EXPECT_EQ(pilot.captured_messages()[0].title, "更新失败");
    EXPECT_EQ(pilot.captured_messages()[0].text, "更新描述失败:\n标签 7 不存在，描述未写入");
    EXPECT_EQ(refreshes, 0);
}

// With both a shared connection and fallback parameters set, both writes must run on the shared
// backend, and no other session may exist while they run.
TEST_F(TagEditorServer, WriteOnTheSharedConnectionOpensNoOtherSession) {
    share_connection();
    // A fallback connection could be opened from these; it must not be.
    widget.set_connection_params(vorntest::connection_params(db.name()));
    // For each UPDATE statement on tags, the trigger records the backend pid doing it and how many
    // client sessions the database has at that moment.
    vorntest::exec(check.get(), "CREATE TABLE write_seen (pid int, sessions bigint)");
    vorntest::exec(check.get(),
                   "CREATE FUNCTION note_write() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                   "INSERT INTO write_seen SELECT pg_backend_pid(), count(*) FROM pg_stat_activity "
                   "WHERE backend_type = 'client backend' AND datname = current_database(); RETURN NULL; END $$");
    // A BEFORE statement trigger's return value is ignored, so RETURN NULL does not stop the
    // update.
    vorntest::exec(check.get(), "CREATE TRIGGER seen BEFORE UPDATE ON public.tags FOR EACH STATEMENT EXECUTE FUNCTION note_write()");
    // This test's own session and the shared connection, once the reload's has gone.
    const std::string baseline = settled_sessions(db.name(), "2");
    // Two sessions: check and the shared connection.
    ASSERT_EQ(baseline, "2");

    EXPECT_EQ(widget.execute_tags_operation("delete", {1}), 1);
    EXPECT_EQ(widget.update_tag_description(3, vorn::Record{{"desc", "压力"}}), 1);
    // One row per statement, one for the delete and one for the description update.
    EXPECT_EQ(value("SELECT count(*) FROM write_seen"), "2");
    // Both statements ran on the shared connection's backend.
    EXPECT_EQ(value("SELECT string_agg(DISTINCT pid::text, ',')"
                    " FROM write_seen"),
              std::to_string(PQbackendPID(shared->connection())));
    // And the session count during each write equalled the baseline, so no third session was open.
    EXPECT_EQ(value("SELECT string_agg(DISTINCT sessions::text, ',') FROM write_seen"), baseline);
}

// A description save that fails keeps what the user typed: the dialog opens
// again with it. The busy case runs with the window's own wait, so the user's
// message is the one shown here; the wait itself is the pq helper's.
TEST_F(TagEditorServer, FailedDescriptionSaveKeepsTheText) {
    lock_tag_3();
    share_connection();
    const QString typed = QStringLiteral("{\"desc\": \"出口压力\", \"unit\": \"MPa\"}");
    struct Case {
        const char* what;
        int tag_id;
        QString tag_name;
        bool table_held;  // another session holds the tags table meanwhile
        QString message;  // the box's text, or its start
    };
    // Tag 3 fails through the trigger; tag 1 has no trigger, so its save can fail only because the
    // table is held.
    const Case cases[] = {
        {"a server error (a trigger refuses the row)", 3, QStringLiteral("压力"), false,
         QStringLiteral("更新描述失败:\n标签已锁定")},
        {"the database busy past the wait", 1, QStringLiteral("温度"), true,
         QStringLiteral("更新描述失败:\n数据库忙，等待超过 10 秒，已放弃：未写入任何数据")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vorntest::Conn other;
        // ACCESS EXCLUSIVE inside an open transaction blocks even reads of tags until the ROLLBACK
        // below, so the save waits and then gives up.
        if (c.table_held) {
            other = db.connect();
            vorntest::exec(other.get(), "BEGIN");
            vorntest::exec(other.get(), "LOCK TABLE public.tags IN ACCESS EXCLUSIVE MODE");
        }
        QString reopened;
        // A longer pilot wait than the other tests allow, because in the busy case the save first
        // waits on the server.
        vorntest::Autopilot pilot(20000);
        pilot.answer_next_modal<TagDescriptionEditDialog>([&](TagDescriptionEditDialog* d) {
            d->description_edit->setPlainText(typed);
            d->save_btn->click();
        });
        pilot.accept_message_box();
        pilot.answer_next_modal<TagDescriptionEditDialog>([&](TagDescriptionEditDialog* d) {
            reopened = d->description_edit->toPlainText();
            d->reject();
        });
        // Opens the dialog directly for the given tag, without the menu or a selection.
        widget.edit_tag_description(c.tag_id, c.tag_name);
        // The lock is released only after the edit call returns, so the whole save ran against the
        // held table.
        if (other) vorntest::exec(other.get(), "ROLLBACK");
        ASSERT_TRUE(pilot.all_answered());
        ASSERT_EQ(pilot.captured_messages().size(), 1u);
        EXPECT_EQ(pilot.captured_messages()[0].title, "更新失败");
        EXPECT_TRUE(pilot.captured_messages()[0].text.startsWith(c.message))
            << pilot.captured_messages()[0].text.toStdString();
        // The reopened dialog holds exactly the typed text in both cases.
        EXPECT_EQ(reopened, typed);
    }
    EXPECT_EQ(refreshes, 0);
    // Nothing was written.
    EXPECT_EQ(value("SELECT count(*) FROM public.tags WHERE description IS DISTINCT FROM "
                    "(CASE tag_id WHEN 1 THEN '{\"desc\": \"a\"}'::jsonb WHEN 7 THEN '{}'::jsonb END)"),
              "0");
}

}  // namespace
