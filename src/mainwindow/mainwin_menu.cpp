// What every item of the menu bar does while the main window is in front. Handlers are
// registered by item name once, as the window is made; each returns true, handled.

#include <QAction>
#include <QGroupBox>
#include <QMenuBar>
#include <QMetaObject>

#include "controls/led8h.h"
#include "controls/trackarmf.h"
#include "mainwindow/mainwin.h"
#include "protocol/kelsr.h"
#include "protocol/midisr.h"
#include "protocol/windowapi.h"

namespace mainwindow {

platform::MenuHandlers main::AddMenuHandlers() {
    // The menu bar is built before the controls exist; the handlers only run later.
    return {
        {"ViewMidiPorts", [this] { return _ViewMidiPorts_Action(); }},
        {"RefreshUPDConfig", [this] { return _RefreshUPDConfig_Action(); }},
        {"RefreshRevision", [this] { return _RefreshRevision_Action(); }},
        {"ViewAdvanced", [this] { return _ViewAdvanced_Action(); }},
        {"HelpManuals", [this] { return _HelpManuals_Action(); }},
        {"TestRqRevision", [this] { return _TestRqRevision_Action(); }},
        {"FileQuit", [this] { return _FileQuit_Action(); }},
        {"TestGPout", [this] { return _TestGPout_Action(); }},
        {"TestRQGPIO", [this] { return _TestRQGPIO_Action(); }},
        {"ViewTrackArm", [this] { return _ViewTrackArm_Action(); }},
    };
}

bool main::_ViewMidiPorts_Action() {
    quorel::midiio().showWindow();
    return true;
}

bool main::_RefreshUPDConfig_Action() {
    midisr::rqallconfig();
    return true;
}

bool main::_RefreshRevision_Action() {
    midisr::cmd7e(0x11);
    return true;
}

bool main::_ViewAdvanced_Action() {
    midisr::rqallconfig();
    // The width is the only record of the view: the RS-422 group's left edge lies outside
    // the compact window and inside the advanced one.
    const QRect rs = windowRect(rs422box);
    if (Width() < rs.left())
        setWidth(rs.left() + rs.width() + 4);
    else
        setWidth(windowRect(gb1).left() + gb1->width() + 4);
    return true;
}

bool main::_HelpManuals_Action() {
    kelsr::openpdffile();
    return true;
}

bool main::_TestRqRevision_Action() {
    midisr::cmd7e(0x11);
    return true;
}

bool main::_FileQuit_Action() {
    quitSteps();
    // A Quit item ends the program. Once this handler has returned, the main window closes
    // as if by its close box, and its Close handler quits.
    QMetaObject::invokeMethod(
        this, [this] { close(); }, Qt::QueuedConnection);
    return true;
}

bool main::_TestGPout_Action() {
    // Its display raises gpout's action, which sends the byte while the output is open.
    gpout->testout();
    return true;
}

bool main::_TestRQGPIO_Action() {
    midisr::cmd7e(0x14);
    return true;
}

bool main::_ViewTrackArm_Action() {
    trackarmf& w = trackarmf::instance();
    if (w.isVisible())
        w.hide();
    else
        w.show();
    return true;
}

QAction* main::FileMenu() const {
    return platform::menuItem(menuBar(), "FileMenu");
}
QAction* main::FileQuit() const {
    return platform::menuItem(menuBar(), "FileQuit");
}
QAction* main::PortsMenu() const {
    return platform::menuItem(menuBar(), "PortsMenu");
}
QAction* main::ViewMidiPorts() const {
    return platform::menuItem(menuBar(), "ViewMidiPorts");
}
QAction* main::ViewAdvanced() const {
    return platform::menuItem(menuBar(), "ViewAdvanced");
}
QAction* main::ViewTrackArm() const {
    return platform::menuItem(menuBar(), "ViewTrackArm");
}
QAction* main::RefreshMenu() const {
    return platform::menuItem(menuBar(), "RefreshMenu");
}
QAction* main::RefreshUPDConfig() const {
    return platform::menuItem(menuBar(), "RefreshUPDConfig");
}
QAction* main::RefreshRevision() const {
    return platform::menuItem(menuBar(), "RefreshRevision");
}
QAction* main::TestMenu() const {
    return platform::menuItem(menuBar(), "TestMenu");
}
QAction* main::TestGPout() const {
    return platform::menuItem(menuBar(), "TestGPout");
}
QAction* main::TestRQGPIO() const {
    return platform::menuItem(menuBar(), "TestRQGPIO");
}
QAction* main::TestRqRevision() const {
    return platform::menuItem(menuBar(), "TestRqRevision");
}
QAction* main::HelpMenu() const {
    return platform::menuItem(menuBar(), "HelpMenu");
}
QAction* main::HelpManuals() const {
    return platform::menuItem(menuBar(), "HelpManuals");
}
QAction* main::UntitledMenu1() const {
    return platform::menuItem(menuBar(), "UntitledMenu1");
}

} // namespace mainwindow
