// The family's naming rules as the list panel applies them, free of widgets:
// which names belong to the family, which databases are reset rather than
// deleted, which are never offered for switching, deleting or resetting,
// the context menu each row gets, and the checks a new name must pass.
#pragma once
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace catalogpanel {

// The mark before the open database's name in the list: the link symbol and one space.
inline const QString kOpenMark = QStringLiteral("🔗 ");
// The database every new database of the family is copied from.
inline const QString kTemplateDatabase = QStringLiteral("vorn_template");

// Lower-case form starts with "vorn" (no underscore needed, nothing trimmed).
bool is_family_name(const QString& name);
// vorn_default or vorn_simulation in any letter case: reset, never delete.
bool is_resettable(const QString& name);
// Why the server would not keep `name` as given (longer than 63 bytes of
// UTF-8, or a NUL), in a few words for the create dialog; empty when it would.
QString server_name_error(const QString& name);

// What a context-menu entry does when chosen.
enum class MenuCommand { None, CreateDatabase, CreateAndImport, Switch, Delete, Reset, Export };

struct MenuEntry {
    bool separator = false;
    QString text;  // plain text; not yet escaped for a menu
    MenuCommand command = MenuCommand::None;
    bool enabled = true;
};

// The menu over the empty area of the list (or its placeholder).
std::vector<MenuEntry> empty_area_menu();
// The menu over the row of `name` (plain name). `open` is the database open
// in the main window (none: no database is open); `is_template` says that the
// row is the family template or a database the server flags as a template,
// which is never offered switch, delete or reset.
std::vector<MenuEntry> row_menu(const QString& name, const std::optional<QString>& open, bool is_template);

// Outcome of checking a new database name, in the order the checks are made.
enum class NameCheck { Valid, Empty, NoPrefix, Duplicate, BadCharacter, TooLong };

// `name` already trimmed; `existing` the plain names the list shows.
NameCheck check_new_name(const QString& name, const QStringList& existing);

}  // namespace catalogpanel
