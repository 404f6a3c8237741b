#pragma once
// The application frame: the file type table, the application object with its menu bar and
// its Close handler, and the start-up steps around the framework's own initialisation.

#include <QObject>
#include <string>

class QCoreApplication;

namespace platform {
class QuitSignals;
}

namespace quorel {

struct FileType {
    std::string name;
    std::string macType;
    std::string extension; // without the dot; empty for none
    std::string macCreator;
};

// The program's file types; built at start-up and used by nothing else.
struct FileTypes {
    static const FileType& pText();
    static void build();
};

// The application object. Qt has no application-wide menu bar on this platform, so it only
// holds the one menu bar description (referencing it builds it) and runs Event_Close when
// the application is about to end.
class App : public QObject {
public:
    explicit App(QCoreApplication& app);

    // Stops the ports window's thread and closes the ports window, then closes the main
    // window; each only when it is open. Creates no window.
    static void Event_Close();
};

// Start-up before the framework runs: the module defaults and the file type table.
void startupModules();
// Start-up once the framework runs: the application object, the windows' hooks for the
// protocol core, and the main window, created and opened. The App is parented to app.
App* startupWindows(QCoreApplication& app);
// One copy per settings file: true when this process may use "winmidi.ini" in the program's
// folder (the folder it lies in is locked for it, or cannot be locked at all); else the user is
// told that a copy already runs there and the program is asked to end with status 1.
bool takeSettingsFile();
// The program's start on app once the framework runs, for the program and the tests that run
// it whole: closing the ports window alone does not end the program, quitSignals (when given)
// quit as File > Quit does from here on, also inside start-up's message boxes, which they
// close; then takeSettingsFile and, when it allows, startupWindows (else nullptr: nothing is
// made, and the event loop ends at once).
App* startProgram(QCoreApplication& app, platform::QuitSignals* quitSignals);
// A quit asked for from outside the windows (a signal). It may come while a modal box, a
// chooser or the keypad waits, or in the middle of start-up: whatever waits on the user closes
// at once (and a box shown before the quit runs does not wait), and once start-up is done and
// no such loop is left on the stack, File > Quit's own handler runs on the main window, after
// which the main window closes and the program ends with status 0; with no main window open,
// the application quits at once. Code that was waiting on a box carries on first, on windows
// that are all still there.
void quitAsFileQuit();
// Runs the event loop until the program ends; gives the program's exit status: the loop's,
// but 0 once a quit signal came (such a quit is File > Quit's, whatever else asked to end the
// loop meanwhile).
int exec();

} // namespace quorel
