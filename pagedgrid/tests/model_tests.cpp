// Display rules of the table model: cell text, colours, alignment, tooltips,
// headers, and the three ways of replacing rows and headers.
#include <gtest/gtest.h>

#include <QColor>
#include <QFont>
#include <QItemSelectionModel>
#include <QTableView>

#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "pagedgrid/tablemodel.h"

namespace {

// Builds texts of an exact length in characters for the limit cases.
QString repeat(const QString& s, int n) {
    QString out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// One cell under one header, asked for one role.
QVariant ask(const CellValue& value, const QString& header, int role) {
    // A fresh one-cell model per query, so each role is checked on its own.
    TableModel model(Rows{Row{value}}, QStringList{header});
    return model.data(model.index(0, 0), role);
}

// nullopt stands for "no colour", since the model answers an invalid QVariant when it sets none.
std::optional<QColor> colour(const QVariant& v) {
    if (!v.isValid()) return std::nullopt;
    return v.value<QColor>();
}

// Only the AlignRight bit is tested; AlignLeft leaves it clear.
bool right_aligned(const QVariant& v) { return (v.toInt() & Qt::AlignRight) != 0; }

// These match the foreground colours chosen in TableModel::data.
const QColor kGrey(128, 128, 128), kBlue(0, 100, 200), kOrange(255, 140, 0), kViolet(138, 43, 226),
    kGreen(0, 120, 0), kPurple(128, 0, 128);

// Expected answers for one cell: display text, foreground (nullopt for none), right alignment and
// tooltip.
struct DisplayCase {
    const char* name;
    CellValue value;
    QString header;
    QString display;
    std::optional<QColor> foreground;
    bool right;
    QString tooltip;
};

std::vector<DisplayCase> display_cases() {
    // 1 + 78 + 1 = 80 code points fits the JSON limit exactly; the 81-long one is cut to 80 plus
    // "...".
    const QString json80 = "{" + repeat("x", 78) + "}";
    const QString json81 = "[" + repeat("y", 79) + "]";
    const QString text100 = repeat("a", 100);
    const QString text101 = repeat("b", 101);
    // Each Han character is three UTF-8 bytes but one code point, so the cut still falls after 100
    // characters.
    const QString han101 = repeat(QStringLiteral("汉"), 101);
    // One emoji is four UTF-8 bytes and two UTF-16 units: 100 of them are 200 units yet still fit
    // the 100 code point limit.
    const QString emoji = QString::fromUcs4(U"\U0001F600", 1);  // two UTF-16 units
    const QString emoji100 = repeat(emoji, 100);
    const QString emoji101 = repeat(emoji, 101);
    const QString text50 = repeat("c", 50);
    const QString text51 = repeat("d", 51);
    // 800 brackets look like JSON; the expected tooltip is the raw form, so reformat is expected
    // to fail on this nesting.
    const QString deep = repeat("[", 400) + repeat("]", 400);
    // 123 microseconds: the display drops them and the tooltip shows ".000123".
    const auto dt = make_date_time(2024, 1, 31, 8, 5, 9, 123);
    const auto dt_whole = make_date_time(2024, 1, 31, 8, 5, 9, 0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Cases that show the priorities: "[note]" is green yet gets the raw tooltip, "_id beats json"
    // stays blue, real 5.0 displays "5" but tooltips "5.0", and a timestamp or exponent text stays
    // left aligned.
    return {
        // NULL in both forms.
        {"none", CellValue(), "H", "[null]", kGrey, false, "H\n值: NULL"},
        {"null text", CellValue("[null]"), "H", "[null]", kGrey, false, "H\n值: NULL"},
        {"null under _id stays grey", CellValue("[null]"), "tag_id\n[PK] integer", "[null]", kGrey, false,
         "tag_id\n[PK] integer\n值: NULL"},
        // JSON-looking texts: 80 code points.
        {"json 80 whole", CellValue(json80), "H", json80, kGreen, false, "H\n内容:\n" + json80},
        {"json 81 cut", CellValue(json81), "H", json81.left(80) + "...", kGreen, false, "H\n内容:\n" + json81},
        {"bracketed note", CellValue("[note] not json"), "H", "[note] not json", kGreen, false,
         "H\n内容:\n[note] not json"},
        {"json pretty", CellValue(R"({"k": [1, 2]})"), "cfg", R"({"k": [1, 2]})", kGreen, false,
         "cfg\nJSON内容:\n{\n  \"k\": [\n    1,\n    2\n  ]\n}"},
        {"json order and non-ascii kept", CellValue(R"({"z":"中文","a":1.5,"m":{}})"), "H",
         R"({"z":"中文","a":1.5,"m":{}})", kGreen, false,
         "H\nJSON内容:\n{\n  \"z\": \"中文\",\n  \"a\": 1.5,\n  \"m\": {}\n}"},
        {"json escapes", CellValue(R"(["a\"b\\c\n"])"), "H", R"(["a\"b\\c\n"])", kGreen, false,
         "H\nJSON内容:\n[\n  \"a\\\"b\\\\c\\n\"\n]"},
        {"json long integers keep their digits", CellValue(R"({"u": 18446744073709551616, "n": [-123456789012345678901234567890]})"),
         "H", R"({"u": 18446744073709551616, "n": [-123456789012345678901234567890]})", kGreen, false,
         "H\nJSON内容:\n{\n  \"u\": 18446744073709551616,\n  \"n\": [\n    -123456789012345678901234567890\n  ]\n}"},
        {"malformed json", CellValue(R"({"a":)"), "H", R"({"a":)", kGreen, false, "H\n内容:\n{\"a\":"},
        {"json with trailing text", CellValue("[1] tail"), "H", "[1] tail", kGreen, false, "H\n内容:\n[1] tail"},
        {"deeply nested json", CellValue(deep), "H", deep.left(80) + "...", kGreen, false, "H\n内容:\n" + deep},
        // Other texts: 100 code points, tooltip over 50.
        {"text 100 whole", CellValue(text100), "H", text100, std::nullopt, false, "H\n完整内容:\n" + text100},
        {"text 101 cut", CellValue(text101), "H", text101.left(100) + "...", std::nullopt, false,
         "H\n完整内容:\n" + text101},
        {"han 101 cut", CellValue(han101), "H", han101.left(100) + "...", std::nullopt, false,
         "H\n完整内容:\n" + han101},
        {"non-BMP 100 whole", CellValue(emoji100), "H", emoji100, std::nullopt, false, "H\n完整内容:\n" + emoji100},
        {"non-BMP 101 cut on code points", CellValue(emoji101), "H", emoji100 + "...", std::nullopt, false,
         "H\n完整内容:\n" + emoji101},
        {"text 50 plain tooltip", CellValue(text50), "H", text50, std::nullopt, false, "H\n值: " + text50},
        {"text 51 full tooltip", CellValue(text51), "H", text51, std::nullopt, false, "H\n完整内容:\n" + text51},
        {"empty text", CellValue(""), "H", "", std::nullopt, false, "H\n值: "},
        {"rich text stays text", CellValue("<b>x</b>"), "H", "<b>x</b>", std::nullopt, false, "H\n值: <b>x</b>"},
        // Native values.
        {"integer", CellValue(42), "ID", "42", kPurple, true, "ID\n值: 42"},
        {"negative integer", CellValue(-7), "ID", "-7", kPurple, true, "ID\n值: -7"},
        {"real 1.25e6", CellValue(1250000.0), "v", "1.25e+06", kPurple, true, "v\n值: 1250000.0"},
        {"real 5.0", CellValue(5.0), "v", "5", kPurple, true, "v\n值: 5.0"},
        {"real 57.32", CellValue(57.32), "v", "57.32", kPurple, true, "v\n值: 57.32"},
        {"real 0.0001", CellValue(0.0001), "v", "0.0001", kPurple, true, "v\n值: 0.0001"},
        {"real 0.00001", CellValue(0.00001), "v", "1e-05", kPurple, true, "v\n值: 1e-05"},
        {"real 123456789", CellValue(123456789.0), "v", "1.23457e+08", kPurple, true, "v\n值: 123456789.0"},
        {"real nan", CellValue(nan), "v", "nan", kPurple, true, "v\n值: nan"},
        {"real -inf", CellValue(-inf), "v", "-inf", kPurple, true, "v\n值: -inf"},
        {"boolean true", CellValue(true), "b", "true", kPurple, true, "b\n值: True"},
        {"boolean false", CellValue(false), "b", "false", kPurple, true, "b\n值: False"},
        {"date-time with micro", CellValue(dt), "t", "2024-01-31 08:05:09", std::nullopt, false,
         "t\n值: 2024-01-31 08:05:09.000123"},
        {"date-time whole", CellValue(dt_whole), "t", "2024-01-31 08:05:09", std::nullopt, false,
         "t\n值: 2024-01-31 08:05:09"},
        // Alignment of texts.
        {"numeric text", CellValue("-12.5"), "H", "-12.5", std::nullopt, true, "H\n值: -12.5"},
        {"date text", CellValue("2024-01-31"), "H", "2024-01-31", std::nullopt, true, "H\n值: 2024-01-31"},
        {"timestamp text", CellValue("2024-01-31 08:00:00"), "H", "2024-01-31 08:00:00", std::nullopt, false,
         "H\n值: 2024-01-31 08:00:00"},
        {"exponent text", CellValue("1e-05"), "H", "1e-05", std::nullopt, false, "H\n值: 1e-05"},
        {"only dots and dashes", CellValue(".-"), "H", ".-", std::nullopt, false, "H\n值: .-"},
        {"arabic-indic digits", CellValue("١٢٣"), "H", "١٢٣", std::nullopt, true, "H\n值: ١٢٣"},
        {"superscript digit", CellValue("²"), "H", "²", std::nullopt, true, "H\n值: ²"},
        {"non-BMP digit", CellValue("\xF0\x9D\x9F\x8E"), "H", QString::fromUcs4(U"\U0001D7CE", 1), std::nullopt,
         true, "H\n值: " + QString::fromUcs4(U"\U0001D7CE", 1)},
        // Column colours.
        {"_id column", CellValue("7"), "tag_id\n[PK] integer", "7", kBlue, true, "tag_id\n[PK] integer\n值: 7"},
        {"_id beats json", CellValue("{}"), "source_id", "{}", kBlue, false, "source_id\nJSON内容:\n{}"},
        {"ltree column", CellValue("a.b"), "path\n[ltree]", "a.b", kOrange, false, "path\n[ltree]\n值: a.b"},
        {"ltree with extra brackets", CellValue("a"), "path\n[ltree]]]", "a", kOrange, false,
         "path\n[ltree]]]\n值: a"},
        {"enum column", CellValue("modbus"), "protocol\n[Protocol_ENUM]", "modbus", kViolet, false,
         "protocol\n[Protocol_ENUM]\n值: modbus"},
        {"enum without bracket is plain", CellValue("modbus"), "protocol\nprotocol_enum", "modbus", std::nullopt,
         false, "protocol\nprotocol_enum\n值: modbus"},
        {"ID is not _id", CellValue(3), "ID", "3", kPurple, true, "ID\n值: 3"},
    };
}

// Besides the table's columns, every cell is vertically centred, only null-like cells get a
// background, and FontRole and EditRole stay unanswered.
TEST(PagedGridModelDisplay, RulesPerCell) {
    for (const DisplayCase& c : display_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ask(c.value, c.header, Qt::DisplayRole).toString(), c.display);
        EXPECT_EQ(colour(ask(c.value, c.header, Qt::ForegroundRole)), c.foreground);
        EXPECT_EQ(right_aligned(ask(c.value, c.header, Qt::TextAlignmentRole)), c.right);
        EXPECT_TRUE(ask(c.value, c.header, Qt::TextAlignmentRole).toInt() & Qt::AlignVCenter);
        EXPECT_EQ(ask(c.value, c.header, Qt::ToolTipRole).toString(), c.tooltip);
        const std::optional<QColor> background = colour(ask(c.value, c.header, Qt::BackgroundRole));
        if (c.value.is_null_like())
            EXPECT_EQ(background, QColor(250, 250, 250));
        else
            EXPECT_EQ(background, std::nullopt);
        EXPECT_FALSE(ask(c.value, c.header, Qt::FontRole).isValid());
        EXPECT_FALSE(ask(c.value, c.header, Qt::EditRole).isValid());
    }
}

TEST(PagedGridModelDisplay, CutTextsCountCodePoints) {
    const QString emoji = QString::fromUcs4(U"\U0001F600", 1);
    // 99 letters and then a non-BMP character at the 100th place: nothing is cut.
    const QString hundred = repeat("a", 99) + emoji;
    // 99 letters plus one emoji are 100 code points in 101 UTF-16 units, so nothing is cut.
    EXPECT_EQ(ask(CellValue(hundred), "H", Qt::DisplayRole).toString(), hundred);
    // At the 101st place: the cut falls before it, never inside the pair.
    const QString shown = ask(CellValue(hundred + emoji), "H", Qt::DisplayRole).toString();
    EXPECT_EQ(shown, hundred + "...");
    // 50 code points in 100 UTF-16 units keep the short tooltip.
    EXPECT_EQ(ask(CellValue(repeat(emoji, 50)), "H", Qt::ToolTipRole).toString(), "H\n值: " + repeat(emoji, 50));
}

// A 2,000,000-byte text checks that display stays short while the tooltip keeps everything.
TEST(PagedGridModelDisplay, VeryLongTextIsCutForDisplayAndWholeInTooltip) {
    const std::string big(2'000'000, 'z');
    TableModel model(Rows{Row{CellValue(big)}}, {"H"});
    // 100 'z' plus three dots make 103 UTF-16 units.
    EXPECT_EQ(model.data(model.index(0, 0)).toString().size(), 103);
    EXPECT_EQ(model.data(model.index(0, 0), Qt::ToolTipRole).toString().size(),
              static_cast<int>(big.size()) + QStringLiteral("H\n完整内容:\n").size());
}

TEST(PagedGridModelDisplay, ColumnNameAndType) {
    struct Case {
        QString header, name, type;
    };
    // "PK] integer" shows that only trailing brackets are stripped, and "a\n[x]\n[y]" that only
    // the first bracketed part counts.
    const Case cases[] = {
        {"name\n[ltree]", "name", "ltree"},
        {"name\n[ltree]]]", "name", "ltree"},
        {"tag_id\n[PK] integer", "tag_id", "PK] integer"},
        {"protocol\nprotocol_enum", "protocol", ""},
        {"ID", "ID", ""},
        {"a\n[x]\n[y]", "a", "x"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header.toStdString());
        EXPECT_EQ(TableModel::column_name(c.header), c.name);
        EXPECT_EQ(TableModel::column_type(c.header), c.type);
    }
}

TEST(PagedGridModelShape, RowsShorterOrLongerThanHeaders) {
    const QStringList headers{"a", "b", "c", "ref_id", "e"};
    // Row 0 stops at column 2 and row 1 has two cells beyond the five headers.
    TableModel model(Rows{Row{CellValue("1"), CellValue("2"), CellValue("3")},
                          Row{CellValue("1"), CellValue("2"), CellValue("3"), CellValue("4"), CellValue("5"),
                              CellValue("6"), CellValue("7")}},
                     headers);
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.columnCount(), 5);
    // Missing cells read as empty texts.
    for (int col : {3, 4}) {
        SCOPED_TRACE(col);
        const QModelIndex idx = model.index(0, col);
        EXPECT_EQ(model.data(idx).toString(), "");
        EXPECT_FALSE(model.data(idx, Qt::BackgroundRole).isValid());
        EXPECT_FALSE(right_aligned(model.data(idx, Qt::TextAlignmentRole)));
        EXPECT_TRUE(model.data(idx, Qt::ToolTipRole).toString().endsWith("\n值: "));
    }
    // The empty cell under ref_id is still blue, as that colour comes from the header; under "e"
    // an empty text is neither JSON nor a number.
    EXPECT_EQ(colour(model.data(model.index(0, 3), Qt::ForegroundRole)), kBlue);
    EXPECT_EQ(colour(model.data(model.index(0, 4), Qt::ForegroundRole)), std::nullopt);
    // Cells beyond the header list are never reached.
    EXPECT_EQ(model.data(model.index(1, 4)).toString(), "5");
    // index() refuses column 5 because columnCount is 5, so the sixth and seventh cells cannot be
    // asked for.
    EXPECT_FALSE(model.index(1, 5).isValid());

    TableModel no_headers(Rows{Row{CellValue("x")}}, {});
    EXPECT_EQ(no_headers.columnCount(), 0);
    // rowCount ignores its argument, so it answers 1 even though index(0, 0) is invalid with no
    // columns.
    EXPECT_EQ(no_headers.rowCount(no_headers.index(0, 0)), 1);
}

TEST(PagedGridModelShape, OutsideIndexAnswersEmptyTextForEveryRole) {
    // createIndex builds an index past rowCount, which index() would refuse.
    struct Probe : TableModel {
        using TableModel::TableModel;
        QModelIndex raw(int row, int column) const { return createIndex(row, column); }
    };
    Probe model(Rows{Row{CellValue("x")}}, {"H"});
    const QModelIndex outside = model.raw(1, 0);
    for (int role : {int(Qt::DisplayRole), int(Qt::ForegroundRole), int(Qt::BackgroundRole), int(Qt::ToolTipRole),
                     int(Qt::TextAlignmentRole)}) {
        SCOPED_TRACE(role);
        const QVariant v = model.data(outside, role);
        // A valid empty string, not an invalid QVariant, for every role, and the same for a
        // default QModelIndex.
        EXPECT_TRUE(v.isValid());
        EXPECT_EQ(v.toString(), "");
        EXPECT_EQ(model.data(QModelIndex(), role).toString(), "");
    }
}

TEST(PagedGridModelHeaders, TitlesFontsAndColours) {
    TableModel model(Rows{}, {"tag_id\n[PK] integer", "b", "c", "d", "e", "f", "g"});
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), "tag_id\n[PK] integer");
    // Seven headers occupy sections 0 to 6, so section 7 gets the generated title.
    EXPECT_EQ(model.headerData(7, Qt::Horizontal).toString(), "Col 7");
    const QFont hfont = model.headerData(0, Qt::Horizontal, Qt::FontRole).value<QFont>();
    EXPECT_TRUE(hfont.bold());
    EXPECT_EQ(hfont.pointSize(), 9);
    EXPECT_EQ(colour(model.headerData(0, Qt::Horizontal, Qt::BackgroundRole)), QColor(240, 240, 240));
    EXPECT_EQ(colour(model.headerData(0, Qt::Horizontal, Qt::ForegroundRole)), QColor(50, 50, 50));
    EXPECT_EQ(model.headerData(0, Qt::Vertical).toString(), "1");
    EXPECT_EQ(model.headerData(19, Qt::Vertical).toString(), "20");
    const QFont vfont = model.headerData(0, Qt::Vertical, Qt::FontRole).value<QFont>();
    EXPECT_FALSE(vfont.bold());
    EXPECT_EQ(vfont.pointSize(), 8);
    EXPECT_EQ(colour(model.headerData(0, Qt::Vertical, Qt::BackgroundRole)), QColor(245, 245, 245));
    // Vertical headers set no foreground, and horizontal ones answer no tooltip.
    EXPECT_FALSE(model.headerData(0, Qt::Vertical, Qt::ForegroundRole).isValid());
    EXPECT_FALSE(model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
}

TEST(PagedGridModelUpdates, HeadersChangeWithoutReset) {
    TableModel model(Rows{Row{CellValue("x")}}, {"a", "b", "c"});
    std::vector<std::tuple<Qt::Orientation, int, int>> headers_changed;
    int resets = 0;
    QObject::connect(&model, &QAbstractItemModel::headerDataChanged,
                     [&](Qt::Orientation o, int first, int last) { headers_changed.emplace_back(o, first, last); });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    // Two new headers give one headerDataChanged for sections 0 to 1 and no reset.
    model.update_headers({"p", "q"});
    ASSERT_EQ(headers_changed.size(), 1u);
    EXPECT_EQ(headers_changed[0], std::make_tuple(Qt::Horizontal, 0, 1));
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(model.columnCount(), 2);
    // Column 2 is past the new header list, so its title is generated.
    EXPECT_EQ(model.headerData(2, Qt::Horizontal).toString(), "Col 2");
}

TEST(PagedGridModelUpdates, ValuesOnlyKeepsSelectionUnlessRowCountChanges) {
    auto rows = [](int n, const char* tag) {
        Rows r;
        for (int i = 0; i < n; ++i) r.push_back(Row{CellValue(tag), CellValue(i)});
        return r;
    };
    TableModel model(rows(3, "old"), {"a", "b"});
    QTableView view;
    view.setModel(&model);
    view.setSelectionBehavior(QAbstractItemView::SelectRows);
    // Row 1 is made current and selected so the test can see whether an update keeps it.
    view.selectionModel()->setCurrentIndex(model.index(1, 0),
                                           QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    struct Change {
        QModelIndex from, to;
        QVector<int> roles;
    };
    std::vector<Change> changed;
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& a, const QModelIndex& b, const QVector<int>& roles) {
                         changed.push_back({a, b, roles});
                     });
    int resets = 0;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });

    model.update_values_only(rows(3, "new"));
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].from, model.index(0, 0));
    // The signal covers the whole table, (0, 0) to (2, 1), for DisplayRole only.
    EXPECT_EQ(changed[0].to, model.index(2, 1));
    EXPECT_EQ(changed[0].roles, QVector<int>{Qt::DisplayRole});
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(model.data(model.index(1, 0)).toString(), "new");
    // Same row count: no reset, so the view keeps row 1 current and selected.
    EXPECT_EQ(view.selectionModel()->currentIndex().row(), 1);
    EXPECT_TRUE(view.selectionModel()->isRowSelected(1, QModelIndex()));

    // Four rows against three take the reset path, which clears the current index.
    model.update_values_only(rows(4, "more"));
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(model.rowCount(), 4);
    EXPECT_FALSE(view.selectionModel()->currentIndex().isValid());
}

TEST(PagedGridModelUpdates, FullUpdateResetsEvenForSameRows) {
    Rows rows{Row{CellValue("a")}, Row{CellValue("b")}};
    TableModel model(rows, {"a"});
    QTableView view;
    view.setModel(&model);
    view.selectionModel()->setCurrentIndex(model.index(1, 0), QItemSelectionModel::ClearAndSelect);
    int resets = 0;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    // The same rows still go through a full reset, so the current index is lost.
    model.update_data(rows);
    EXPECT_EQ(resets, 1);
    EXPECT_FALSE(view.selectionModel()->currentIndex().isValid());
}

}  // namespace
