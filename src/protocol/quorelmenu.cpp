/*
 * Describes the one menu bar as data: five menus, each with a name, a label and items given by
 * name, label and shortcut.
 */
#include "protocol/quorelmenu.h"

namespace quorel {

// Only FileQuit gives a fourth field, set to true; in the labels, & marks the Qt mnemonic letter,
// as in &File and &View.
const platform::MenuBarSpec& quorelMenu() {
    // Ctrl stands for the Command key of the shortcuts' original platform.
    static const platform::MenuBarSpec bar = {
        {"FileMenu", "&File", {{"FileQuit", "Quit", "Ctrl+Q", true}}},
        {"PortsMenu",
         "&View",
         {{"ViewMidiPorts", "Midi Ports", ""},
          {"ViewAdvanced", "Advanced", ""},
          {"ViewTrackArm", "Track Arm", ""}}},
        {"RefreshMenu",
         "Refresh",
         {{"RefreshUPDConfig", "Update Config", ""}, {"RefreshRevision", "Revision", ""}}},
        {"TestMenu",
         "Test",
         {{"TestGPout", "GP Out", "Ctrl+F2"},
          {"TestRQGPIO", "RQ GPIO", "Ctrl+F3"},
          {"TestRqRevision", "Rq Revision", "Ctrl+F10"}}},
        {"HelpMenu", "Help", {{"HelpManuals", "Manuals", ""}}},
    };
    return bar;
}

} // namespace quorel
