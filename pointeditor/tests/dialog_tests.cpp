// The description dialog: the text it opens with, quick-fill, the check,
// Save (which keeps the dialog open on text that is not a JSON object) and
// the object it hands back.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextEdit>

#include <optional>
#include <string>

#include "loopshim/loopshim.h"
#include "pointeditor/tagdescriptioneditdialog.h"
#include "vorn/jsontext.h"
#include "vorn/linesink.h"
#include "vorntest/autopilot.h"

namespace {

// Returns what the user would see in the editor. Every expectation below is about this plain text,
// including its newlines and two-space indents, and not about the stored value.
QString text_of(const TagDescriptionEditDialog& d) { return d.description_edit->toPlainText(); }

// The stored text is parsed and shown again with two-space indents, keeping member order and
// characters such as "℃". No value and an empty QString both open with "{}". Text that is not JSON
// becomes the value of "desc". When a number lies outside the double range, as "1e400" does, the
// stored text is shown unchanged and unindented.
TEST(TagDescriptionDialog, OpensWithTheStoredDescriptionInTheTextForm) {
    // One case per stored form. `stored` is optional so that "no description at all" can be told
    // apart from an empty string.
    const struct {
        const char* name;
        std::optional<QString> stored;
        const char* shown;
    } cases[] = {
        {"none", std::nullopt, "{}"},
        {"empty text", QString(), "{}"},
        {"members in their order, ℃ as itself", R"({"unit":"℃","desc":"a"})", "{\n  \"unit\": \"℃\",\n  \"desc\": \"a\"\n}"},
        {"not JSON", "高温报警", "{\n  \"desc\": \"高温报警\"\n}"},
        {"the text [null] is an array", "[null]", "[\n  null\n]"},
        {"null", "null", "null"},
        {"nested, numbers with all their digits",
         R"({"range": {"min": -40, "max": 123456789012345678901234567890}, "k": [1.5, true, {}], "e": []})",
         "{\n  \"range\": {\n    \"min\": -40,\n    \"max\": 123456789012345678901234567890\n  },\n  \"k\": [\n"
         "    1.5,\n    true,\n    {}\n  ],\n  \"e\": []\n}"},
        {"a number beyond the double range stays as stored", "{\"x\": 1e400}", "{\"x\": 1e400}"},
        {"quotes and control characters escaped", "{\"a\": \"x\\\"y\\\\z\\n\\u0001\"}",
         "{\n  \"a\": \"x\\\"y\\\\z\\n\\u0001\"\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text is fixed when the dialog is built, so each case needs a fresh dialog rather
        // than a reused one.
        TagDescriptionEditDialog d(5, "温度", c.stored);
        EXPECT_EQ(text_of(d).toStdString(), c.shown);
    }
    // With the Record overload, members come out in the record's own order, "desc" then "unit".
    // The string case above keeps "unit" first because that is where it stood in the text.
    TagDescriptionEditDialog from_record(5, "温度", vorn::Record{{"desc", "标签描述"}, {"unit", "℃"}});
    EXPECT_EQ(text_of(from_record).toStdString(), "{\n  \"desc\": \"标签描述\",\n  \"unit\": \"℃\"\n}");
    // An empty Record opens as the single line "{}", the same as a missing description, and not as
    // an indented empty object.
    TagDescriptionEditDialog empty_record(5, "温度", vorn::Record{});
    EXPECT_EQ(text_of(empty_record), "{}");
}

// The tag name goes into the title and the name label with no escaping. Because the label is set
// to PlainText, "<b>温度</b>" appears as literal characters rather than bold text.
TEST(TagDescriptionDialog, Layout) {
    TagDescriptionEditDialog d(42, "<b>温度</b>", QStringLiteral("{}"));
    EXPECT_EQ(d.windowTitle(), "编辑标签描述 - <b>温度</b>");
    EXPECT_TRUE(d.isModal());
    EXPECT_EQ(d.size(), QSize(600, 500));
    EXPECT_EQ(d.tag_id_label->text(), "42");
    EXPECT_EQ(d.tag_name_label->text(), "<b>温度</b>");
    EXPECT_EQ(d.tag_name_label->textFormat(), Qt::PlainText);
    EXPECT_EQ(d.description_edit->placeholderText().toStdString(),
              "输入JSON格式的描述信息，例如：\n{\n  \"desc\": \"标签描述\",\n  \"unit\": \"℃\",\n  \"range\": \"0-100\"\n}");
    EXPECT_EQ(d.save_btn->text(), "💾 保存");
    EXPECT_EQ(d.cancel_btn->text(), "❌ 取消");
    // The Save button is not the dialog's default button.
    EXPECT_FALSE(d.save_btn->isDefault());
}

// Each quick-fill button appends its key with an empty string value, but only when the key is
// absent. An existing value is kept whatever its type. Text that is not JSON, or is only white
// space, is replaced by a fresh object. When a key appears twice, parsing keeps its first position
// and its last value: "unit" stays first and holds "K".
TEST(TagDescriptionDialog, QuickFillAddsMissingMembersLast) {
    const struct {
        const char* name;
        const char* before;
        // A pointer to a button member, so one table covers all three buttons. The loop
        // dereferences it on each fresh dialog.
        QPushButton* TagDescriptionEditDialog::*button;
        const char* after;
    } cases[] = {
        {"unit after desc", "{\"desc\": \"a\"}", &TagDescriptionEditDialog::add_unit_btn,
         "{\n  \"desc\": \"a\",\n  \"unit\": \"\"\n}"},
        {"existing member keeps its value", "{\"desc\":5}", &TagDescriptionEditDialog::add_desc_btn,
         "{\n  \"desc\": 5\n}"},
        {"existing object member stays", "{\"range\": {\"min\": 0}}", &TagDescriptionEditDialog::add_range_btn,
         "{\n  \"range\": {\n    \"min\": 0\n  }\n}"},
        {"not JSON is replaced", "高温 {", &TagDescriptionEditDialog::add_unit_btn, "{\n  \"unit\": \"\"\n}"},
        {"white space alone", "  \n ", &TagDescriptionEditDialog::add_unit_btn, "{\n  \"unit\": \"\"\n}"},
        {"a key named twice: first place, last value", "{\"unit\": \"℃\", \"desc\": 1, \"unit\": \"K\"}",
         &TagDescriptionEditDialog::add_range_btn, "{\n  \"unit\": \"K\",\n  \"desc\": 1,\n  \"range\": \"\"\n}"},
        {"long integers keep their digits", "{\"n\": 99999999999999999999}", &TagDescriptionEditDialog::add_desc_btn,
         "{\n  \"n\": 99999999999999999999,\n  \"desc\": \"\"\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TagDescriptionEditDialog d(1, "t");
        d.description_edit->setPlainText(QString::fromUtf8(c.before));
        vorntest::Autopilot pilot(1000);  // no box may open
        (d.*c.button)->click();
        EXPECT_EQ(text_of(d).toStdString(), c.after);
    }

    // Starting from an empty editor, the three clicks build the object in click order: desc, unit,
    // range.
    TagDescriptionEditDialog d(1, "t");
    d.description_edit->clear();
    d.add_desc_btn->click();
    d.add_unit_btn->click();
    d.add_range_btn->click();
    EXPECT_EQ(text_of(d).toStdString(), "{\n  \"desc\": \"\",\n  \"unit\": \"\",\n  \"range\": \"\"\n}");
}

// These texts are valid JSON but not objects: an array, a string, a number, the booleans and null.
// Quick-fill refuses each one with a single "错误" warning and leaves the typed text exactly as it
// was.
TEST(TagDescriptionDialog, QuickFillOnJsonThatIsNotAnObjectWarnsAndKeepsTheText) {
    for (const char* text : {"[1, 2]", "\"文本\"", "12", "true", "false", "null"}) {
        SCOPED_TRACE(text);
        TagDescriptionEditDialog d(1, "t");
        d.description_edit->setPlainText(QString::fromUtf8(text));
        vorntest::Autopilot pilot;
        // The answer to the box is registered before the click that opens it.
        pilot.accept_message_box();
        d.add_unit_btn->click();
        ASSERT_EQ(pilot.captured_messages().size(), 1u);
        EXPECT_EQ(pilot.captured_messages()[0].title, "错误");
        EXPECT_EQ(pilot.captured_messages()[0].icon, QMessageBox::Warning);
        EXPECT_TRUE(pilot.captured_messages()[0].text.startsWith("添加字段失败: ")) << pilot.captured_messages()[0].text.toStdString();
        EXPECT_EQ(text_of(d), QString::fromUtf8(text));
    }
}

TEST(TagDescriptionDialog, CheckReportsWithoutChangingTheText) {
    const struct {
        const char* text;
        QMessageBox::Icon icon;
        const char* message;  // whole text, or its first line when it ends with ":"
    } cases[] = {
        {"  \n", QMessageBox::Information, "JSON为空"},
        {"[1, 2]", QMessageBox::Information, "✅ JSON格式正确"},
        {"{\"a\": 1}", QMessageBox::Information, "✅ JSON格式正确"},
        {"{\n  \"a\": 1,\n}", QMessageBox::Warning, "❌ JSON格式错误:\n第 3 行第 1 列: "},
        // Not standard JSON, and refused by the server's jsonb.
        {"{\"max\": Infinity}", QMessageBox::Warning,
         "❌ JSON格式错误:\n第 1 行第 9 列: NaN、Infinity 和 -Infinity 不是标准JSON"},
        {"{\"min\": -Infinity}", QMessageBox::Warning, "❌ JSON格式错误:\n第 1 行第 10 列: NaN、Infinity"},
        {"[NaN]", QMessageBox::Warning, "❌ JSON格式错误:\n第 1 行第 2 列: NaN、Infinity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TagDescriptionEditDialog d(1, "t");
        d.description_edit->setPlainText(QString::fromUtf8(c.text));
        vorntest::Autopilot pilot;
        pilot.accept_message_box();
        d.validate_btn->click();
        ASSERT_EQ(pilot.captured_messages().size(), 1u);
        const vorntest::CapturedMessage& m = pilot.captured_messages()[0];
        EXPECT_EQ(m.title, "验证结果");
        EXPECT_EQ(m.icon, c.icon);
        EXPECT_TRUE(m.text.startsWith(QString::fromUtf8(c.message))) << m.text.toStdString();
        // A warning must hold more than the expected prefix, so some detail follows the position.
        // For the first Infinity case, that is the tail of its sentence.
        if (c.icon == QMessageBox::Warning) {
            EXPECT_GT(m.text.size(), QString::fromUtf8(c.message).size());
        }
        EXPECT_EQ(text_of(d), QString::fromUtf8(c.text));
    }
}

// Save refuses three texts in turn: broken JSON, an array and a NaN/Infinity value. Each refusal
// shows one box and leaves the dialog open. A valid object then closes the dialog with Accepted,
// and get_description_data returns exactly that object.
TEST(TagDescriptionDialog, SaveStaysOpenWithTheTextUntilItIsAnObject) {
    TagDescriptionEditDialog d(1, "温度", QStringLiteral("{\"desc\": \"a\"}"));
    vorntest::Autopilot pilot;
    bool open_after_error = false;
    QString kept;
    // The handler runs once the dialog is shown modally by exec_dialog below, so every click
    // happens while that call is still waiting.
    pilot.answer_next_modal<TagDescriptionEditDialog>([&](TagDescriptionEditDialog* dialog) {
        dialog->description_edit->setPlainText("{\"desc\": \"半截\",");
        dialog->save_btn->click();  // not JSON: a box, the dialog stays
        dialog->description_edit->setPlainText("[\"desc\"]");
        dialog->save_btn->click();  // not an object: a box, the dialog stays
        dialog->description_edit->setPlainText("{\"max\": Infinity}");
        dialog->save_btn->click();  // not standard JSON: a box, the dialog stays
        open_after_error = dialog->isVisible();
        kept = dialog->description_edit->toPlainText();
        dialog->description_edit->setPlainText("{\"desc\": \"完整\"}");
        dialog->save_btn->click();
    });
    // One acceptance is queued for each of the three error boxes, consumed in the order the boxes
    // appear.
    pilot.accept_message_box();
    pilot.accept_message_box();
    pilot.accept_message_box();
    EXPECT_EQ(loopshim::exec_dialog(d), QDialog::Accepted);
    EXPECT_TRUE(pilot.all_answered());
    EXPECT_TRUE(open_after_error);
    // After a refusal the editor still holds the refused text, so the user can correct it instead
    // of retyping it.
    EXPECT_EQ(kept, "{\"max\": Infinity}");
    ASSERT_EQ(pilot.captured_messages().size(), 3u);
    EXPECT_TRUE(pilot.captured_messages()[0].text.startsWith("JSON格式错误: ")) << pilot.captured_messages()[0].text.toStdString();
    // The message for a non-object names the kind of JSON it received; for an array that is "数组".
    EXPECT_EQ(pilot.captured_messages()[1].text, "描述必须是JSON对象，当前内容是数组");
    EXPECT_EQ(pilot.captured_messages()[2].text, "JSON格式错误: 第 1 行第 9 列: NaN、Infinity 和 -Infinity 不是标准JSON的数值");
    EXPECT_EQ(d.get_description_data(), (vorn::Record{{"desc", "完整"}}));
}

// Each way must end the dialog as Rejected. Way 0 clicks Cancel by its label, way 1 sends an
// Escape key press, and way 2 closes the window.
TEST(TagDescriptionDialog, CancelEscapeAndCloseReject) {
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        TagDescriptionEditDialog d(1, "t");
        vorntest::Autopilot pilot;
        if (way == 0) {
            pilot.answer_next_modal([](QWidget* w) { vorntest::click_button(w, "❌ 取消"); });
        } else if (way == 1) {
            pilot.answer_next_modal([](QWidget* w) {
                QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QCoreApplication::sendEvent(w, &esc);
            });
        } else {
            pilot.close_next_modal();
        }
        EXPECT_EQ(loopshim::exec_dialog(d), QDialog::Rejected);
        EXPECT_TRUE(pilot.all_answered());
    }
}

// White space yields an empty Record, not an error. A duplicate key keeps its first place and last
// value. A 30-digit integer and 1e-400 keep their exact digits through a write. Broken text throws
// DescriptionValueError with its position, while valid JSON that is not an object throws
// DescriptionTypeError, so callers can handle the two cases apart.
TEST(TagDescriptionDialog, DescriptionDataKeepsOrderDigitsAndTellsErrorsApart) {
    TagDescriptionEditDialog d(1, "t");
    d.description_edit->setPlainText("  ");
    EXPECT_TRUE(d.get_description_data().empty());

    d.description_edit->setPlainText(
        "{\"unit\": \"℃\", \"n\": {\"big\": -123456789012345678901234567890, \"x\": 1e-400}, \"unit\": \"K\"}");
    const vorn::Record r = d.get_description_data();
    // vorn::json::write gives one line with ", " and ": ". For {"a" 1}, the position given is
    // column 6, where the "1" stands after "{", the quoted key and a space.
    EXPECT_EQ(vorn::json::write(vorn::Value(r)),
              "{\"unit\": \"K\", \"n\": {\"big\": -123456789012345678901234567890, \"x\": 1e-400}}");

    d.description_edit->setPlainText("{\"a\" 1}");
    try {
        d.get_description_data();
        FAIL() << "no error";
    } catch (const DescriptionValueError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("JSON格式错误: 第 1 行第 6 列: ", 0), 0u) << e.what();
    }
    for (const char* text : {"[]", "null", "\"x\"", "3", "true"}) {
        SCOPED_TRACE(text);
        d.description_edit->setPlainText(text);
        EXPECT_THROW(d.get_description_data(), DescriptionTypeError);
    }
}

// Renders the dialog with Chinese text for a look; the picture goes to
// VORN_SCREENSHOT_DIR when that is set.
TEST(TagDescriptionDialog, Screenshot) {
    // The sample description mixes Chinese keys, a unit sign and a nested object. This exercises
    // how the dialog renders wide text and multi-level indents.
    TagDescriptionEditDialog d(1024, "锅炉1号_出口温度",
                               QStringLiteral("{\"desc\": \"锅炉出口蒸汽温度，超过上限时报警\", \"unit\": \"℃\", "
                                              "\"range\": \"0-450\", \"位置\": {\"厂区\": \"东区\", \"楼层\": 3}}"));
    // The widget must be shown before grab() can render its real layout.
    d.show();
    const QPixmap picture = d.grab();
    // The rendered dialog has to fit within 1280 by 800.
    EXPECT_LE(picture.width(), 1280);
    EXPECT_LE(picture.height(), 800);
    // qgetenv returns an empty array both when the variable is unset and when it is set to
    // nothing. In either case no file is written.
    const QByteArray dir = qgetenv("VORN_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        // Environment bytes are in the local 8-bit encoding, so the directory is decoded that way
        // before the file name is joined to it.
        EXPECT_TRUE(picture.save(QDir(QString::fromLocal8Bit(dir)).filePath("tag_description_dialog.png")));
    }
}

}  // namespace
