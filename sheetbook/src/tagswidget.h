// The hosted widget of the tags page and its wiring, kept in one place.
#pragma once
#include <QStringList>

#include "storelink/connection.h"

class QWidget;
class TableTabWidget;

namespace sheetbook {

// The tags page's table widget, built with the page's header list.
QWidget* make_tags_widget(const QStringList& headers);

// Hands the record to the tags widget and makes its reload request reach the
// page as refresh_requested("tags"), replacing any earlier forwarding.
void hand_params_to_tags_widget(QWidget* widget, const ConnectionParams& params, TableTabWidget* page);

}  // namespace sheetbook
