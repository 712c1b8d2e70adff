// What the list panel needs to know of the transfer operations (export,
// create and import), which live in a source file of their own.
#pragma once

namespace catalogpanel::detail {

// Whether the export and create-and-import entries can be used; while false
// the menu shows them disabled.
bool transfers_available();

}  // namespace catalogpanel::detail
