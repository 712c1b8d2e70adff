#include "tagswidget.h"

#include "pointeditor/enhancedtagstablewidget.h"
#include "sheetbook/tabletabwidget.h"

namespace sheetbook {

QWidget* make_tags_widget(const QStringList& headers) { return new EnhancedTagsTableWidget(headers); }

void hand_params_to_tags_widget(QWidget* widget, const ConnectionParams& params, TableTabWidget* page) {
    auto* editor = qobject_cast<EnhancedTagsTableWidget*>(widget);
    if (!editor) return;
    editor->set_connection_params(params);
    // Exactly one forwarding, however often the record arrives: every earlier
    // receiver of the editor's reload request is let go first.
    QObject::disconnect(editor, &EnhancedTagsTableWidget::refresh_requested, nullptr, nullptr);
    QObject::connect(editor, &EnhancedTagsTableWidget::refresh_requested, page, &TableTabWidget::request_refresh);
}

}  // namespace sheetbook
