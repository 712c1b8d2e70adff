// 新建VORN数据库: the dialog in which the user names a new database of the
// family. "创建" is enabled only while the trimmed name starts with "vorn_"
// (any letter case), names no listed database, holds only letters and
// numbers of any script, "_" and "-", and fits the server's 63 bytes.
#pragma once
#include <QDialog>
#include <QString>
#include <QStringList>

class QDialogButtonBox;
class QLabel;
class QLineEdit;

class CreateDatabaseDialog : public QDialog {
    Q_OBJECT
public:
    // `existing_names`: the plain names the panel lists when the dialog opens.
    explicit CreateDatabaseDialog(QStringList existing_names, QWidget* parent = nullptr);

    // The trimmed name, in the letter case typed.
    QString get_database_name() const;

    const QStringList existing_names;
    QLineEdit* name_edit = nullptr;
    QLabel* hint_label = nullptr;
    // Says why "创建" stays disabled when the name is too long; hidden otherwise.
    QLabel* length_label = nullptr;
    QDialogButtonBox* button_box = nullptr;

public slots:
    void validate_input();
    void accept_creation();

private:
    void setup_ui();
};
