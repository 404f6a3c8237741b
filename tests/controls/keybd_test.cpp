#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <gtest/gtest.h>

#include "controls/kelkey.h"
#include "controls/keybd.h"
#include "controls/screenplace.h"
#include "protocol/config.h"
#include "support/fakes.h"

namespace {

void dropKeypad() {
    if (keybd::isOpen()) delete &keybd::instance();
}

// A fresh keypad over an empty settings table, gone again afterwards.
class Keypad : public ::testing::Test {
  protected:
    void SetUp() override {
        dropKeypad();
        config::reset();
    }
    void TearDown() override {
        dropKeypad();
        config::reset();
    }
    static keybd& k() { return keybd::instance(); }
    static void press(int qtkey, const QString& text = {}) {
        QKeyEvent e(QEvent::KeyPress, qtkey, Qt::NoModifier, text);
        QCoreApplication::sendEvent(k().poz, &e);
    }
    static void digit(char d) { press(Qt::Key_0 + (d - '0'), QString(QChar(d))); }
    static void mousedown(QWidget* w) {
        QMouseEvent e(QEvent::MouseButtonPress, QPointF(3, 3), QPointF(3, 3), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(w, &e);
    }
    // Waits (inside whatever loop runs) until w is the active window, at most two seconds.
    static bool waitActive(QWidget& w) {
        for (int i = 0; i < 400 && !w.isActiveWindow(); ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (!w.isActiveWindow()) QThread::msleep(5);
        }
        return w.isActiveWindow();
    }
    // Waits (inside whatever loop runs) until done() holds, at most two seconds.
    static bool waitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 400 && !done(); ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (!done()) QThread::msleep(5);
        }
        return done();
    }
    // Shows the keypad modally from an active caller window, as the Locate key does, and
    // runs `during` inside the modal loop once the keypad is the active window.
    static void modal(std::function<void()> during) {
        QWidget caller;
        caller.setWindowTitle("caller");
        caller.show();
        caller.activateWindow();
        ASSERT_TRUE(waitActive(caller));
        bool ran = false;
        QTimer::singleShot(0, [&] {
            ran = true;
            EXPECT_TRUE(waitActive(k()));
            during();
            // A safety net: never leave a test hanging in the loop.
            if (k().isVisible()) k().hide();
        });
        k().ShowModal();
        EXPECT_TRUE(ran);
    }
    static const std::string& text() { return k().poz->caption; }
};

} // namespace

TEST_F(Keypad, OpensWithItsLayout) {
    EXPECT_FALSE(keybd::isOpen());
    keybd& w = k();
    EXPECT_TRUE(keybd::isOpen());
    EXPECT_EQ(&k(), &w);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.windowTitle(), "Keyboard");
    EXPECT_EQ(w.size(), QSize(182, 257));
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
    EXPECT_FALSE(w.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMinMaxButtonsHint);
    EXPECT_EQ(text(), "00:00:00:00");
    EXPECT_EQ(w.poz->geometry(), QRect(40, 10, 103, 28));
    EXPECT_EQ(w.poz->textsize, 16);
    EXPECT_TRUE(w.poz->highlight);
    EXPECT_EQ(w.poz->offcolor, QColor(0xFF, 0xFF, 0xFF));
    EXPECT_EQ(w.kabort->caption, "Abort");
    EXPECT_TRUE(w.kabort->lit);
    EXPECT_EQ(w.kabort->litcolor, QColor(0xFF, 0, 0));
    EXPECT_EQ(w.kok->caption, "OK");
    EXPECT_TRUE(w.kok->lit);
    EXPECT_EQ(w.kabort->textsize, 12);
    EXPECT_EQ(w.kok->textsize, 12);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(w.numk[i]->text(), QString::number(i));
    EXPECT_EQ(w.numk[5]->geometry(), QRect(68, 134, 45, 30));
    EXPECT_EQ(w.numk[0]->geometry(), QRect(67, 217, 45, 30));
    EXPECT_TRUE(w.kvalid);
    EXPECT_EQ(w.poz->focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(w.numk[3]->focusPolicy(), Qt::NoFocus);
}

TEST_F(Keypad, DigitsAfterActivationFillMinutesToFrames) {
    k().poz->setcaption("11:22:33:44");
    k().Event_Activate();
    EXPECT_EQ(k().cursor, 3);
    EXPECT_EQ(k().poz->kursor, 3);
    EXPECT_FALSE(k().kvalid);
    // Each digit lands at the cursor: 3, 4, 6, 7, 9, 10, then 10 again.
    const std::vector<std::pair<char, const char*>> steps = {
        {'1', "11:12:33:44"}, {'2', "11:12:33:44"}, {'3', "11:12:33:44"}, {'4', "11:12:34:44"},
        {'5', "11:12:34:54"}, {'6', "11:12:34:56"}, {'7', "11:12:34:57"},
    };
    const std::vector<int> cursors = {4, 6, 7, 9, 10, 10, 10};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        digit(steps[i].first);
        EXPECT_EQ(text(), steps[i].second) << i;
        EXPECT_EQ(k().cursor, cursors[i]) << i;
        EXPECT_EQ(k().poz->kursor, cursors[i]) << i;
    }
}

TEST_F(Keypad, DigitsAfterResetFillEveryField) {
    k().poz->setcaption("99:99:99:99");
    k().Event_Activate();
    k().BevelButton4->click();
    EXPECT_EQ(text(), "00:00:00:00");
    EXPECT_EQ(k().cursor, 0);
    for (char d : std::string("12345678"))
        k().numk[d - '0']->click();
    EXPECT_EQ(text(), "12:34:56:78");
    EXPECT_EQ(k().cursor, 10);
}

// Whatever mix of moves and digits, the colons stay and the cursor never rests on one.
TEST_F(Keypad, CursorNeverRestsOnAColon) {
    k().Event_Activate();
    const std::string walk = "<<<<<9>>8<7>>>>>>>>>6<<<<5<<<<<<<<<<4>3>2>1>0";
    for (char c : walk) {
        if (c == '<')
            press(Qt::Key_Left);
        else if (c == '>')
            k().BevelButton7->click();
        else
            digit(c);
        EXPECT_TRUE(k().cursor >= 0 && k().cursor <= 10) << k().cursor;
        EXPECT_NE(k().cursor % 3, 2) << k().cursor;
        EXPECT_EQ(text()[2], ':');
        EXPECT_EQ(text()[5], ':');
        EXPECT_EQ(text()[8], ':');
        EXPECT_EQ(text().size(), 11u);
    }
}

TEST_F(Keypad, CursorAtTheEnds) {
    k().Event_Activate();
    k().BevelButton4_Action();
    k().poz->setkursor(0);
    int before = k().poz->redrawCount();
    press(Qt::Key_Left);
    EXPECT_EQ(k().cursor, 0);
    EXPECT_EQ(k().poz->redrawCount(), before); // the arrow key does not redraw
    k().BevelButton6->click();
    EXPECT_EQ(k().cursor, 0);
    EXPECT_EQ(k().poz->redrawCount(), before + 1); // "<" always does

    for (int i = 0; i < 12; ++i)
        press(Qt::Key_Right);
    EXPECT_EQ(k().cursor, 10);
    k().BevelButton7->click();
    EXPECT_EQ(k().cursor, 10);
}

// Reset on a text that already reads zero moves the cursor without redrawing the block.
TEST_F(Keypad, ResetOnZeroRedrawsNothing) {
    k().Event_Activate();
    const int before = k().poz->redrawCount();
    k().BevelButton4->click();
    EXPECT_EQ(k().cursor, 0);
    EXPECT_EQ(k().poz->kursor, 0);
    EXPECT_EQ(k().poz->redrawCount(), before);
    digit('2');
    EXPECT_EQ(text(), "20:00:00:00");
}

TEST_F(Keypad, OneFrameSteps) {
    struct Case {
        const char* from;
        int key; // a Qt key, or 0 for the "+" button and 1 for "-"
        const char* to;
    } cases[] = {
        {"23:59:59:24", 0, "00:00:00:00"}, {"23:59:59:24", Qt::Key_Up, "00:00:00:00"},
        {"00:00:00:00", 1, "23:59:59:24"}, {"00:00:00:00", Qt::Key_Down, "23:59:59:24"},
        {"00:00:00:99", 0, "00:00:04:00"}, {"01:02:03:04", 1, "01:02:03:03"},
    };
    for (const Case& c : cases) {
        k().poz->setcaption(c.from);
        k().Event_Activate();
        if (c.key == 0)
            k().incpoz->click();
        else if (c.key == 1)
            k().decpoz->click();
        else
            press(c.key);
        EXPECT_EQ(text(), c.to) << c.from << " " << c.key;
        EXPECT_EQ(k().cursor, 3);
    }
}

TEST_F(Keypad, KeysOutsideTheMapAreIgnored) {
    k().poz->setcaption("01:02:03:04");
    k().Event_Activate();
    press(Qt::Key_A, "a");
    press(Qt::Key_Space, " ");
    press(Qt::Key_Shift);
    k().kdown("");
    EXPECT_EQ(text(), "01:02:03:04");
    EXPECT_EQ(k().cursor, 3);
    EXPECT_FALSE(k().kvalid);
}

TEST_F(Keypad, ModalShowEndsWithTheChoice) {
    struct Case {
        const char* how;
        bool kvalid;
    } cases[] = {
        {"Return", true}, {"Enter", true}, {"Escape", false}, {"OK", true}, {"Abort", false}};
    for (const Case& c : cases) {
        const std::string how = c.how;
        k().poz->setcaption("10:00:00:00");
        k().kvalid = !c.kvalid;
        modal([&] {
            // Activation: kvalid false, the cursor on the first minutes digit.
            EXPECT_TRUE(k().isVisible());
            EXPECT_FALSE(k().kvalid) << how;
            EXPECT_EQ(k().cursor, 3) << how;
            EXPECT_TRUE(k().poz->hasFocus()) << how;
            digit('3');
            if (how == "Return")
                press(Qt::Key_Return, "\r");
            else if (how == "Enter")
                press(Qt::Key_Enter, "\r");
            else if (how == "Escape")
                press(Qt::Key_Escape, "\x1B");
            else if (how == "OK")
                mousedown(k().kok);
            else
                mousedown(k().kabort);
        });
        EXPECT_FALSE(k().isVisible()) << how;
        EXPECT_TRUE(keybd::isOpen()) << how; // hidden, not closed
        EXPECT_EQ(k().kvalid, c.kvalid) << how;
        EXPECT_EQ(text(), "10:30:00:00") << how;
    }
}

// Coming back from minimised is coming back to the keypad: the entry starts again as at
// every activation, so the next digit does not land where an earlier one left the cursor.
TEST_F(Keypad, RestoredFromMinimisedStartsTheEntryAgain) {
    k().poz->setcaption("10:20:30:40");
    modal([] {
        for (char d : std::string("123"))
            digit(d);
        ASSERT_EQ(k().cursor, 7);
        QWindow* window = k().windowHandle();
        window->showMinimized();
        EXPECT_TRUE(waitFor([] { return k().isMinimized(); }));
        window->showNormal();
        EXPECT_TRUE(waitFor([] { return !k().isMinimized(); }));
        EXPECT_TRUE(waitActive(k()));
        EXPECT_FALSE(k().kvalid);
        EXPECT_EQ(k().cursor, 3);
        EXPECT_EQ(k().poz->kursor, 3);
        EXPECT_TRUE(k().poz->hasFocus());
        digit('5');
        press(Qt::Key_Return, "\r");
    });
    EXPECT_TRUE(k().kvalid);
    EXPECT_EQ(text(), "10:52:30:40");
}

TEST_F(Keypad, SecondShowStartsAtTheCallersText) {
    modal([] {
        press(Qt::Key_Right);
        press(Qt::Key_Right);
        press(Qt::Key_Escape, "\x1B");
    });
    EXPECT_EQ(k().cursor, 6);
    k().poz->setcaption("05:06:07:08");
    modal([] {
        EXPECT_EQ(text(), "05:06:07:08");
        EXPECT_EQ(k().cursor, 3);
        EXPECT_EQ(k().poz->kursor, 3);
        press(Qt::Key_Return, "\r");
    });
    EXPECT_TRUE(k().kvalid);
}

TEST_F(Keypad, PositionKeptInTheSettings) {
    config::putconfig("Keyboard_left", 123);
    config::putconfig("Keyboard_top", 77);
    EXPECT_EQ(k().pos(), QPoint(123, 77));

    k().move(301, 202);
    keybd::closeAtQuit();
    EXPECT_FALSE(keybd::isOpen());
    EXPECT_EQ(config::getstring("Keyboard_left"), "301");
    EXPECT_EQ(config::getstring("Keyboard_top"), "202");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    EXPECT_EQ(k().pos(), QPoint(301, 202)); // a new keypad, placed from the table
}

TEST_F(Keypad, OnlyTheStoredEdgeMoves) {
    const QPoint unplaced = k().pos(); // wherever a keypad without a stored place starts
    dropKeypad();
    config::putconfig("keyboard_LEFT", unplaced.x() + 40); // letter case does not matter
    EXPECT_EQ(k().pos(), QPoint(unplaced.x() + 40, unplaced.y()));
    dropKeypad();
    config::reset();
    config::putconfig("Keyboard_top", unplaced.y() + 66);
    EXPECT_EQ(k().pos(), QPoint(unplaced.x(), unplaced.y() + 66));
}

TEST_F(Keypad, PositionSurvivesTheSettingsFile) {
    testsupport::TempProgramFolder folder;
    config::initconfig("winmidi.ini");
    k().move(250, 140);
    keybd::closeAtQuit();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    config::saveconfig();
    config::reset();
    config::initconfig("winmidi.ini");
    EXPECT_EQ(k().pos(), QPoint(250, 140));
}

// A stored place is taken as far as the screen allows: the keypad opens wholly on the
// screen's available area, moved no further than that needs.
TEST_F(Keypad, StoredPlaceIsMovedOntoTheScreen) {
    ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const struct {
        const char* what;
        QPoint stored;
        // Where the frame's corner ends up, from the frame's size.
        std::function<QPoint(QSize)> expected;
    } cases[] = {
        {"on the screen", area.topLeft() + QPoint(40, 30),
         [&](QSize) { return area.topLeft() + QPoint(40, 30); }},
        {"far above and left", QPoint(-5000, -5000), [&](QSize) { return area.topLeft(); }},
        {"far below", QPoint(area.x() + 60, 90000),
         [&](QSize f) { return QPoint(area.x() + 60, area.bottom() + 1 - f.height()); }},
        {"half over the right edge", QPoint(area.right() - 50, area.y() + 20),
         [&](QSize f) { return QPoint(area.right() + 1 - f.width(), area.y() + 20); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dropKeypad();
        config::putconfig("Keyboard_left", c.stored.x());
        config::putconfig("Keyboard_top", c.stored.y());
        QRect frame;
        modal([&] {
            frame = k().frameGeometry();
            press(Qt::Key_Escape, "\x1B");
        });
        EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y();
        EXPECT_EQ(frame.topLeft(), c.expected(frame.size()));
    }
}

// The screen that holds most of the window's frame, else the nearest; moved only as far as
// needed for the whole frame, title bar included, to show.
TEST(ScreenPlace, NearestScreenAndLeastMove) {
    const QList<QRect> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    const QList<QRect> small{{0, 0, 1280, 800}};
    const QSize pad(182, 257);
    const QMargins titled(1, 20, 1, 1); // a title bar and a one-pixel border
    const struct {
        QList<QRect> screens;
        QPoint at;
        QSize size;
        QPoint to;
        QMargins frame = {};
    } cases[] = {
        // Far off a small screen: the frame (184 x 278) ends at its bottom right corner, so the
        // keypad's foot shows too.
        {small, {5000, 3000}, pad, {1096, 522}, titled},
        {small, {5000, 3000}, pad, {1098, 543}},         // without a frame
        {small, {100, -50}, pad, {100, 0}, titled},      // the title bar above the screen
        {small, {100, 700}, pad, {100, 522}, titled},    // the foot below it
        {small, {400, 300}, pad, {400, 300}, titled},    // wholly on it already
        {small, {-10, 10}, {1400, 900}, {0, 0}, titled}, // larger than the screen
        {two, {1900, 100}, pad, {1920, 100}, titled},    // more of the frame on the right one
        {two, {100, 100}, pad, {100, 100}},
        {two, {1800, 100}, pad, {1738, 100}},  // more of it on the left screen
        {two, {1900, 100}, pad, {1920, 100}},  // more of it on the right one
        {two, {2500, 1000}, pad, {2500, 767}}, // over the right screen's foot
        {two, {2500, 1500}, pad, {2500, 767}}, // below the right screen: nearest
        {two, {-3000, 2000}, pad, {0, 823}},   // off every screen, nearest the left one
        {two, {1900, 1060}, pad, {1738, 823}}, // under both, nearer the left screen's corner
        {{{0, 0, 800, 600}}, {50, 50}, {1000, 700}, {0, 0}},    // larger than the screen
        {{{-1280, 200, 1280, 800}}, {-5, 0}, pad, {-182, 200}}, // a screen left of the origin
        {{}, {-9000, 9000}, pad, {-9000, 9000}},                // no screens: left alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.at.x()) + "," + std::to_string(c.at.y()));
        EXPECT_EQ(controls::ontoNearestScreen(c.at, c.size, c.frame, c.screens), c.to);
    }
}

TEST_F(Keypad, IsOpenNeverCreates) {
    EXPECT_FALSE(keybd::isOpen());
    EXPECT_FALSE(keybd::isOpen());
    k();
    EXPECT_TRUE(keybd::isOpen());
}

TEST_F(Keypad, MenuHandlersAnswerButDoNothing) {
    ASSERT_EQ(k().menuHandlers.size(), 2u);
    EXPECT_TRUE(k().menuHandlers.at("Untitled1")());
    EXPECT_TRUE(k().menuHandlers.at("Untitled")());
}

TEST_F(Keypad, Render) {
    k().poz->setcaption("01:23:45:12");
    k().Event_Activate();
    press(Qt::Key_Right);
    const QString file = QString::fromStdString(testsupport::outputFolder()) + "/keybd.png";
    EXPECT_TRUE(k().grab().save(file));
}
