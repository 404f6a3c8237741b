// The menu items while the main window is in front, chosen through the window's own menu bar,
// with both windows over the loopback and the simulated box.

#include <QAction>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>

#include "boxlink_fixture.h"
#include "controls/led8h.h"
#include "mainwindow/app.h"

namespace boxlinktest {
namespace {

using Lines = std::vector<std::string>;

// Tests the main window's menu bar over the fixture's loopback and simulated box. Each test opens
// the window with the fixture's open(), finds items by object name and triggers them as a click
// would. It then checks what reached the box (after settle(), through takeReceived()), what the
// desktop stub showed or opened, and the window's own state. The fixture's box, desktop, quits and
// folder are shared across cases, so cases that reopen the window clear them between rounds.
// Window hooks installed with quorel::setWindowHooks wrap the real calls so a test can observe the
// moment they happen.
const Lines items = {"FileQuit",         "ViewMidiPorts",   "ViewAdvanced", "ViewTrackArm",
                     "RefreshUPDConfig", "RefreshRevision", "TestGPout",    "TestRQGPIO",
                     "TestRqRevision",   "HelpManuals"};

// The exact requests, in this order, that one configuration read sends; both Update Config and
// each Advanced toggle must produce these six lines.
const Lines configRead = {"F0 7E 7F 15 01 00 00 F7", "F0 7E 7F 16 01 00 00 F7",
                          "F0 7E 7F 16 01 08 00 F7", "F0 7E 7F 16 01 10 00 F7",
                          "F0 7E 7F 1C 01 00 00 F7", "F0 7E 7F 11 00 F7"};

class MenuTest : public BoxLinkFixture {
  protected:
    static QAction* item(mainwindow::main& w, const std::string& name) {
        // findChild searches every descendant of the menu bar by objectName and yields nullptr
        // when no action has that name.
        return w.menuBar()->findChild<QAction*>(QString::fromStdString(name));
    }
    // Chooses the item as the user does; it must be there and enabled.
    static void choose(mainwindow::main& w, const std::string& name) {
        QAction* a = item(w, name);
        // A fatal ASSERT inside this void helper returns only from the helper, so the calling test
        // goes on after a missing or disabled item.
        ASSERT_NE(a, nullptr) << name;
        ASSERT_TRUE(a->isEnabled()) << name;
        a->trigger();
    }
    std::string settingsText() const {
        QFile f(QString::fromStdString(folder.file("winmidi.ini")));
        // A missing settings file reads as "(none)", so a later find() for a key fails instead of
        // the test stopping here.
        if (!f.open(QIODevice::ReadOnly)) return "(none)";
        return f.readAll().toStdString();
    }
};

TEST_F(MenuTest, EveryItemHasTheMainWindowsHandler) {
    mainwindow::main& w = open();
    const platform::MenuHandlers handlers = w.AddMenuHandlers();
    // Equal sizes plus each name being contained means the handler set is exactly the ten items,
    // as long as items holds no duplicates.
    EXPECT_EQ(handlers.size(), items.size());
    for (const std::string& name : items) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(handlers.contains(name));
        ASSERT_NE(item(w, name), nullptr);
        EXPECT_TRUE(item(w, name)->isEnabled());
    }
}

TEST_F(MenuTest, AccessorsFindTheBarsMenusAndItemsByName) {
    mainwindow::main& w = open();
    // Each entry pairs an accessor, called through a pointer to member, with the caption it must
    // return; only File and View carry the '&' mnemonic marker.
    const std::vector<std::pair<QAction* (mainwindow::main::*)() const, const char*>> entries = {
        {&mainwindow::main::FileMenu, "&File"},
        {&mainwindow::main::FileQuit, "Quit"},
        {&mainwindow::main::PortsMenu, "&View"},
        {&mainwindow::main::ViewMidiPorts, "Midi Ports"},
        {&mainwindow::main::ViewAdvanced, "Advanced"},
        {&mainwindow::main::ViewTrackArm, "Track Arm"},
        {&mainwindow::main::RefreshMenu, "Refresh"},
        {&mainwindow::main::RefreshUPDConfig, "Update Config"},
        {&mainwindow::main::RefreshRevision, "Revision"},
        {&mainwindow::main::TestMenu, "Test"},
        {&mainwindow::main::TestGPout, "GP Out"},
        {&mainwindow::main::TestRQGPIO, "RQ GPIO"},
        {&mainwindow::main::TestRqRevision, "Rq Revision"},
        {&mainwindow::main::HelpMenu, "Help"},
        {&mainwindow::main::HelpManuals, "Manuals"}};
    for (const auto& [accessor, text] : entries) {
        QAction* a = (w.*accessor)();
        ASSERT_NE(a, nullptr) << text;
        EXPECT_EQ(a->text().toStdString(), text);
    }
    // The unnamed menu slot must stay empty.
    EXPECT_EQ(w.UntitledMenu1(), nullptr);
}

// One request item: the lines the box must receive for it, and a predicate that turns true once
// the box's answer is shown in the window.
struct RequestCase {
    const char* item;
    Lines sent;
    std::function<bool(mainwindow::main&)> answered;
};

TEST_F(MenuTest, RequestsReachTheBoxAndItsAnswersTheWindow) {
    const std::vector<RequestCase> cases = {
        {"RefreshRevision",
         {"F0 7E 7F 11 00 F7"},
         [](mainwindow::main& w) {
             // Traced from box.revision below: bytes 2–3 give 07.08, bytes 4–5 give 09.0A and
             // bytes 0–1 give HW 05.06; the main label takes bytes 6–9.
             return w.corerev->text() == "Core 07.08 Build 09.0A HW 05.06";
         }},
        {"TestRqRevision",
         {"F0 7E 7F 11 00 F7"},
         [](mainwindow::main& w) { return w.mainrev->text() == "Main 0B.0C Build 0D.0E"; }},
        {"TestRQGPIO",
         {"F0 7E 7F 14 00 F7"},
         [](mainwindow::main& w) { return w.gpin->databyte == 0x5A; }},
        {"RefreshUPDConfig", configRead,
         [](mainwindow::main& w) {
             // Entry 20 of block 6 was set to 7 on the box, and the revision label has left its
             // placeholder text, so both the block replies and the revision reply were applied.
             return w.iconfig()[20] == 7 && w.corerev->text() != "corerev";
         }},
    };
    // Set once before any window opens, so every case's box answers with the same values.
    box.revision = {0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
    box.block(6)[20] = 7;
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.item);
        // A fresh window for each case; closeWindow and flushDeletes at the end remove it before
        // the next open().
        mainwindow::main& w = open();
        choose(w, c.item);
        // waitFor only proves the answer arrived; settle() then lets the remaining traffic finish,
        // so takeReceived() sees every line.
        EXPECT_TRUE(waitFor([&] { return c.answered(w); }));
        settle();
        EXPECT_EQ(takeReceived(), c.sent);
        // With the output closed each request is refused on its own.
        midiio::instance().moutopen_MouseDown(0, 0);
        choose(w, c.item);
        // One refusal message per request that would have gone: six for Update Config, one for
        // each other item.
        EXPECT_EQ(desktop.messages, Lines(c.sent.size(), "Midi Output Not Open"));
        settle();
        EXPECT_TRUE(box.received.empty());
        desktop.messages.clear();
        mainwindow::closeWindow();
        flushDeletes();
    }
}

TEST_F(MenuTest, AdvancedAsksForTheConfigurationThenTogglesTheWidth) {
    mainwindow::main& w = open();
    // The width each message left at, seen from the send path.
    std::vector<int> widthAtSend;
    quorel::WindowHooks h = quorel::windowHooks();
    // Wraps the ports-window accessor so the main window's width is recorded each time a message
    // reaches the send path.
    h.midiio = [&w, &widthAtSend, ports = h.midiio]() -> quorel::PortsWindowApi& {
        widthAtSend.push_back(w.Width());
        return ports();
    };
    quorel::setWindowHooks(h);
    const int height = w.Height();
    EXPECT_EQ(w.Width(), 187);

    // Toggles 187 → 433 → 187; each toggle sends all six config requests while the width is still
    // the old one, and only then resizes.
    for (int expected : {433, 187}) {
        SCOPED_TRACE(expected);
        const int before = w.Width();
        widthAtSend.clear();
        choose(w, "ViewAdvanced");
        EXPECT_EQ(w.Width(), expected);
        EXPECT_EQ(w.Height(), height);
        EXPECT_EQ(widthAtSend, std::vector<int>(6, before));
        settle();
        EXPECT_EQ(takeReceived(), configRead);
    }
    // A third toggle leaves the window wide, so the right-hand groups can be checked against its
    // width.
    choose(w, "ViewAdvanced");
    // The advanced view holds the right-hand groups whole; the controls did not move.
    EXPECT_LE(w.windowRect(w.rs422box).right(), w.Width());
    EXPECT_LE(w.windowRect(w.dlbox).right(), w.Width());
    EXPECT_EQ(w.windowRect(w.rs422box).left(), 316);
}

TEST_F(MenuTest, GpOutWalksOneLampAlongTheOutputs) {
    mainwindow::main& w = open();
    // Each choice shifts the single lit lamp one output up; after 0x80 the walk wraps to all off.
    const std::vector<uint8_t> walk = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x00};
    for (uint8_t v : walk) {
        SCOPED_TRACE(static_cast<int>(v));
        choose(w, "TestGPout");
        EXPECT_EQ(w.gpout->databyte, v);
        settle();
        EXPECT_EQ(box.gpout, v);
    }
    const Lines sent = takeReceived();
    ASSERT_EQ(sent.size(), 9u);
    // The last two messages are the ones for the steps to 0x80 and to 0x00.
    EXPECT_EQ(sent[7], "F0 7E 7F 0A 01 00 01 F7");
    EXPECT_EQ(sent[8], "F0 7E 7F 0A 01 00 00 F7");

    // The walk goes on from what clicks on the lamps left.
    w.gpout->bit_MouseDown(0, 0, 0);
    w.gpout->bit_MouseDown(2, 0, 0);
    // Clicking bits 0 and 2 gives 0x05; the next step shifts the whole byte to 0x0A rather than
    // restarting at 0x01.
    EXPECT_EQ(w.gpout->databyte, 0x05);
    choose(w, "TestGPout");
    EXPECT_EQ(w.gpout->databyte, 0x0A);
    settle();
    EXPECT_EQ(box.gpout, 0x0A);
    takeReceived();

    // With the ports window closed, the row's display brings it back, lamps off, and nothing
    // goes out.
    midiio::instance().closeWindow();
    choose(w, "TestGPout");
    // The walk still advances (0x0A → 0x14), but the reopened ports window has its output unlit,
    // so nothing reaches the box and no message is shown.
    EXPECT_EQ(w.gpout->databyte, 0x14);
    ASSERT_TRUE(midiio::isOpen());
    EXPECT_FALSE(midiio::instance().moutopen->lit);
    EXPECT_TRUE(midiio::instance().isVisible());
    settle();
    EXPECT_TRUE(box.received.empty());
    EXPECT_TRUE(desktop.messages.empty());
}

TEST_F(MenuTest, TrackArmShowsHidesAndComesBackAfterItWasClosed) {
    mainwindow::main& w = open();
    EXPECT_FALSE(trackarmf::isOpen());
    choose(w, "ViewTrackArm");
    ASSERT_TRUE(trackarmf::isOpen());
    trackarmf* first = &trackarmf::instance();
    EXPECT_TRUE(first->isVisible());
    choose(w, "ViewTrackArm");
    ASSERT_TRUE(trackarmf::isOpen());
    EXPECT_EQ(&trackarmf::instance(), first);
    // Choosing the item again hides the same instance rather than destroying it.
    EXPECT_FALSE(first->isVisible());
    choose(w, "ViewTrackArm");
    EXPECT_EQ(&trackarmf::instance(), first);
    EXPECT_TRUE(first->isVisible());

    first->close();
    flushDeletes();
    // Closing and flushing deletes the instance, so the next choice has to build a new one.
    EXPECT_FALSE(trackarmf::isOpen());
    choose(w, "ViewTrackArm");
    ASSERT_TRUE(trackarmf::isOpen());
    EXPECT_TRUE(trackarmf::instance().isVisible());
    settle();
    EXPECT_TRUE(box.received.empty());
}

TEST_F(MenuTest, QuitClosesThePortsWindowWritesTheSettingsAndEnds) {
    // Quit is checked once with the ports window open and once with it already closed.
    for (bool portsOpen : {true, false}) {
        SCOPED_TRACE(portsOpen ? "ports window open" : "ports window closed");
        mainwindow::main& w = open();
        if (!portsOpen) midiio::instance().closeWindow();
        config::putconfig("Keyboard_left", "12");
        // Whether the settings file was there when the ports window closed.
        std::vector<bool> writtenAtPortsClose;
        quorel::WindowHooks h = quorel::windowHooks();
        // Records whether the settings file existed when the ports window closed; the expected
        // {false} means the settings are written after that close, and the hook never runs when
        // the window was already closed.
        h.midiioClose = [&, close = h.midiioClose] {
            writtenAtPortsClose.push_back(
                QFile::exists(QString::fromStdString(folder.file("winmidi.ini"))));
            close();
        };
        quorel::setWindowHooks(h);

        choose(w, "FileQuit");
        EXPECT_FALSE(midiio::isOpen());
        EXPECT_EQ(writtenAtPortsClose, portsOpen ? std::vector<bool>{false} : std::vector<bool>{});
        EXPECT_NE(settingsText().find("Keyboard_left\n12\n"), std::string::npos);
        // The handler itself ends nothing; the program ends once it has returned.
        EXPECT_TRUE(mainwindow::isOpen());
        EXPECT_TRUE(quits.empty());
        settle();
        flushDeletes();
        EXPECT_FALSE(mainwindow::isOpen());
        EXPECT_FALSE(midiio::isOpen());
        EXPECT_EQ(quits, std::vector<int>{0});
        EXPECT_TRUE(desktop.messages.empty());
        EXPECT_TRUE(box.received.empty());
        quits.clear();
        // Removed so the next round's exists check starts without a settings file.
        QFile::remove(QString::fromStdString(folder.file("winmidi.ini")));
    }
}

TEST_F(MenuTest, QuitWhoseSaveFailsSaysSoOnce) {
    mainwindow::main& w = open();
    config::putconfig("Keyboard_left", "12");
    // The program's folder went away while the program ran.
    platform::setProgramFolder(folder.file("gone"));
    choose(w, "FileQuit");
    settle();
    flushDeletes();
    platform::setProgramFolder(folder.path());
    EXPECT_FALSE(mainwindow::isOpen());
    EXPECT_EQ(quits, std::vector<int>{0});
    ASSERT_EQ(desktop.messages.size(), 1u);
    EXPECT_NE(desktop.messages[0].find("could not be saved"), std::string::npos)
        << desktop.messages[0];
}

TEST_F(MenuTest, QuitInThePortsWindowEndsTheProgramAfterTheMainWindowsStepsOnce) {
    open();
    config::putconfig("Keyboard_left", "12");
    // Saved twice, the second save would say so again.
    platform::setProgramFolder(folder.file("gone"));
    // Quit taken from the ports window's own menu, not the main window's.
    QAction* quit = midiio::instance().menuItem("FileQuit");
    ASSERT_NE(quit, nullptr);
    ASSERT_TRUE(quit->isEnabled());
    quit->trigger();
    settle();
    EXPECT_EQ(quits, std::vector<int>{0}) << "the quit goes through the program's one seam";
    // What the application's end runs once its event loop has stopped.
    quorel::App::Event_Close();
    flushDeletes();
    EXPECT_FALSE(mainwindow::isOpen());
    EXPECT_FALSE(midiio::isOpen());
    ASSERT_EQ(desktop.messages.size(), 1u);
    EXPECT_NE(desktop.messages[0].find("could not be saved"), std::string::npos);

    // With a folder to write to, the settings are there afterwards.
    platform::setProgramFolder(folder.path());
    open();
    // A different value, so the later find() proves this round's save wrote the file.
    config::putconfig("Keyboard_left", "13");
    quit = midiio::instance().menuItem("FileQuit");
    quit->trigger();
    settle();
    quorel::App::Event_Close();
    flushDeletes();
    EXPECT_NE(settingsText().find("Keyboard_left\n13\n"), std::string::npos);
}

TEST_F(MenuTest, MidiPortsBringsThePortsWindowBack) {
    mainwindow::main& w = open();
    // Hides the ports window without closing it, so the output stays open.
    midiio::instance().khide_Action();
    EXPECT_FALSE(midiio::instance().isVisible());
    choose(w, "ViewMidiPorts");
    EXPECT_TRUE(midiio::instance().isVisible());
    EXPECT_TRUE(midiio::instance().moutopen->lit); // the same window, still open on the box

    midiio::instance().closeWindow();
    ASSERT_FALSE(midiio::isOpen());
    choose(w, "ViewMidiPorts");
    ASSERT_TRUE(midiio::isOpen());
    EXPECT_TRUE(midiio::instance().isVisible());
    // After a real close, the window comes back as a new one with its output not open.
    EXPECT_FALSE(midiio::instance().moutopen->lit);
}

TEST_F(MenuTest, ManualsHandsAChosenPdfToTheViewer) {
    mainwindow::main& w = open();
    const std::string pdf = folder.file("manual.pdf");
    QFile f(QString::fromStdString(pdf));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // Three answers in turn: an existing pdf, a cancelled chooser, and a file that does not exist;
    // only the first is opened, and neither of the other two shows a message.
    desktop.answers = {pdf, std::nullopt, folder.file("gone.pdf")};
    for (int i = 0; i < 3; ++i)
        choose(w, "HelpManuals");
    // A chooser is shown on every choice, including the cancelled one.
    ASSERT_EQ(desktop.choosers.size(), 3u);
    EXPECT_EQ(desktop.choosers[0].title, "Select a pdf file");
    EXPECT_EQ(desktop.choosers[0].startFolder, folder.path());
    EXPECT_EQ(desktop.choosers[0].extension, "pdf");
    EXPECT_EQ(desktop.opened, Lines{pdf});
    EXPECT_TRUE(desktop.messages.empty());
}

} // namespace
} // namespace boxlinktest
