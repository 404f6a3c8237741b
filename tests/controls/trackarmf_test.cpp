/*
 * Tests trackarmf, a single window holding one recpanel, reached through instance() and checked
 * with isOpen(): how it is created, toggled from the View menu, destroyed by its close box and
 * rendered to images. The fixture deletes any open instance before and after each test, so each
 * begins with no window and instance() builds a new one.
 */
#include <QAction>
#include <QCoreApplication>
#include <QMenuBar>
#include <QMouseEvent>
#include <gtest/gtest.h>

#include "controls/kelkey.h"
#include "controls/recpanel.h"
#include "controls/trackarmf.h"
#include "support/fakes.h"

namespace {

// Deleting the instance is what makes isOpen() false and lets the next instance() build afresh.
void dropWindow() {
    if (trackarmf::isOpen()) delete &trackarmf::instance();
}

class TrackArm : public ::testing::Test {
  protected:
    void SetUp() override { dropWindow(); }
    void TearDown() override { dropWindow(); }

    // What View > Track Arm does.
    static void viewTrackArm() {
        if (trackarmf::instance().isVisible())
            trackarmf::instance().hide();
        else
            trackarmf::instance().show();
    }
    // Sends only a left press at (2, 2) straight to the key, with no release; the tests rely on
    // the keys acting on the press.
    static void click(kelkey* k) {
        QMouseEvent e(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(k, &e);
    }
};

} // namespace

TEST_F(TrackArm, CreatedHiddenWithItsPanel) {
    EXPECT_FALSE(trackarmf::isOpen());
    // Asking twice shows that isOpen itself creates nothing.
    EXPECT_FALSE(trackarmf::isOpen());
    trackarmf& w = trackarmf::instance();
    EXPECT_TRUE(trackarmf::isOpen());
    EXPECT_EQ(&trackarmf::instance(), &w);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.windowTitle(), "TrackArm Cmds");
    EXPECT_EQ(w.size(), QSize(228, 281));
    // Fixed size, no zoom box; close and minimise boxes.
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowMinimizeButtonHint);

    ASSERT_NE(w.recpanel1, nullptr);
    EXPECT_EQ(w.recpanel1->objectName(), "recpanel1");
    EXPECT_EQ(w.recpanel1->geometry(), QRect(4, 26, 220, 116));
    EXPECT_EQ(w.recpanel1->kelk[23]->geometry(), QRect(196, 96, 24, 20)); // laid out on open
    EXPECT_TRUE(w.recpanel1->Editoff->lit);

    // The window shows the program's menu bar but answers none of its items; only the quit
    // item, which quits the application in any window, stays enabled.
    ASSERT_NE(w.menubar, nullptr);
    // Submenu entries and actions without an object name are skipped, and at least one named item
    // must be seen.
    const auto actions = w.menubar->findChildren<QAction*>();
    int items = 0;
    for (QAction* a : actions) {
        if (a->menu() || a->objectName().isEmpty()) continue;
        ++items;
        EXPECT_EQ(a->isEnabled(), a->objectName() == "FileQuit") << a->objectName().toStdString();
    }
    EXPECT_GT(items, 0);
}

TEST_F(TrackArm, ViewTrackArmTogglesTheSameWindow) {
    viewTrackArm();
    trackarmf& w = trackarmf::instance();
    EXPECT_TRUE(w.isVisible());
    // Pressing key 2 lights it, sets 0x04 in reccmd[1] and marks newcmd; this survives hide and
    // show because the same window is reused.
    click(w.recpanel1->kelk[2]);
    viewTrackArm();
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(trackarmf::isOpen());
    viewTrackArm();
    EXPECT_EQ(&trackarmf::instance(), &w);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.recpanel1->reccmd[1], 0x04); // the panel kept its state
    EXPECT_TRUE(w.recpanel1->kelk[2]->lit);
    EXPECT_TRUE(w.recpanel1->newcmd);
}

TEST_F(TrackArm, CloseBoxDestroysItAndTheNextUseStartsAfresh) {
    viewTrackArm();
    trackarmf* first = &trackarmf::instance();
    click(first->recpanel1->ArmAll);
    click(first->recpanel1->editon);
    ASSERT_EQ(first->recpanel1->reccmd[0], 0xFF);
    // isOpen is false as soon as close returns; running the deferred deletes then removes the old
    // window before a new one is made.
    first->close();
    EXPECT_FALSE(trackarmf::isOpen());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    viewTrackArm();
    trackarmf& w = trackarmf::instance();
    EXPECT_TRUE(w.isVisible());
    recpanel& p = *w.recpanel1;
    EXPECT_EQ(p.reccmd, (std::array<uint8_t, 10>{}));
    EXPECT_FALSE(p.newcmd);
    EXPECT_FALSE(p.ArmAll->lit);
    EXPECT_FALSE(p.editon->lit);
    EXPECT_TRUE(p.Editoff->lit);
    EXPECT_FALSE(p.editonf);
}

// Saves two images to the output folder: the window after some keys and editon are pressed, and a
// separate recpanel at its design size after ArmAll_MouseDown.
TEST_F(TrackArm, Render) {
    trackarmf& w = trackarmf::instance();
    recpanel& p = *w.recpanel1;
    click(p.areck[4]);
    click(p.kelk[0]);
    click(p.kelk[8]);
    click(p.kelk[23]);
    click(p.editon);
    const std::string dir = testsupport::outputFolder();
    EXPECT_TRUE(w.grab().save(QString::fromStdString(dir + "/trackarmf.png")));

    recpanel big;
    big.resize(recpanel::designWidth, recpanel::designHeight);
    big.Event_Open();
    big.ArmAll_MouseDown(0, 0);
    EXPECT_TRUE(big.grab().save(QString::fromStdString(dir + "/recpanel.png")));
}
