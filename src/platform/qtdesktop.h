#pragma once
// The desktop seam (desktop.h) on Qt Widgets: real modal message boxes, file dialogs and the
// system's default viewer. Kept out of the platform core so the layers below the windows
// never link Qt Widgets.

namespace platform {

// Makes the Qt desktop the one desktop() gives (start-up calls it once a QApplication runs).
void installQtDesktop();

} // namespace platform
