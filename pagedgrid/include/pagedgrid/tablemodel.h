// The read-only table model behind a paginated table view. It holds the rows
// of the page on display (never the whole data set) and the header list, and
// decides per cell and role what the view shows.
//
// Header texts have the form "column_name\n[PK] type" (the second line is
// optional). The header list alone decides the number of columns: cells
// beyond it are never shown, missing cells read as an empty text.
#pragma once
#include <QAbstractTableModel>
#include <QStringList>

#include "pagedgrid/cellvalue.h"

class TableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // Keeps data and headers as given; created without a Qt parent.
    TableModel(Rows data, QStringList headers);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Full reset: the view drops selection and current index.
    void update_data(Rows data);
    // Replaces the header list and emits headerDataChanged (no reset); a new
    // column count reaches the view at the next update_data.
    void update_headers(QStringList new_headers);
    // Replaces the rows without a reset when their number is unchanged
    // (selection, current index and scroll position stay); otherwise the
    // same as update_data.
    void update_values_only(Rows data);

    // Replaces the header list without any signal. Only for an owner that
    // resets the rows right afterwards (update_data), which brings the view
    // the new columns.
    void assign_headers(QStringList new_headers) { _headers = std::move(new_headers); }

    const Rows& rows() const { return _data; }
    const QStringList& headers() const { return _headers; }

    // The column name (header text up to its first line break) and the
    // column type (see the colour rules) derived from a header text.
    static QString column_name(const QString& header);
    static QString column_type(const QString& header);

    // The cell text as the table shows it (display role rules).
    static QString display_text(const CellValue& value);
    // The tooltip text for a cell under the given (whole) header text.
    static QString tooltip_text(const QString& header, const CellValue& value);

protected:
    Rows _data;
    QStringList _headers;
};
