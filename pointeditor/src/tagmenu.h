// What the tag editor's context menu offers for a selection, decided without
// widgets: the tag records read from the selected rows and the batch entries.
#pragma once
#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace pointeditor {

struct TagRecord {
    int tag_id = 0;
    bool deleted = false;
};

// The tag id of an id cell's text ("17", white space around allowed), or none.
std::optional<int> parse_tag_id(const QString& text);

// True for "true", "1" and "yes" in any letter case, white space around allowed.
bool is_deleted_text(const QString& text);

struct BatchEntry {
    QString text;
    bool restore = false;  // false: mark deleted
    QList<int> tag_ids;
};

struct BatchPlan {
    QString title;
    std::vector<BatchEntry> entries;
};

// The batch submenu for the records (none for no record): all live, one
// delete entry; all deleted, one restore entry; both kinds, the delete entry
// for the live ones, then the restore entry for the deleted ones. Id lists
// keep the records' order.
std::optional<BatchPlan> plan_batch(const std::vector<TagRecord>& records);

// The edit entry's tag name: the name text, or "Tag_<id>" when it is empty.
QString edit_name(const QString& name_text, int tag_id);

}  // namespace pointeditor
