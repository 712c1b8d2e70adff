// TagDescriptionEditDialog: edits one tag's description as JSON text, written
// with two spaces of indentation, members in their order, non-ASCII text as
// itself. Quick-fill buttons add the members "desc", "unit" and "range"; the
// check button reports whether the text is JSON. Save closes the dialog only
// when the text is a JSON object; otherwise it says why and keeps the text.
#pragma once
#include <QDialog>
#include <QString>

#include <optional>
#include <stdexcept>

#include "vorn/record.h"

class QLabel;
class QPushButton;
class QTextEdit;

// The text does not read as JSON ("JSON格式错误: ..." with the place).
class DescriptionValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text is JSON but not an object.
class DescriptionTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TagDescriptionEditDialog : public QDialog {
    Q_OBJECT
public:
    // current_description: the stored description's text, or none for NULL.
    TagDescriptionEditDialog(int tag_id, QString tag_name, std::optional<QString> current_description = std::nullopt,
                             QWidget* parent = nullptr);
    // The description as a record.
    TagDescriptionEditDialog(int tag_id, QString tag_name, const vorn::Record& current_description,
                             QWidget* parent = nullptr);

    void setup_ui();
    void load_current_data();
    // Adds the member with the value when the object in the editor lacks it.
    void add_field(const QString& field_name, const QString& default_value);
    // The edited object, members in text order. Raises DescriptionValueError
    // or DescriptionTypeError.
    vorn::Record get_description_data() const;

    int tag_id = 0;
    QString tag_name;

    QLabel* tag_id_label = nullptr;
    QLabel* tag_name_label = nullptr;
    QTextEdit* description_edit = nullptr;
    QPushButton* add_desc_btn = nullptr;
    QPushButton* add_unit_btn = nullptr;
    QPushButton* add_range_btn = nullptr;
    QPushButton* validate_btn = nullptr;
    QPushButton* save_btn = nullptr;
    QPushButton* cancel_btn = nullptr;

public slots:
    void validate_json();
    // Save: accepts when the text is a JSON object, else shows the error and stays open.
    void save();

private:
    // The stored description: its text, a record, or nothing.
    std::optional<QString> current_text_;
    std::optional<vorn::Record> current_record_;
};
