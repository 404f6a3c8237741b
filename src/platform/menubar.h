#pragma once
// Each window builds its own Qt menu bar from the one description (menudescription.h) and enables
// exactly the items it registered a handler for.

#include <string>

#include "platform/menudescription.h"

class QAction;
class QMenuBar;
class QWidget;

namespace platform {

// A menu bar owned by parent, with every menu and item of menus in order; items without a
// handler are disabled, but for the quit item, which then asks to quit (requestQuit). Each
// QAction's objectName is the item's name (a menu's own action carries the menu's name).
QMenuBar* buildMenuBar(const MenuBarSpec& menus, const MenuHandlers& handlers, QWidget* parent);

// The menu or item of bar with that name (a menu as its own action); nullptr when the bar
// holds none or there is no bar.
QAction* menuItem(const QMenuBar* bar, const std::string& name);

} // namespace platform
