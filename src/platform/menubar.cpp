/*
 * Turns the widget-free menu description into a Qt menu bar and wires each item to the handler
 * registered under its name. The objectNames it sets let menuItem() find any menu or item again
 * later.
 */
#include "platform/menubar.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

#include "platform/quitsignals.h"

namespace platform {

QMenuBar* buildMenuBar(const MenuBarSpec& menus, const MenuHandlers& handlers, QWidget* parent) {
    auto* bar = new QMenuBar(parent);
    for (const MenuSpec& m : menus) {
        QMenu* menu = bar->addMenu(QString::fromStdString(m.text));
        menu->setObjectName(QString::fromStdString(m.name));
        // The menu's own action carries the name too, so menuItem() can return a menu as an
        // action.
        menu->menuAction()->setObjectName(QString::fromStdString(m.name));
        for (const MenuItemSpec& it : m.items) {
            QAction* a = menu->addAction(QString::fromStdString(it.text));
            a->setObjectName(QString::fromStdString(it.name));
            if (!it.shortcut.empty())
                a->setShortcut(QKeySequence(QString::fromStdString(it.shortcut)));
            const auto h = handlers.find(it.name);
            if (h != handlers.end()) {
                std::function<bool()> fn = h->second;
                // fn is copied into the lambda, so it outlives the handlers map. The action is the
                // context, so the connection dies with it. The handler's bool is dropped.
                QObject::connect(a, &QAction::triggered, a, [fn] { fn(); });
            } else if (it.quit) {
                // Queued, so the menu has closed; the application's end then runs the main
                // window's own quit.
                QObject::connect(
                    a, &QAction::triggered, a, [] { requestQuit(0); }, Qt::QueuedConnection);
            }
            // Enabled when it has a handler or is the quit item.
            a->setEnabled(h != handlers.end() || it.quit);
        }
    }
    return bar;
}

QAction* menuItem(const QMenuBar* bar, const std::string& name) {
    // findChild searches through the menus under the bar as well.
    return bar ? bar->findChild<QAction*>(QString::fromStdString(name)) : nullptr;
}

} // namespace platform
