// Menu handlers of the main window, by item name. Placeholder: none registered yet, so the
// menu bar shows every item disabled.

#include "mainwindow/mainwin.h"

namespace mainwindow {

platform::MenuHandlers main::AddMenuHandlers() { return {}; }

} // namespace mainwindow
