#include "tagswidget.h"

#include "pagedgrid/paginatedtablewidget.h"
#include "sheetbook/tabletabwidget.h"

namespace sheetbook {

QWidget* make_tags_widget(const QStringList& headers) { return new PaginatedTableWidget(headers); }

void hand_params_to_tags_widget(QWidget* widget, const ConnectionParams& params, TableTabWidget* page) {
    (void)page;
    if (auto* table = qobject_cast<PaginatedTableWidget*>(widget)) table->set_connection_params(params);
}

}  // namespace sheetbook
