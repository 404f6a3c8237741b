#pragma once
// Menus described once as data, free of any widget: the protocol core describes the program's
// menu bar with these, and each window builds its Qt bar from the description (menubar.h).

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace platform {

struct MenuItemSpec {
    std::string name;     // the name handlers are registered under
    std::string text;     // what the item shows
    std::string shortcut; // portable text, e.g. "Ctrl+Q"; empty for none
    // The application's quit item: in a window that registers no handler for it, it still
    // quits the application (whose close handling then runs), as desktop users expect.
    bool quit = false;
};

struct MenuSpec {
    std::string name;
    std::string text;
    std::vector<MenuItemSpec> items;
};

using MenuBarSpec = std::vector<MenuSpec>;

// Item name -> handler; a handler returns true when it handled the command.
using MenuHandlers = std::map<std::string, std::function<bool()>>;

} // namespace platform
