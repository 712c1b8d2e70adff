/*
 * Implements the panel's name rules as plain functions over QString, with no widgets. row_menu
 * combines the open and template flags with is_resettable to pick each row's entries, and
 * check_new_name runs a fixed order of checks and reports the first that fails. The last of them,
 * server_name_error, defers to vorn::database_name_error for the server's limits and only words
 * the refusal for the dialog.
 */
#include "catalogpanel/namerules.h"

#include <QByteArray>

#include <string_view>

#include "vorn/dbname.h"

namespace catalogpanel {

bool is_family_name(const QString& name) {
    // A prefix test only, so "vornx" and "VORN_a" both count; check_new_name asks for "vorn_"
    // instead.
    return name.toLower().startsWith(QLatin1String("vorn"));
}

bool is_resettable(const QString& name) {
    const QString lower = name.toLower();
    return lower == QLatin1String("vorn_default") || lower == QLatin1String("vorn_simulation");
}

QString server_name_error(const QString& name) {
    const QByteArray utf8 = name.toUtf8();
    // The shared check gets UTF-8 bytes, so the limit counts bytes: "vorn_" plus 22 Chinese
    // characters is 5 + 66 = 71 bytes and is refused.
    if (vorn::database_name_error(std::string_view(utf8.constData(), size_t(utf8.size()))).empty()) return {};
    // The shared text repeats the whole name; a line in the dialog says only what to change.
    if (size_t(utf8.size()) > vorn::kMaxDatabaseNameBytes)
        return QStringLiteral("数据库名称过长：最多%1字节（UTF-8），当前%2字节")
            .arg(qulonglong(vorn::kMaxDatabaseNameBytes))
            .arg(utf8.size());
    // Every other refusal of the shared check gets this text.
    return QStringLiteral("数据库名称不能包含NUL字符");
}

std::vector<MenuEntry> empty_area_menu() {
    return {
        {false, QStringLiteral("新建数据库"), MenuCommand::CreateDatabase, true},
        {false, QStringLiteral("新建数据库并导入"), MenuCommand::CreateAndImport, true},
    };
}

std::vector<MenuEntry> row_menu(const QString& name, const std::optional<QString>& open, bool is_template) {
    // Exact, case-sensitive comparison, as in the panel's own mark.
    const bool is_open = open && *open == name;
    const QString quoted = QStringLiteral("'") + name + QStringLiteral("'");
    const MenuEntry separator{true, {}, MenuCommand::None, true};
    std::vector<MenuEntry> menu;

    if (is_open)
        menu.push_back({false, QStringLiteral("✓ 当前已连接到 ") + quoted, MenuCommand::None, false});
    else if (!is_template)
        menu.push_back({false, QStringLiteral("🔗 切换到 ") + quoted, MenuCommand::Switch, true});

    // Template rows get no switch, delete or reset entry; an open template row still gets export
    // below.
    if (is_template) {
        // Nothing to switch to, delete or reset: say why instead of an empty menu.
        if (is_open) menu.push_back(separator);
        menu.push_back({false, QStringLiteral("🔒 模板数据库 ") + quoted + QStringLiteral(" 不可切换、删除或重置"),
                        MenuCommand::None, false});
    } else {
        menu.push_back(separator);
        // Resettable names get reset in place of delete; no row is offered both.
        if (is_resettable(name))
            menu.push_back({false, QStringLiteral("🔄 重置数据库 ") + quoted, MenuCommand::Reset, true});
        else
            menu.push_back({false, QStringLiteral("🗑️ 删除数据库 ") + quoted, MenuCommand::Delete, true});
    }

    // Export is offered only for the database open in the main window.
    if (is_open) {
        menu.push_back(separator);
        menu.push_back({false, QStringLiteral("📦 导出数据库 ") + quoted, MenuCommand::Export, true});
    }
    return menu;
}

namespace {

// Letters and numbers of any script; "_" and "-" besides. Whole code points,
// so a letter outside the basic plane counts and a lone surrogate does not.
bool allowed_characters(const QString& name) {
    const auto points = name.toUcs4();
    for (const uint cp : points) {
        // Example: "vorn_测试-1" passes, while "vorn a" fails on the blank and "vorn.a" on the dot.
        if (cp == u'_' || cp == u'-') continue;
        if (!QChar::isLetterOrNumber(static_cast<char32_t>(cp))) return false;
    }
    return true;
}

}  // namespace

NameCheck check_new_name(const QString& name, const QStringList& existing) {
    // The first failing check decides: "test" is NoPrefix even when it is also listed, and a
    // listed "vorn.a" is Duplicate rather than BadCharacter.
    if (name.isEmpty()) return NameCheck::Empty;
    if (!name.toLower().startsWith(QLatin1String("vorn_"))) return NameCheck::NoPrefix;
    // Case-sensitive: "VORN_A" passes this check next to a listed "vorn_a".
    if (existing.contains(name, Qt::CaseSensitive)) return NameCheck::Duplicate;
    if (!allowed_characters(name)) return NameCheck::BadCharacter;
    // Reached only with allowed characters, so no NUL is left and any refusal here is about
    // length.
    if (!server_name_error(name).isEmpty()) return NameCheck::TooLong;
    return NameCheck::Valid;
}

}  // namespace catalogpanel
