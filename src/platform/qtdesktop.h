#pragma once
// The desktop seam (desktop.h) on Qt Widgets: real modal message boxes, file dialogs and the
// system's default viewer. Kept out of the platform core so the layers below the windows
// never link Qt Widgets.

namespace platform {

// Makes the Qt desktop the one desktop() gives (start-up calls it once a QApplication runs).
void installQtDesktop();

// While set, the Qt desktop's dialogs wait on nobody: a message box's text goes to stderr and
// a chooser gives nothing. Set while the program is on its way out and its quit has not run.
void setDialogsDismissed(bool dismissed);

} // namespace platform
