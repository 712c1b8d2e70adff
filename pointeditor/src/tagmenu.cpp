/*
 * Turns selected table rows into tag records and decides which batch entries the context menu
 * offers, plus the name shown on the edit entry.
 */
#include "tagmenu.h"

namespace pointeditor {

std::optional<int> parse_tag_id(const QString& text) {
    bool ok = false;
    // Base 10 only. Example: " 17 " gives 17, while "17a" or a value past the int range gives
    // none.
    const int id = text.trimmed().toInt(&ok, 10);
    if (!ok) return std::nullopt;
    return id;
}

bool is_deleted_text(const QString& text) {
    const QString t = text.trimmed().toLower();
    // Anything else, including empty text, counts as not deleted.
    return t == QLatin1String("true") || t == QLatin1String("1") || t == QLatin1String("yes");
}

std::optional<BatchPlan> plan_batch(const std::vector<TagRecord>& records) {
    if (records.empty()) return std::nullopt;
    QList<int> all;
    QList<int> live;
    QList<int> deleted;
    for (const TagRecord& r : records) {
        all.append(r.tag_id);
        (r.deleted ? deleted : live).append(r.tag_id);
    }
    // Counts every record, so duplicate ids are counted more than once.
    const auto n = QString::number(all.size());
    BatchPlan plan;
    plan.title = QStringLiteral("📋 Tags批量操作 (") + n + QStringLiteral(" 个标签)");
    if (deleted.isEmpty()) {
        plan.entries.push_back({QStringLiteral("🗑️ 标记删除 (") + n + QStringLiteral(" 个标签)"), false, all});
    } else if (live.isEmpty()) {
        plan.entries.push_back({QStringLiteral("♻️ 恢复标签 (") + n + QStringLiteral(" 个标签)"), true, all});
    } else {
        plan.entries.push_back(
            {QStringLiteral("🗑️ 标记删除 (") + QString::number(live.size()) + QStringLiteral(" 个未删除标签)"), false,
             live});
        plan.entries.push_back(
            {QStringLiteral("♻️ 恢复标签 (") + QString::number(deleted.size()) + QStringLiteral(" 个已删除标签)"), true,
             deleted});
    }
    return plan;
}

QString edit_name(const QString& name_text, int tag_id) {
    // Only empty text is replaced; "[null]" passes through unchanged.
    if (name_text.isEmpty()) return QStringLiteral("Tag_") + QString::number(tag_id);
    return name_text;
}

}  // namespace pointeditor
