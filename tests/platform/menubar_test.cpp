/*
 * Checks the Quorel menu table and the menu bar built from it. The table is a single object whose
 * menu and item names come in a fixed order. The bar enables an item only when a handler is
 * registered for its name, with the quit item as the one exception, and triggering an item runs
 * only an enabled item's handler.
 */
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>
#include <gtest/gtest.h>

#include "platform/menubar.h"
#include "protocol/quorelmenu.h"

namespace {

// Looks an action up by its object name anywhere under the bar; yields null when no action has
// that name.
QAction* item(QMenuBar* bar, const char* name) { return bar->findChild<QAction*>(name); }

} // namespace

TEST(QuorelMenu, OneObjectWithFiveMenusAndTenItemsInOrder) {
    const auto& a = quorel::quorelMenu();
    // Two calls return the same address, so every caller shares one table.
    EXPECT_EQ(&a, &quorel::quorelMenu());
    std::vector<std::string> menus, items;
    for (const auto& m : a) {
        menus.push_back(m.name);
        for (const auto& i : m.items)
            items.push_back(i.name);
    }
    EXPECT_EQ(menus, (std::vector<std::string>{"FileMenu", "PortsMenu", "RefreshMenu", "TestMenu",
                                               "HelpMenu"}));
    EXPECT_EQ(items, (std::vector<std::string>{"FileQuit", "ViewMidiPorts", "ViewAdvanced",
                                               "ViewTrackArm", "RefreshUPDConfig",
                                               "RefreshRevision", "TestGPout", "TestRQGPIO",
                                               "TestRqRevision", "HelpManuals"}));
}

TEST(QuorelMenu, BarEnablesExactlyTheRegisteredItems) {
    QWidget w;
    int manuals = 0;
    // Only HelpManuals gets a handler; it counts its calls and returns true.
    QMenuBar* bar = platform::buildMenuBar(quorel::quorelMenu(),
                                           {{"HelpManuals", [&] { return ++manuals > 0; }}}, &w);
    ASSERT_NE(item(bar, "HelpManuals"), nullptr);
    EXPECT_TRUE(item(bar, "HelpManuals")->isEnabled());
    EXPECT_FALSE(item(bar, "ViewAdvanced")->isEnabled());
    // FileQuit has no registered handler here, yet it is enabled.
    EXPECT_TRUE(item(bar, "FileQuit")->isEnabled()) << "the quit item quits in any window";
    EXPECT_EQ(item(bar, "TestGPout")->shortcut(), QKeySequence("Ctrl+F2"));
    item(bar, "HelpManuals")->trigger();
    item(bar, "ViewAdvanced")->trigger();
    // Triggering a disabled QAction does nothing, so only the HelpManuals trigger counts and the
    // total stays at 1.
    EXPECT_EQ(manuals, 1);
}
