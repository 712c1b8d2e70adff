/*
 * Builds the list pane: a refresh button and a count, a list whose rows keep their plain name
 * under kNameRole, and a placeholder label shown instead of the list while no family database is
 * listed. refresh_database_list opens a connection to the server's postgres database, reads every
 * database name and the template flags, and hands them to set_template_databases and then
 * update_database_list. The open-database mark lives only in each row's text, font, background and
 * tooltip; update_connection_status rewrites all four from current_connected_database, and the
 * panel's own lookups read the stored plain name. Context menus come from the namerules entries
 * and end in the panel's request signals.
 */
#include "catalogpanel/databaselistwidget.h"

#include <QBrush>
#include <QColor>
#include <QEvent>
#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>
#include <QToolTip>
#include <QVBoxLayout>

#include <exception>
#include <optional>
#include <string>

#include "catalogpanel/createdatabasedialog.h"
#include "catalogpanel/namerules.h"
#include "loopshim/loopshim.h"
#include "transfers.h"
#include "vorn/linesink.h"

namespace {

using catalogpanel::MenuCommand;
using catalogpanel::MenuEntry;

// Each row keeps its plain name here; the row text is only what is shown.
constexpr int kNameRole = Qt::UserRole;
// Background of the open row; other rows get an empty brush so the alternating row colours show
// through.
const QColor kOpenBackground(144, 238, 144);
// Passed to connect() as the timeout of the refresh's connection.
constexpr double kRefreshConnectTimeout = 5.0;

// Reads the name stored when the row was made, not item->text(), which for the open row starts
// with kOpenMark.
QString plain_name(const QListWidgetItem* item) {
    return item->data(kNameRole).toString();
}

QString hint_tooltip(const QString& name) {
    return QStringLiteral("右键点击查看操作菜单: ") + name;
}

// A menu entry's text shows "&" as it is instead of taking it for a mnemonic.
QString menu_text(const QString& text) {
    // Example: "vorn_a&b" becomes "vorn_a&&b", which the menu draws as "vorn_a&b" with no
    // underlined shortcut.
    QString out = text;
    return out.replace(QLatin1Char('&'), QLatin1String("&&"));
}

// Null and non-text values become an empty string, so an unset host, user or password reaches
// PostgreSQLConnection as "".
std::string text_of(const vorn::Value& value) {
    return value.is_text() ? value.as_text() : std::string();
}

// Shows the rows' tooltips as plain text: a database name is never taken for markup.
class PlainToolTips : public QObject {
public:
    explicit PlainToolTips(QListWidget* list) : QObject(list), list_(list) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Returning false passes every other event, and tooltips of other widgets, on untouched.
        if (event->type() != QEvent::ToolTip || watched != list_->viewport()) return false;
        auto* help = static_cast<QHelpEvent*>(event);
        const QListWidgetItem* item = list_->itemAt(help->pos());
        const QString tip = item ? item->toolTip() : QString();
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), Qt::convertFromPlainText(tip, Qt::WhiteSpacePre),
                               list_->viewport(), list_->visualItemRect(item));
        // Handled here, so the list's default tooltip, which could read the text as rich text, is
        // not shown as well.
        return true;
    }

private:
    QListWidget* list_;
};

// Adds the entries to the menu; a chosen entry calls the panel operation it
// names with the plain name captured here.
void add_entries(QMenu& menu, DatabaseListWidget* panel, const std::vector<MenuEntry>& entries,
                 const QString& name) {
    for (const MenuEntry& entry : entries) {
        if (entry.separator) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(menu_text(entry.text));
        bool enabled = entry.enabled;
        // Export and create-and-import are enabled only when the entry allows it and
        // transfers_available() returns true.
        if (entry.command == MenuCommand::Export || entry.command == MenuCommand::CreateAndImport)
            enabled = enabled && catalogpanel::detail::transfers_available();
        action->setEnabled(enabled);
        const MenuCommand command = entry.command;
        // The name is captured by value and the panel is the connection's context, so the slot is
        // dropped together with the panel.
        QObject::connect(action, &QAction::triggered, panel, [panel, command, name] {
            switch (command) {
                case MenuCommand::CreateDatabase: panel->show_create_database_dialog(); break;
                case MenuCommand::CreateAndImport: panel->show_create_and_import_dialog(); break;
                case MenuCommand::Switch: panel->switch_to_database(name); break;
                case MenuCommand::Delete: panel->show_delete_database_dialog(name); break;
                case MenuCommand::Reset: panel->show_reset_database_dialog(name); break;
                case MenuCommand::Export: panel->show_export_dialog(name); break;
                // None marks row_menu's informational lines, which it adds disabled; if one fired
                // it would do nothing.
                case MenuCommand::None: break;
            }
        });
    }
}

}  // namespace

DatabaseListWidget::DatabaseListWidget(QWidget* parent) : QWidget(parent) {
    setup_ui();
}

void DatabaseListWidget::setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* group = new QGroupBox(QStringLiteral("VORN数据库列表"), this);
    auto* group_layout = new QVBoxLayout(group);

    auto* top_row = new QHBoxLayout();
    refresh_btn = new QPushButton(QStringLiteral("刷新"), group);
    refresh_btn->setMaximumWidth(60);
    connect(refresh_btn, &QPushButton::clicked, this, &DatabaseListWidget::refresh_database_list);
    top_row->addWidget(refresh_btn);
    top_row->addStretch();
    count_label = new QLabel(QStringLiteral("0 个VORN数据库"), group);
    count_label->setStyleSheet(QStringLiteral("color: #666; font-size: 11px;"));
    top_row->addWidget(count_label);
    group_layout->addLayout(top_row);

    database_list = new QListWidget(group);
    database_list->setAlternatingRowColors(true);
    // A custom policy sends right clicks to show_context_menu with the position in the list's own
    // coordinates.
    database_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(database_list, &QListWidget::customContextMenuRequested, this, &DatabaseListWidget::show_context_menu);
    // The filter object is parented to the list and is deleted with it.
    database_list->viewport()->installEventFilter(new PlainToolTips(database_list));
    group_layout->addWidget(database_list);

    status_label = new QLabel(QStringLiteral("请先连接数据库服务器"), group);
    status_label->setAlignment(Qt::AlignCenter);
    status_label->setStyleSheet(QStringLiteral("QLabel { color: #999; font-style: italic; padding: 20px; }"));
    // While no family database is listed, the placeholder offers the create entries.
    status_label->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(status_label, &QLabel::customContextMenuRequested, this, &DatabaseListWidget::show_placeholder_menu);
    group_layout->addWidget(status_label);

    layout->addWidget(group);

    // Until update_database_list receives a list with at least one family name, only the
    // placeholder shows and refresh stays disabled.
    database_list->hide();
    refresh_btn->setEnabled(false);
}

void DatabaseListWidget::set_connection_params(const ConnectionParams& params) {
    // The database field of ConnectionParams is dropped; refresh always connects to postgres and
    // transfers take the database from the row.
    connection_params = vorn::Record{
        {"host", params.host}, {"port", params.port}, {"user", params.user}, {"password", params.password}};
}

void DatabaseListWidget::set_connection_params(const vorn::Record& params) {
    vorn::Record copy;
    // Each of the four keys is written, a missing one as whatever get returns for it, so earlier
    // keys are never mixed with new ones.
    for (const char* key : {"host", "port", "user", "password"}) copy.set(key, params.get(key));
    connection_params = std::move(copy);
}

// --- list content and the open-database mark ------------------------------------

void DatabaseListWidget::update_database_list(const QStringList& databases) {
    // Set before the emptiness checks, so even an empty list turns on the context menus; the
    // placeholder then offers the create entries.
    list_received_ = true;
    database_list->clear();
    const auto show_empty = [this](const QString& text) {
        database_list->hide();
        status_label->setText(text);
        status_label->show();
        count_label->setText(QStringLiteral("0 个数据库"));
    };
    // Empty and fully filtered lists both end in show_empty, differing only in the placeholder
    // text; neither changes refresh_btn, which keeps its earlier state.
    if (databases.isEmpty()) {
        show_empty(QStringLiteral("未找到VORN数据库"));
        return;
    }
    int rows = 0;
    for (const QString& name : databases) {
        // Filtering keeps order: ["postgres", "vorn_a", "VORN_b"] gives two rows, vorn_a then
        // VORN_b, and the count "2 个VORN数据库".
        if (!catalogpanel::is_family_name(name)) continue;
        auto* item = new QListWidgetItem(name);
        item->setData(kNameRole, name);
        item->setToolTip(hint_tooltip(name));
        item->setForeground(QBrush(Qt::darkBlue));
        database_list->addItem(item);
        ++rows;
    }
    if (rows == 0) {
        show_empty(QStringLiteral("未找到以'vorn'开头的数据库"));
        return;
    }
    // The mark is applied before the list is shown, so the open row appears bold with "🔗 " from
    // its first paint.
    update_connection_status();
    database_list->show();
    status_label->hide();
    count_label->setText(QStringLiteral("%1 个VORN数据库").arg(rows));
    refresh_btn->setEnabled(true);
    // Each rebuild selects the first row; the earlier selection is not carried over.
    database_list->setCurrentItem(database_list->item(0));
}

void DatabaseListWidget::set_connected_database(const QString& database_name) {
    // Stored even when no row has this name; the mark appears once a later update_database_list
    // lists it.
    current_connected_database = database_name;
    update_connection_status();
}

void DatabaseListWidget::update_connection_status() {
    for (int i = 0; i < database_list->count(); ++i) {
        QListWidgetItem* item = database_list->item(i);
        const QString name = plain_name(item);
        // Exact, case-sensitive comparison with the plain name; with no open database every row
        // returns to normal font, empty background, hint tooltip and plain text.
        const bool open = current_connected_database && *current_connected_database == name;
        QFont font = item->font();
        font.setBold(open);
        item->setFont(font);
        item->setBackground(open ? QBrush(kOpenBackground) : QBrush());
        item->setToolTip(open ? QStringLiteral("当前已连接: ") + name : hint_tooltip(name));
        item->setText(open ? catalogpanel::kOpenMark + name : name);
    }
}

QStringList DatabaseListWidget::get_existing_database_names() const {
    QStringList names;
    for (int i = 0; i < database_list->count(); ++i) names.append(plain_name(database_list->item(i)));
    return names;
}

void DatabaseListWidget::set_template_databases(const QStringList& names) {
    template_databases = names;
}

bool DatabaseListWidget::is_template_database(const QString& name) const {
    // vorn_template matches only in this exact case, and the server's template names match exactly
    // as given.
    return name == catalogpanel::kTemplateDatabase || template_databases.contains(name);
}

// --- refresh ----------------------------------------------------------------------

void DatabaseListWidget::refresh_database_list() {
    // With nothing set, the user gets an information box and the server is not contacted.
    if (connection_params.empty()) {
        loopshim::message_box(this, QMessageBox::Information, QStringLiteral("无法刷新"), QStringLiteral("尚未设置数据库服务器连接参数"));
        return;
    }
    const vorn::Record& p = connection_params;
    // int_or gives vorn::pq::kDefaultPort when the stored port holds no integer; the connection
    // always opens the database named postgres.
    PostgreSQLConnection admin_connection(text_of(p.get("host")), static_cast<int>(p.get("port").int_or(vorn::pq::kDefaultPort)),
                                          text_of(p.get("user")), text_of(p.get("password")), "postgres");
    try {
        admin_connection.connect(kRefreshConnectTimeout);
        // Both queries finish before any panel state changes, so a failure in either leaves the
        // templates and rows as they were.
        const std::vector<std::string> databases = admin_connection.get_database_list();
        const QueryResult templates =
            admin_connection.execute_query("SELECT datname FROM pg_database WHERE datistemplate ORDER BY datname");
        QStringList template_names;
        for (const auto& row : templates.formatted_rows)
            if (!row.empty()) template_names.append(QString::fromStdString(row[0]));
        QStringList names;
        for (const std::string& name : databases) names.append(QString::fromStdString(name));
        set_template_databases(template_names);
        update_database_list(names);
    } catch (const std::exception& e) {
        // A failure only reaches the log sink: no message box, and the list keeps its earlier
        // rows.
        vorn::log_line(std::string("✗ 刷新数据库列表失败: ") + e.what());
    }
    // disconnect() swallows its own failures, so closing always ends here.
    admin_connection.disconnect();
    vorn::log_line("✓ 管理员连接已关闭");
}

// --- context menu and requests -----------------------------------------------------

void DatabaseListWidget::show_context_menu(const QPoint& position) {
    // No menu before the first list is handed over, over a row or not.
    if (!list_received_) return;
    // itemAt returns null over the empty area below the rows, which then gets the create entries
    // with an empty name.
    const QListWidgetItem* item = database_list->itemAt(position);
    std::vector<MenuEntry> entries;
    QString name;
    if (!item) {
        entries = catalogpanel::empty_area_menu();
    } else {
        name = plain_name(item);
        // Example: "vorn_default" open in the main window and not a template gives "✓ 当前已连接到
        // 'vorn_default'", a separator, the reset entry, a separator and the export entry.
        entries = catalogpanel::row_menu(name, current_connected_database, is_template_database(name));
    }

    QMenu menu(this);
    add_entries(menu, this, entries, name);
    // The chosen entry does its work through its triggered signal.
    loopshim::exec_menu(menu, database_list->mapToGlobal(position));
}

void DatabaseListWidget::show_placeholder_menu(const QPoint& position) {
    // The label is hidden while rows are shown, so a late request over it is ignored.
    if (!list_received_ || !status_label->isVisible()) return;
    QMenu menu(this);
    add_entries(menu, this, catalogpanel::empty_area_menu(), QString());
    loopshim::exec_menu(menu, status_label->mapToGlobal(position));
}

// Switch, delete and reset only emit the request with the plain name; nothing changes in the panel
// here.
void DatabaseListWidget::switch_to_database(const QString& database_name) {
    emit database_selected(database_name);
}

void DatabaseListWidget::show_delete_database_dialog(const QString& database_name) {
    emit delete_database_requested(database_name);
}

void DatabaseListWidget::show_reset_database_dialog(const QString& database_name) {
    emit reset_database_requested(database_name);
}

// --- create ---------------------------------------------------------------------------

void DatabaseListWidget::show_create_database_dialog() {
    QString db_name;
    {
        // The dialog's scope ends before the emit, so it has been destroyed by the time any slot
        // of create_database_requested runs.
        CreateDatabaseDialog dialog(get_existing_database_names(), this);
        if (loopshim::exec_dialog(dialog) != QDialog::Accepted) return;
        db_name = dialog.get_database_name();
    }
    // An accepted dialog has passed check_new_name, which refuses empty names; this test adds a
    // second guard before the emit.
    if (!db_name.isEmpty()) emit create_database_requested(db_name);
}
