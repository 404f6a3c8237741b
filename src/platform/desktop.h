#pragma once
// The seams to the desktop: modal message boxes, open-file choosers, "open with the default
// application" and the program's folder. No widget in sight, so the layers that must not pull
// in Qt Widgets reach dialogs through here: start-up installs the Qt implementation
// (qtdesktop.h) and tests install a recorder, so nothing blocks on a modal dialog.

#include <optional>
#include <string>

namespace platform {

struct FileChooserRequest {
    std::string title;       // dialog title
    std::string startFolder; // folder the dialog opens in
    std::string typeName;    // file type name, e.g. "binary"
    std::string extension;   // without the dot, e.g. "bin"
};

class Desktop {
public:
    virtual ~Desktop() = default;
    // A modal message box with one OK button.
    virtual void messageBox(const std::string& text) = 0;
    // The chosen file's absolute path, or nothing when the user cancels.
    virtual std::optional<std::string> chooseOpenFile(const FileChooserRequest& request) = 0;
    // Hands the file to the system's viewer; false when that failed.
    virtual bool openWithDefaultApplication(const std::string& path) = 0;
};

// The Desktop in use: the one a test installed, else the one start-up installed, else a
// headless one that writes message boxes to stderr and cancels every chooser.
Desktop& desktop();
// Installs d (not owned) over the start-up one; nullptr puts the start-up one back.
void setDesktop(Desktop* d);
// The start-up's Desktop (not owned); nullptr leaves the headless one.
void setDefaultDesktop(Desktop* d);

// The folder that holds files named without a folder ("winmidi.ini", "midiio.txt"):
// the executable's folder unless set (tests point it at a temporary folder).
std::string programFolder();
void setProgramFolder(const std::string& folder);
// programFolder() joined with name.
std::string programFile(const std::string& name);

// The user's documents folder, else the home folder.
std::string documentsFolder();

} // namespace platform
