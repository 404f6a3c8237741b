#pragma once
// Menus described once as data; each window builds its own Qt menu bar from the description
// and enables exactly the items it registered a handler for.

#include <functional>
#include <map>
#include <string>
#include <vector>

class QAction;
class QMenuBar;
class QWidget;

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

// A menu bar owned by parent, with every menu and item of menus in order; items without a
// handler are disabled, but for the quit item. Each QAction's objectName is the item's name
// (a menu's own action carries the menu's name).
QMenuBar* buildMenuBar(const MenuBarSpec& menus, const MenuHandlers& handlers, QWidget* parent);

// The menu or item of bar with that name (a menu as its own action); nullptr when the bar
// holds none or there is no bar.
QAction* menuItem(const QMenuBar* bar, const std::string& name);

} // namespace platform
