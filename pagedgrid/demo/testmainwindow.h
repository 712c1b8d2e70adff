// The table view's stand-alone test window ("测试主窗口"): one paginated
// table widget filled with 250 generated rows of native values, its two
// signals reported in the status bar and on the console.
#pragma once
#include <QMainWindow>

#include <vector>

#include "pagedgrid/paginatedtablewidget.h"

class TestMainWindow : public QMainWindow {
    Q_OBJECT
public:
    TestMainWindow();

    PaginatedTableWidget* table_widget = nullptr;

    // The generated rows (250 of them), as handed to the widget.
    static Rows make_test_rows(int count = 250);

public slots:
    void on_row_selected(int row_index, const std::vector<CellValue>& row_data);
    void on_page_changed(int current_page, int total_pages);

private:
    void setup_ui();
    void generate_test_data();
};
