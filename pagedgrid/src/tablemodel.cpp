/*
 * Presents rows of CellValue as a Qt table model. data() first picks the cell for an index,
 * reading a missing cell of a short row as an empty text, then turns it into display text,
 * tooltip, colour or alignment according to the role. Each header holds a column name before its
 * first newline and an optional bracketed type after "\n[", which column_name and column_type
 * split out to colour _id, ltree and enum columns. The three update methods differ in what
 * attached views see: update_data resets the model, update_headers only emits headerDataChanged,
 * and update_values_only emits dataChanged, so a selection survives when the row count stays the
 * same.
 */
#include "pagedgrid/tablemodel.h"

#include <QChar>
#include <QColor>
#include <QFont>

#include <charconv>
#include <cmath>
#include <string>

#include "textforms.h"
#include "vorn/jsontext.h"

using namespace pagedgrid_detail;

namespace {

// Limits count Unicode code points via utf8_prefix_end, not bytes or UTF-16 units: JSON-looking
// text is cut at 80, other text at 100, and a text over 50 gets the full-content tooltip.
constexpr std::size_t kJsonDisplayLimit = 80;
constexpr std::size_t kTextDisplayLimit = 100;
constexpr std::size_t kTooltipWholeTextLimit = 50;

// Only the first character is checked, so "[note] not json" also qualifies; this decides the green
// colour and the JSON tooltip path, and tooltip_text falls back to the raw text when parsing
// fails.
bool looks_like_json(const CellValue& v) {
    return v.is_text() && !v.text().empty() && (v.text().front() == '{' || v.text().front() == '[');
}

// printf "%g" (six significant digits), independent of the C locale.
QString general_6(double d) {
    // NaN and infinities are spelled out before to_chars so their text does not depend on its
    // output.
    if (std::isnan(d)) return QStringLiteral("nan");
    if (std::isinf(d)) return d > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    char buf[64];
    // Precision 6 in general format gives %g-style output, e.g. 1250000.0 becomes "1.25e+06",
    // 123456789.0 becomes "1.23457e+08" and 5.0 becomes "5"; 64 bytes is ample for any of these.
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 6);
    return QString::fromLatin1(buf, static_cast<int>(res.ptr - buf));
}

// npos means the text fits and is shown whole; otherwise the cut lands on a code point boundary,
// e.g. 101 'b' at limit 100 gives 100 'b' plus "...", 103 UTF-16 units.
QString shorten(const std::string& text, std::size_t limit) {
    const std::size_t end = utf8_prefix_end(text, limit);
    if (end == std::string_view::npos) return qstr(text);
    return qstr(std::string_view(text).substr(0, end)) + QStringLiteral("...");
}

// A Unicode digit: decimal digits of any script and other digits such as
// superscripts.
bool is_unicode_digit(char32_t cp) {
    // ASCII digits return at once and every other ASCII character is rejected before the Qt
    // lookup; QChar's uint overloads also handle non-BMP digits, and digitValue admits digits
    // outside Number_DecimalDigit such as superscripts.
    if (cp >= '0' && cp <= '9') return true;
    if (cp < 0x80) return false;
    const auto u = static_cast<uint>(cp);
    return QChar::category(u) == QChar::Number_DecimalDigit || QChar::digitValue(u) >= 0;
}

// True when the text, with every "." and "-" removed, is not empty and
// consists of digits only.
bool numeric_looking(const std::string& text) {
    // any stays false for "" or ".-", so those are not numeric; "-12.5" and "2024-01-31" pass,
    // while "1e-05" or a timestamp with a space and colon fail.
    bool any = false;
    for (std::size_t i = 0; i < text.size();) {
        // utf8_next advances i itself, which is why the loop header has no increment.
        const char32_t cp = utf8_next(text, i);
        if (cp == '.' || cp == '-') continue;
        if (!is_unicode_digit(cp)) return false;
        any = true;
    }
    return any;
}

// A function-local static, so data() can return a reference for a missing cell that outlives every
// call.
const CellValue& empty_text() {
    static const CellValue empty{std::string()};
    return empty;
}

}  // namespace

TableModel::TableModel(Rows data, QStringList headers)
    : QAbstractTableModel(nullptr), _data(std::move(data)), _headers(std::move(headers)) {}

// The parent argument is ignored; the count is the number of rows whatever their widths.
int TableModel::rowCount(const QModelIndex&) const { return static_cast<int>(_data.size()); }

// Columns come from the header list only: cells past it in long rows are never reached, and rows
// shorter than it are padded by data().
int TableModel::columnCount(const QModelIndex&) const { return static_cast<int>(_headers.size()); }

QString TableModel::column_name(const QString& header) {
    const int nl = header.indexOf(QLatin1Char('\n'));
    return nl < 0 ? header : header.left(nl);
}

// Takes the text between the first "\n[" and the next one (or the end), then strips trailing ']':
// "path\n[ltree]]]" gives "ltree", "tag_id\n[PK] integer" gives "PK] integer", and a header
// without "\n[" gives an empty string.
QString TableModel::column_type(const QString& header) {
    static const QString marker = QStringLiteral("\n[");
    const int first = header.indexOf(marker);
    if (first < 0) return {};
    const int start = first + marker.size();
    const int next = header.indexOf(marker, start);
    QString piece = next < 0 ? header.mid(start) : header.mid(start, next - start);
    while (piece.endsWith(QLatin1Char(']'))) piece.chop(1);
    return piece;
}

QString TableModel::display_text(const CellValue& v) {
    // Checked before the kind, so a text equal to "[null]" displays the same as a null value.
    if (v.is_null_like()) return QStringLiteral("[null]");
    switch (v.kind()) {
        // Display omits the microseconds; the tooltip shows them through plain_text.
        case CellValue::Kind::DateTime: return QString::fromStdString(format_date_time(v.date_time(), false));
        case CellValue::Kind::Real: return general_6(v.real());
        case CellValue::Kind::Boolean: return v.boolean() ? QStringLiteral("true") : QStringLiteral("false");
        case CellValue::Kind::Text:
            return shorten(v.text(), looks_like_json(v) ? kJsonDisplayLimit : kTextDisplayLimit);
        case CellValue::Kind::Integer: return QString::number(v.integer());
        case CellValue::Kind::None: break;
    }
    return {};
}

QString TableModel::tooltip_text(const QString& header, const CellValue& v) {
    // The JSON tooltip reindents with two spaces; if reformat fails the raw text is shown under a
    // different label.
    if (v.is_null_like()) return header + QStringLiteral("\n值: NULL");
    if (looks_like_json(v)) {
        // From the tokens: a long integer shows its digits here as in the cell.
        std::string text;
        if (vorn::json::reformat(v.text(), text, vorn::json::indented(2)))
            return header + QStringLiteral("\nJSON内容:\n") + QString::fromStdString(text);
        return header + QStringLiteral("\n内容:\n") + qstr(v.text());
    }
    // A text over 50 code points gets the whole text; shorter ones, and every non-text value, use
    // plain_text, which may differ from the cell, e.g. real 5.0 shows "5.0" there.
    if (v.is_text() && utf8_prefix_end(v.text(), kTooltipWholeTextLimit) != std::string_view::npos)
        return header + QStringLiteral("\n完整内容:\n") + qstr(v.text());
    return header + QStringLiteral("\n值: ") + v.plain_text();
}

QVariant TableModel::data(const QModelIndex& index, int role) const {
    // An outside index answers a valid empty QString for every role rather than an invalid
    // QVariant.
    if (!index.isValid() || index.row() < 0 || index.column() < 0 || index.row() >= rowCount() ||
        index.column() >= columnCount())
        return QString();

    const Row& row = _data[static_cast<std::size_t>(index.row())];
    const auto col = static_cast<std::size_t>(index.column());
    const CellValue& value = col < row.size() ? row[col] : empty_text();

    switch (role) {
        case Qt::DisplayRole: return display_text(value);
        // Order gives priority: null grey beats the _id blue, which beats ltree, enum, JSON green
        // and then number purple; a JSON text under a name ending in "_id" is blue.
        case Qt::ForegroundRole: {
            if (value.is_null_like()) return QColor(128, 128, 128);
            const QString& header = _headers.at(index.column());
            if (column_name(header).endsWith(QLatin1String("_id"))) return QColor(0, 100, 200);
            const QString type = column_type(header);
            if (type == QLatin1String("ltree")) return QColor(255, 140, 0);
            // The enum check is case-insensitive but needs a "\n[" type; "protocol\nprotocol_enum"
            // has none and stays uncoloured.
            if (type.toLower().contains(QLatin1String("enum"))) return QColor(138, 43, 226);
            if (looks_like_json(value)) return QColor(0, 120, 0);
            if (value.is_number_like()) return QColor(128, 0, 128);
            return {};
        }
        case Qt::BackgroundRole:
            if (value.is_null_like()) return QColor(250, 250, 250);
            return {};
        case Qt::ToolTipRole: return tooltip_text(_headers.at(index.column()), value);
        case Qt::TextAlignmentRole: {
            // Alignment is always vertically centred; text goes right only when numeric_looking
            // accepts it.
            const bool right = value.is_number_like() || (value.is_text() && numeric_looking(value.text()));
            return static_cast<int>((right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
        }
        // FontRole, EditRole and all other roles get an invalid QVariant.
        default: return {};
    }
}

QVariant TableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal) {
        switch (role) {
            case Qt::DisplayRole:
                if (section >= 0 && section < _headers.size()) return _headers.at(section);
                // Sections past the header list still get a title, e.g. section 7 of seven headers
                // gives "Col 7".
                return QStringLiteral("Col %1").arg(section);
            case Qt::FontRole: {
                QFont font;
                font.setBold(true);
                font.setPointSize(9);
                return font;
            }
            case Qt::BackgroundRole: return QColor(240, 240, 240);
            case Qt::ForegroundRole: return QColor(50, 50, 50);
            default: return {};
        }
    }
    switch (role) {
        // Vertical sections are numbered from 1 within the model's own rows.
        case Qt::DisplayRole: return QString::number(section + 1);
        case Qt::FontRole: {
            QFont font;
            font.setPointSize(8);
            font.setBold(false);
            return font;
        }
        case Qt::BackgroundRole: return QColor(245, 245, 245);
        default: return {};
    }
}

void TableModel::update_data(Rows data) {
    // A reset makes views drop their selection and current index, even when the new rows equal the
    // old ones.
    beginResetModel();
    _data = std::move(data);
    endResetModel();
}

void TableModel::update_headers(QStringList new_headers) {
    _headers = std::move(new_headers);
    // With no headers the range 0..-1 would be invalid, so no signal is sent.
    if (_headers.isEmpty()) return;  // no section to name
    emit headerDataChanged(Qt::Horizontal, 0, static_cast<int>(_headers.size()) - 1);
}

void TableModel::update_values_only(Rows data) {
    // A different row count cannot be told apart from a partial change, so it goes through the
    // full reset instead.
    if (data.size() != _data.size()) {
        update_data(std::move(data));
        return;
    }
    _data = std::move(data);
    // Without this, index(rowCount() - 1, ...) would build an invalid index for an empty table.
    if (_data.empty() || columnCount() == 0) return;  // nothing to repaint
    emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1), {Qt::DisplayRole});
}
