/*
 * Drives the MIDI ports window through the PortsWindow fixture's loopback services, a fake desktop
 * and the protocol senders, and checks both what the user sees and what reaches the ports. Tests
 * add sources and destinations to the loopback before calling window(), so the listing made when
 * the window is built already holds them. Key presses, refreshes and service events follow, and
 * deliver() lets queued traffic and notifications arrive before the checks. The logs are read
 * newest first: rows(...)[0] is the latest row. Message boxes, file choosers and quit requests are
 * caught by the fake desktop and the seam guard, and the tests read them back as ordered lists.
 */
#include "midiports/midiio.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "boxsim/box.h"
#include "controls/kelkey.h"
#include "midiports/macmidi.h"
#include "midiports/trafficlog.h"
#include "platform/midikit/core/loopback/loopbackcore.h"
#include "platform/midikit/device/deviceservice.h"
#include "platform/midikit/device/loopback/loopbackdevices.h"
#include "platform/midikit/kit.h"
#include "portswindow_fixture.h"
#include "protocol/config.h"
#include "protocol/midisr.h"
#include "support/fakes.h"

using testsupport::Bytes;
using testsupport::hex;

using namespace portstest;

TEST_F(PortsWindow, AccessorMakesOneWindowThatListsThePortsAndShowsAtOnce) {
    lb->addSource("In A", "Box");
    lb->addDestination("Out A", "Box");
    // isOpen() reports whether the single instance exists, not whether it is shown, so it stays
    // true after khide_Action hides the window.
    EXPECT_FALSE(midiio::isOpen());
    midiio& w = window();
    EXPECT_TRUE(midiio::isOpen());
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.windowTitle(), "Select Midi Input and Output Ports");
    EXPECT_EQ(w.backend(), midiio::Backend::Core);
    EXPECT_EQ(w.minopen->caption, "open");
    EXPECT_EQ(w.moutopen->caption, "open");
    EXPECT_FALSE(w.minopen->lit);
    EXPECT_FALSE(w.moutopen->lit);
    EXPECT_EQ(items(w.midiin), std::vector<std::string>{"Box:In A"});
    EXPECT_EQ(w.mtcstr->text(), " ");
    EXPECT_EQ(inLog().count(), 0);

    w.khide_Action();
    EXPECT_EQ(&window(), &w);
    EXPECT_FALSE(w.isVisible()) << "the accessor never shows a hidden window";

    w.closeWindow();
    EXPECT_FALSE(midiio::isOpen());
    // closeWindow only schedules deletion; flushing the deferred delete destroys the old window
    // first, so the next window() call builds and shows a new one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    midiio& again = window();
    EXPECT_TRUE(again.isVisible());
    EXPECT_TRUE(midiio::isOpen());
}

TEST_F(PortsWindow, TheUserCannotCloseTheWindow) {
    midiio& w = window();
    // close() takes the same route as a title-bar close, and the window refuses it: the instance
    // stays registered and visible.
    w.close();
    EXPECT_TRUE(midiio::isOpen());
    EXPECT_TRUE(w.isVisible());
}

TEST_F(PortsWindow, ControlsSitWhereTheLayoutPutsThem) {
    midiio& w = window();
    struct Place {
        QWidget* control;
        QRect rect; // window coordinates
    };
    // Rectangles are in the central widget's coordinates, so a control inside a group box is
    // mapped through it. For example, midiin at (20,22) sits inside GroupBox1 at (5,0). Any change
    // to a margin or size in the layout fails here.
    const Place places[] = {
        {w.GroupBox1, {5, 0, 231, 79}},      {w.midiin, {20, 22, 210, 20}},
        {w.minopen, {20, 52, 80, 21}},       {w.GroupBox2, {248, 0, 231, 79}},
        {w.MidiOut, {263, 22, 210, 20}},     {w.moutopen, {263, 52, 65, 21}},
        {w.krefresk, {494, 7, 80, 20}},      {w.khide, {484, 414, 80, 20}},
        {w.eListin, {5, 94, 572, 152}},      {w.eListout, {5, 258, 572, 152}},
        {w.kclear, {216, 414, 80, 20}},      {w.kinfo, {372, 414, 75, 20}},
        {w.GroupBox3, {494, 39, 80, 43}},    {w.mtcstr, {504, 60, 60, 13}},
        {w.PushButton1, {29, 414, 161, 20}},
    };
    QWidget* content = w.centralWidget();
    EXPECT_EQ(content->size(), QSize(584, 442));
    for (const auto& p : places) {
        const QPoint at = p.control->mapTo(content, QPoint(0, 0));
        EXPECT_EQ(QRect(at, p.control->size()), p.rect) << p.control->objectName().toStdString();
    }
    EXPECT_EQ(w.GroupBox1->title(), "Midi Input");
    EXPECT_EQ(w.GroupBox2->title(), "Midi Output");
    EXPECT_EQ(w.GroupBox3->title(), "mtc");
    EXPECT_EQ(w.PushButton1->text(), "Save to midiio.txt");
    EXPECT_EQ(w.eListin->model()->headerData(0, Qt::Horizontal).toString(), "Input Events");
    EXPECT_EQ(w.eListout->model()->headerData(0, Qt::Horizontal).toString(), "Output Events");

    // Resizing changes the logs' width alone.
    w.resize(700, w.height());
    EXPECT_EQ(w.eListin->width(), 688);
    EXPECT_EQ(w.eListout->width(), 688);
    EXPECT_EQ(w.eListin->height(), 152);
    EXPECT_EQ(w.khide->mapTo(content, QPoint(0, 0)), QPoint(484, 414));
}

TEST_F(PortsWindow, HelpManualsIsTheOneMenuItemItHandles) {
    midiio& w = window();
    // Each named item exists but is disabled in this window; quit and the manuals item are the
    // only ones checked as live. An item the window does not have comes back as nullptr.
    for (const char* name : {"ViewMidiPorts", "ViewAdvanced", "ViewTrackArm", "RefreshUPDConfig",
                             "RefreshRevision", "TestGPout", "TestRQGPIO", "TestRqRevision"}) {
        ASSERT_NE(w.menuItem(name), nullptr) << name;
        EXPECT_FALSE(w.menuItem(name)->isEnabled()) << name;
    }
    ASSERT_NE(w.menuItem("FileQuit"), nullptr);
    EXPECT_TRUE(w.menuItem("FileQuit")->isEnabled()) << "the quit item quits in any window";
    ASSERT_NE(w.menuItem("HelpManuals"), nullptr);
    EXPECT_TRUE(w.menuItem("HelpManuals")->isEnabled());
    EXPECT_EQ(w.menuItem("UntitledMenu1"), nullptr);
    // Triggering the manuals item opens exactly one file chooser through the desktop, and
    // desktop.choosers records its title.
    w.menuItem("HelpManuals")->trigger();
    ASSERT_EQ(desktop.choosers.size(), 1u);
    EXPECT_EQ(desktop.choosers[0].title, "Select a pdf file");
}

TEST_F(PortsWindow, ListingRowsAreModelNameAndFirstConnectedDevice) {
    lb->addObject(0x1234, "D1");
    lb->addObject(0x2345, "D2");
    auto d1 = lb->addDestination("N", "M");
    // IDs 0 and 0x7777 name no object added here, so 0x1234, named D1, supplies the third part of
    // the row. d3 has only the unknown ID and keeps the two-part name "M:N".
    d1->setConnectedIds({0, 0x7777, 0x1234, 0x2345});
    // A destination with no model gives an empty first part, hence ":Bare"; rows keep the order in
    // which the destinations were added.
    lb->addDestination("Bare", std::nullopt);
    auto d3 = lb->addDestination("N", "M");
    d3->setConnectedIds({0x7777});
    auto s1 = lb->addSource("Src", "Box");
    s1->setConnectionData(Bytes{0x34, 0x12}); // a trailing piece is no ID

    midiio& w = window();
    EXPECT_EQ(items(w.MidiOut), (std::vector<std::string>{"M:N:D1", ":Bare", "M:N"}));
    EXPECT_EQ(w.MidiOut->currentIndex(), 0);
    EXPECT_EQ(items(w.midiin), std::vector<std::string>{"Box:Src"});
    EXPECT_EQ(w.midiin->currentIndex(), 0);
    // cfstring of a null reference yields an empty string instead of failing.
    EXPECT_EQ(midiio::cfstring(nullptr), "");
}

TEST_F(PortsWindow, NoPortsLeaveTheListsEmptyAndTheKeysAskForADevice) {
    midiio& w = window();
    EXPECT_EQ(w.midiin->count(), 0);
    // With no rows the current index is -1, and each key press only shows a prompt: no lamp lights
    // and neither list is locked.
    EXPECT_EQ(w.MidiOut->currentIndex(), -1);
    press(w.minopen);
    press(w.moutopen);
    EXPECT_EQ(desktop.messages, (std::vector<std::string>{"Please select an input device.",
                                                          "Please select an output device."}));
    EXPECT_FALSE(w.minopen->lit);
    EXPECT_TRUE(w.midiin->isEnabled());
    EXPECT_TRUE(w.MidiOut->isEnabled());
}

TEST_F(PortsWindow, InputOpensOnlyWhenTheSourceConnects) {
    lb->addSource("A", "Box");
    midiio& w = window();

    // A connect error leaves the lamp off, the list usable and no current source. The only trace
    // is a log row with the returned code; no message box appears, as the check at the end of this
    // test confirms.
    lb->connectError = -10834;
    press(w.minopen);
    EXPECT_FALSE(w.minopen->lit);
    EXPECT_TRUE(w.midiin->isEnabled());
    EXPECT_EQ(w.maccurrentsource(), nullptr);
    EXPECT_EQ(rows(inLog()), std::vector<std::string>{"inport.connectSource -10834"});

    // With the error cleared, the same press opens the input and locks the list until the input is
    // closed.
    lb->connectError = 0;
    press(w.minopen);
    EXPECT_TRUE(w.minopen->lit);
    EXPECT_FALSE(w.midiin->isEnabled());
    ASSERT_NE(w.maccurrentsource(), nullptr);
    EXPECT_EQ(rows(inLog()).front(), "inport.connectSource 0");
    EXPECT_TRUE(desktop.messages.empty());
}

TEST_F(PortsWindow, ConnectionsPileUpAndDataFlowsWhateverTheLamp) {
    auto a = lb->addSource("A", "Box");
    auto b = lb->addSource("B", "Box");
    midiio& w = window();
    press(w.minopen); // A
    // Turning the lamp off does not disconnect A, so after choosing B the next press adds a second
    // connection, and maccurrentsource names B alone.
    press(w.minopen); // lamp off; A stays connected
    EXPECT_FALSE(w.minopen->lit);
    EXPECT_TRUE(w.midiin->isEnabled());
    w.midiin->setCurrentIndex(1);
    press(w.minopen); // B as well
    ASSERT_TRUE(w.minopen->lit);
    EXPECT_EQ(w.maccurrentsource()->Handle(), b->ref());

    a->send(hex("B0 07 40"));
    b->send(hex("B1 07 41"));
    deliver();
    // Both connected sources reach the input log; B's row is at index 0 because it arrived last.
    EXPECT_EQ(rows(inLog())[0], "control change: B1 07 41 ");
    EXPECT_EQ(rows(inLog())[1], "control change: B0 07 40 ");

    press(w.minopen); // off: data still reaches the protocol core
    a->sendPackets({hex("C0 05"), hex("B0 01 02"), hex("F8")});
    deliver();
    const auto in = rows(inLog());
    ASSERT_GE(in.size(), 3u);
    // A multi-packet send logs one row per message, newest first, so F8, sent last, is on top.
    EXPECT_EQ(std::vector<std::string>(in.begin(), in.begin() + 3),
              (std::vector<std::string>{"realtime: F8 ", "control change: B0 01 02 ",
                                        "program change: C0 05 "}));

    // On again with a source that is connected already: it opens, and its data come once.
    w.midiin->setCurrentIndex(0);
    // Reopening A, which is already connected, logs a connect row but adds no second connection:
    // one send then adds exactly one log row.
    press(w.minopen);
    EXPECT_TRUE(w.minopen->lit);
    EXPECT_EQ(rows(inLog())[0], "inport.connectSource 0");
    const int before = inLog().count();
    a->send(hex("B0 07 42"));
    deliver();
    EXPECT_EQ(inLog().count(), before + 1);
}

TEST_F(PortsWindow, OutputKeyChoosesAndClearsTheDestination) {
    lb->addDestination("X", "Box");
    auto y = lb->addDestination("Y", "Box");
    midiio& w = window();
    // Index 1 picks Y. The open key connects to it, locks the list and logs the connect call under
    // the outport name.
    w.MidiOut->setCurrentIndex(1);
    press(w.moutopen);
    ASSERT_TRUE(w.moutopen->lit);
    EXPECT_FALSE(w.MidiOut->isEnabled());
    ASSERT_NE(w.currentDestination(), nullptr);
    EXPECT_EQ(w.currentDestination()->Handle(), y->ref());
    EXPECT_EQ(rows(outLog()), std::vector<std::string>{"outport.connectSource 0"});

    // Closing clears currentDestination and unlocks the list, so another row can be chosen.
    press(w.moutopen);
    EXPECT_FALSE(w.moutopen->lit);
    EXPECT_EQ(w.currentDestination(), nullptr);
    EXPECT_TRUE(w.MidiOut->isEnabled());
}

TEST_F(PortsWindow, RefreshKeepsTheClientLampsDestinationAndTheOpenInputsSource) {
    auto a = lb->addSource("A", "Box");
    auto b = lb->addSource("B", "Box");
    lb->addDestination("X", "Box");
    auto y = lb->addDestination("Y", "Box");
    midiio& w = window();
    w.MidiOut->setCurrentIndex(1);
    press(w.moutopen);
    // B stays connected from an earlier open of the input; A is the open one.
    w.midiin->setCurrentIndex(1);
    // The open and close with B leaves B connected; A is then opened, so two sources are connected
    // but only A is the open input.
    press(w.minopen);
    press(w.minopen);
    w.midiin->setCurrentIndex(0);
    press(w.minopen);
    // The client, the number of clients opened and the gap count are taken here so the checks
    // after the refresh can show that the client was reused and that nothing was missed.
    const auto oldClient = w.client();
    const int opened = lb->clientsOpened;
    const uint64_t gaps = w.core().inputGaps();

    lb->addDestination("Z", "Box");
    // The refresh relists the ports, so Z appears. Both lamps, both locks and both shown rows stay
    // on what is held open.
    w.krefresk->click();
    EXPECT_EQ(w.client(), oldClient) << "a client that hears the service is kept";
    EXPECT_EQ(lb->clientsOpened, opened);
    EXPECT_TRUE(w.minopen->lit);
    EXPECT_TRUE(w.moutopen->lit);
    EXPECT_FALSE(w.midiin->isEnabled());
    EXPECT_FALSE(w.MidiOut->isEnabled());
    EXPECT_EQ(items(w.MidiOut), (std::vector<std::string>{"Box:X", "Box:Y", "Box:Z"}));
    EXPECT_EQ(w.MidiOut->currentText().toStdString(), "Box:Y")
        << "the list shows what the output holds";
    EXPECT_EQ(w.midiin->currentText().toStdString(), "Box:A");

    midisr::cmd7e(0x11);
    deliver();
    ASSERT_EQ(y->received.size(), 1u) << "sends still go to the destination chosen before";
    EXPECT_EQ(y->received[0], hex("F0 7E 7F 11 00 F7"));
    // The output key off and on opens that destination again.
    press(w.moutopen);
    press(w.moutopen);
    midisr::cmd7e(0x11);
    deliver();
    EXPECT_EQ(y->received.size(), 2u);

    // The open input hears its source throughout; the source of an earlier open no longer.
    const int before = inLog().count();
    a->send(hex("B0 07 40"));
    b->send(hex("B0 07 41"));
    deliver();
    EXPECT_EQ(inLog().count(), before + 1);
    EXPECT_EQ(rows(inLog())[0], "control change: B0 07 40 ");
    EXPECT_EQ(w.core().inputGaps(), gaps) << "nothing went unheard";
}

TEST_F(PortsWindow, TheOutputsIdentityIsItsPortsNotItsNames) {
    // Two boxes of one model: the same names, two ports.
    auto first = lb->addDestination("Port 1", "Box");
    auto second = lb->addDestination("Port 1", "Box");
    midiio& w = window();
    midiports::CorePorts& core = w.core();
    // An identity of 0 means no output is open, and portWentAway(0) is false, so a closed output
    // is never reported as a lost port.
    EXPECT_EQ(core.outputIdentity(), 0u) << "closed";
    EXPECT_FALSE(core.portWentAway(0));
    press(w.moutopen);
    const uint64_t one = core.outputIdentity();
    EXPECT_NE(one, 0u);
    // The same port while it lives: closed and opened again, and across a refresh.
    press(w.moutopen);
    EXPECT_EQ(core.outputIdentity(), 0u);
    press(w.moutopen);
    EXPECT_EQ(core.outputIdentity(), one);
    w.krefresk->click();
    EXPECT_EQ(core.outputIdentity(), one);

    press(w.moutopen);
    w.MidiOut->setCurrentIndex(1);
    // The second port carries the same names as the first but gets a different non-zero identity.
    press(w.moutopen);
    const uint64_t two = core.outputIdentity();
    EXPECT_NE(two, 0u);
    EXPECT_NE(two, one);
    EXPECT_FALSE(core.portWentAway(one));
    // Removing the first port marks only its identity as gone. Losing the whole service then marks
    // the second gone as well and resets the output identity to 0.
    first->remove();
    deliver();
    EXPECT_TRUE(core.portWentAway(one));
    EXPECT_FALSE(core.portWentAway(two));
    lb->loseService(-EIO);
    deliver();
    EXPECT_TRUE(core.portWentAway(two)) << "nothing is vouched for without the service";
    EXPECT_EQ(core.outputIdentity(), 0u);
}

TEST_F(PortsWindow, TheInputsGapsAreWhatItMayHaveMissed) {
    auto a = lb->addSource("A", "Box");
    lb->addDestination("X", "Box");
    midiio& w = window();
    midiports::CorePorts& core = w.core();
    press(w.minopen);
    press(w.moutopen);
    // The count is read after both ports are open, not from zero, so each step checks only how
    // much it grew.
    const uint64_t start = core.inputGaps();
    struct Step {
        const char* what;
        std::function<void()> act;
        uint64_t more; // how much the count grows
    };
    // Refreshing or closing the output adds nothing, and neither does reopening the input. Each
    // event that leaves the input deaf adds one: its key, another program's disconnect, or its
    // source vanishing.
    const std::vector<Step> steps{
        {"a refresh keeps the input hearing", [&] { w.krefresk->click(); }, 0},
        {"the output closes", [&] { press(w.moutopen); }, 0},
        {"the input key closes it", [&] { press(w.minopen); }, 1},
        {"it opens again", [&] { press(w.minopen); }, 0},
        {"another program removes its connection", [&] { a->disconnect(); }, 1},
        {"it opens again", [&] { press(w.minopen); }, 0},
        {"its source goes", [&] { a->remove(); }, 1},
    };
    uint64_t expected = start;
    for (const auto& step : steps) {
        step.act();
        // deliver() runs before each check so that service notifications, such as a removed
        // connection or source, are counted first.
        deliver();
        expected += step.more;
        EXPECT_EQ(core.inputGaps(), expected) << step.what;
    }
    EXPECT_FALSE(w.minopen->lit);
}

namespace {
// Records, with each message box, how many rows the output log held at that moment.
class OrderDesktop final : public platform::Desktop {
  public:
    // Installs itself as the platform desktop while it exists and clears it on destruction. It
    // must therefore live inside the test that creates it.
    explicit OrderDesktop(std::function<int()> rows) : rows_(std::move(rows)) {
        platform::setDesktop(this);
    }
    ~OrderDesktop() override { platform::setDesktop(nullptr); }
    // The callback runs while the box is being shown, so the recorded count is the output log's
    // row count at that moment.
    void messageBox(const std::string& text) override { seen.emplace_back(text, rows_()); }
    // No file is chosen and nothing is opened, so these paths do nothing during the test.
    std::optional<std::string> chooseOpenFile(const platform::FileChooserRequest&) override {
        return std::nullopt;
    }
    bool openWithDefaultApplication(const std::string&) override { return false; }
    std::vector<std::pair<std::string, int>> seen;

  private:
    std::function<int()> rows_;
};
} // namespace

TEST_F(PortsWindow, EveryRefusedMessageIsLoggedThenRefused) {
    midiio& w = window();
    OrderDesktop order([&] { return w.outLog().count(); });
    midisr::cmd7e(0x07);
    midisr::rqconfig(0x16, 8);
    // Counts of 1 and then 2 show that each refused message's row was already in the output log
    // when its box appeared.
    EXPECT_EQ(order.seen, (std::vector<std::pair<std::string, int>>{{"Midi Output Not Open", 1},
                                                                    {"Midi Output Not Open", 2}}));
    // rqconfig was sent second, so its row is on top.
    EXPECT_EQ(rows(outLog()),
              (std::vector<std::string>{"Output: Long Data F0 7E 7F 16 01 08 00 F7 ",
                                        "Output: Long Data F0 7E 7F 07 00 F7 "}));
    // outlong returns false on a closed output, so callers can tell a refusal from a send.
    EXPECT_FALSE(w.outlong(platform::MemoryBlock{0xF0, 0xF7}));
}

TEST_F(PortsWindow, OutputRowsOnlyWhileShownInputRowsAlsoWhileHidden) {
    auto src = lb->addSource("A", "Box");
    auto dst = lb->addDestination("X", "Box");
    midiio& w = window();
    press(w.minopen);
    press(w.moutopen);
    const int outRows = outLog().count();

    // While hidden, a long send still reaches the destination but adds no output row, and input
    // rows keep being written.
    w.khide_Action();
    EXPECT_TRUE(w.inputLogVisible());
    EXPECT_TRUE(w.outlong(platform::MemoryBlock{0xF0, 0x7E, 0x7F, 0x11, 0x00, 0xF7}));
    EXPECT_EQ(outLog().count(), outRows);
    deliver();
    EXPECT_EQ(dst->received.size(), 1u);
    src->send(hex("B0 07 40"));
    deliver();
    EXPECT_EQ(rows(inLog())[0], "control change: B0 07 40 ");

    w.show();
    EXPECT_TRUE(w.outlong(platform::MemoryBlock{0xF0, 0x7E, 0x7F, 0x11, 0x00, 0xF7}));
    EXPECT_EQ(rows(outLog())[0], "Output: Long Data F0 7E 7F 11 00 F7 ");
    // A block of no bytes is logged and handed on; the kit refuses it.
    EXPECT_FALSE(w.outlong(platform::MemoryBlock{}));
    EXPECT_EQ(rows(outLog())[0], "Output: Long Data ");
    // The kit's refusal reaches the user as its code followed by the output-unknown text, in the
    // same form as the MacMidiError table below.
    EXPECT_EQ(desktop.messages, std::vector<std::string>{"-50: Output unknown"});
}

TEST_F(PortsWindow, ShortMessagesGoAsOnePacket) {
    auto dst = lb->addDestination("X", "Box");
    midiio& w = window();
    // On a closed output a short send only shows the not-open box.
    w.outshort(platform::MemoryBlock{0x90, 0x3C, 0x7F});
    EXPECT_EQ(desktop.messages, std::vector<std::string>{"Midi Output Not Open"});
    press(w.moutopen);
    w.outshort(platform::MemoryBlock{0x90, 0x3C, 0x7F});
    deliver();
    ASSERT_EQ(dst->received.size(), 1u);
    EXPECT_EQ(dst->received[0], hex("90 3C 7F"));
    EXPECT_EQ(rows(outLog())[0], "Output: Short Data 90 3C 7F ");

    desktop.messages.clear();
    press(w.moutopen);
    // With an empty block, "packs bad" comes before the not-open box, so the block is checked
    // before the output's state.
    w.outshort0(platform::MemoryBlock{});
    EXPECT_EQ(desktop.messages, (std::vector<std::string>{"packs bad", "Midi Output Not Open"}));
}

TEST_F(PortsWindow, MtcTextAndClearKeepsIt) {
    midiio& w = window();
    // 0x25 appears as "25", so the label shows the value in hexadecimal.
    midisr::parseMTC(0x25);
    EXPECT_EQ(w.mtcstr->text(), "25");
    w.insertInputRow("x");
    // Clear empties both logs but leaves the mtc label as it was.
    w.kclear->click();
    EXPECT_EQ(inLog().count(), 0);
    EXPECT_EQ(outLog().count(), 0);
    EXPECT_EQ(w.mtcstr->text(), "25");
}

TEST_F(PortsWindow, SaveWritesBothLogsAndReplacesTheFile) {
    midiio& w = window();
    const QString path = QString::fromStdString(folder.file("midiio.txt"));
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        // The old file is longer than anything written below, so a save that did not truncate
        // would leave its tail behind and fail the exact match.
        old.write("an old log that is longer than the new one\nwith lines\nand more lines\n");
    }
    // Even with both logs empty, the save writes both headers.
    w.kclear->click();
    saveLogs();
    const std::string header = "***************** Midi In ***********************\n"
                               "***************** Midi Out ***********************\n";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll().toStdString(), header);
    f.close();

    w.insertInputRow("in 1");
    w.insertInputRow("in 2");
    w.outLog().insertTop("out 1");
    saveLogs();
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Each log is written newest first under its own header.
    EXPECT_EQ(f.readAll().toStdString(),
              "***************** Midi In ***********************\nin 2\nin 1\n"
              "***************** Midi Out ***********************\nout 1\n");
    EXPECT_TRUE(desktop.messages.empty());
    EXPECT_EQ(inLog().count(), 2) << "saving leaves the logs as they are";
}

TEST_F(PortsWindow, SaveSaysUnderALogsHeaderHowManyRowsItDropped) {
    midiio& w = window();
    // With a cap of 2, five inserts keep only "in 5" and "in 4". The save reports the 3 dropped
    // rows right under the input header, before the kept ones.
    w.inLog().setRowCap(2);
    for (int i = 1; i <= 5; ++i)
        w.insertInputRow("in " + std::to_string(i));
    w.outLog().insertTop("out 1");
    saveLogs();
    QFile f(QString::fromStdString(folder.file("midiio.txt")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll().toStdString(),
              "***************** Midi In ***********************\n(3 older rows dropped)\nin 5\n"
              "in 4\n***************** Midi Out ***********************\nout 1\n");
}

TEST_F(PortsWindow, SaveThatCannotWriteTellsTheUserWhichFileAndWhy) {
    window();
    const std::string missing = folder.file("no such folder");
    // A program folder that does not exist makes the file open fail. The real folder is restored
    // before any ASSERT, so a failing check cannot leave the wrong folder for teardown.
    platform::setProgramFolder(missing);
    saveLogs();
    platform::setProgramFolder(folder.path());
    ASSERT_EQ(desktop.messages.size(), 1u);
    const std::string& text = desktop.messages[0];
    EXPECT_NE(text.find(missing + "/midiio.txt"), std::string::npos) << text;
    // A message more than 20 characters longer than the path is taken to include the reason as
    // well as the file name.
    EXPECT_GT(text.size(), missing.size() + 20) << "names the reason too: " << text;
}

TEST_F(PortsWindow, InfoShowsWhatTheCoreServiceLost) {
    midiio& w = window();
    // Info reads the service's loss counters on each click, so the first box shows zeros and the
    // second shows the values set between the clicks.
    w.kinfo->click();
    lb->losses()->data = 3;
    lb->losses()->events = 2;
    w.kinfo->click();
    EXPECT_EQ(desktop.messages,
              (std::vector<std::string>{"0 data blocks lost and 0 events lost.",
                                        "3 data blocks lost and 2 events lost."}));
}

TEST_F(PortsWindow, ADevicesPortHearsTheOutputWhileItIsTheChosenDestination) {
    lb->addDestination("Other", "Box");
    auto box = lb->addDestination("Port 1", "Box");
    // Marking the destination as a device makes opening the output subscribe to it; subscribers
    // holds one entry for each live subscription.
    box->device = true;
    midiio& w = window();
    choose(w.MidiOut, "Box:Port 1");
    press(w.moutopen);
    ASSERT_TRUE(w.moutopen->lit);
    ASSERT_EQ(box->subscribers.size(), 1u);
    midisr::cmd7e(0x11);
    deliver();
    ASSERT_EQ(box->received.size(), 1u) << "the box heard the request";

    // A refresh makes a new output port: the old one's subscription goes with its client.
    w.krefresk->click();
    ASSERT_EQ(box->subscribers.size(), 1u);
    midisr::cmd7e(0x11);
    deliver();
    EXPECT_EQ(box->received.size(), 2u);

    press(w.moutopen); // closed: no longer subscribed
    EXPECT_TRUE(box->subscribers.empty());
    choose(w.MidiOut, "Box:Port 1");
    press(w.moutopen);
    EXPECT_EQ(box->subscribers.size(), 1u);
    // Closing the window with the output open drops the subscription too.
    w.closeWindow(); // the program's end
    EXPECT_TRUE(box->subscribers.empty());
}

TEST_F(PortsWindow, AnOutputThatCannotSubscribeStaysClosedAndARefusedShortSendIsTold) {
    auto box = lb->addDestination("Port 1", "Box");
    midiio& w = window();
    // A connect error on the output keeps it closed with no destination and logs the code under
    // the outport name, without a message box.
    lb->connectError = -1;
    press(w.moutopen);
    EXPECT_FALSE(w.moutopen->lit);
    EXPECT_EQ(w.currentDestination(), nullptr);
    EXPECT_EQ(rows(outLog()), std::vector<std::string>{"outport.connectSource -1"});

    lb->connectError = 0;
    press(w.moutopen);
    ASSERT_TRUE(w.moutopen->lit);
    // With its destination removed, the open output's next short send is refused by the kit, and
    // the user sees that code with the output-unknown text.
    box->remove();
    w.outshort(platform::MemoryBlock{0x90, 0x3C, 0x7F});
    EXPECT_EQ(desktop.messages, std::vector<std::string>{"-10834: Output unknown"});
}

TEST_F(PortsWindow, TypedTextThatIsNoRowOpensNothing) {
    lb->addSource("A", "Box");
    lb->addDestination("X", "Box");
    midiio& w = window();
    struct Case {
        QComboBox* list;
        kelkey* key;
        const char* message;
    } cases[] = {{w.midiin, w.minopen, "Please select an input device."},
                 {w.MidiOut, w.moutopen, "Please select an output device."}};
    for (const auto& c : cases) {
        desktop.messages.clear();
        // Typed text that matches no row is refused while the list has rows; the key's lamp stays
        // off and the list stays usable.
        c.list->setEditText(QStringLiteral("Box:typed"));
        press(c.key);
        EXPECT_FALSE(c.key->lit) << c.message;
        EXPECT_TRUE(c.list->isEnabled());
        EXPECT_EQ(desktop.messages, std::vector<std::string>{c.message});
        // The chosen row's own text opens it.
        c.list->setEditText(c.list->itemText(0));
        press(c.key);
        EXPECT_TRUE(c.key->lit) << c.message;
    }
    EXPECT_NE(w.maccurrentsource(), nullptr);
    EXPECT_NE(w.currentDestination(), nullptr);
}

TEST_F(PortsWindow, RememberedDevicesAreNotReopenedWithoutAWindowsMidiObject) {
    lb->addSource("A", "Box");
    // Stored names for both ports, with or without the model prefix, do not reopen them when the
    // window is built here, and the input list shows its first row.
    config::putconfig("midiin", "A");
    config::putconfig("midiout", "Box:X");
    midiio& w = window();
    EXPECT_FALSE(w.minopen->lit);
    EXPECT_FALSE(w.moutopen->lit);
    EXPECT_EQ(w.midiin->currentText(), "Box:A");
}

TEST(MacMidiError, TextByKindAndNumber) {
    struct Case {
        int32_t kind, error;
        const char* text;
    };
    // Kind 0 words the text for output and kind 1 for input. Only error 1 for output and 4 for
    // input read as in use; every other number shown reads as unknown. In each case the number
    // leads the text.
    const Case cases[] = {
        {0, 1, "1: Output In Use"}, {0, 4, "4: Output unknown"}, {0, -50, "-50: Output unknown"},
        {1, 4, "4: Input In Use"},  {1, 1, "1: Input unknown"},  {1, 6, "6: Input unknown"},
    };
    // This test sets up its own desktop, folder, loopback and seams instead of the fixture's. It
    // closes the window and flushes its deletion before those guards are destroyed.
    testsupport::FakeDesktop desktop;
    testsupport::TempProgramFolder folder;
    midikit::loopback::CoreLoopbackGuard lb;
    testsupport::SeamGuard seams{quorel::windowHooks()};
    midiio& w = midiio::instance();
    for (const auto& c : cases)
        w.macmidierror(c.kind, c.error);
    w.closeWindow();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(desktop.messages.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(desktop.messages[i], cases[i].text);
}

namespace {
// A device back-end with no server behind it.
class NoDevices final : public midikit::DeviceService {
  public:
    // Every call returns 6 and list leaves both vectors empty, so this back-end can never list or
    // open a port.
    int32_t list(std::vector<std::string>&, std::vector<std::string>&) override { return 6; }
    int32_t connect(midikit::DeviceSlot&) override { return 6; }
    void disconnect(midikit::DeviceSlot&) override {}
    int32_t queueSend(midikit::DeviceSlot&, std::span<const uint8_t>, bool) override { return 6; }
};
} // namespace

TEST_F(PortsWindow, NoMidiClientAsksTheProgramToQuitWithAFailure) {
    lb->clientError = -10830;
    // The device service matters only while the window is built, when the back-end is chosen, so
    // the previous one is put back right after window().
    auto previous = midikit::state().devices;
    midikit::state().devices = std::make_shared<NoDevices>();
    midiio& w = window();
    midikit::state().devices = previous;
    EXPECT_EQ(desktop.messages, std::vector<std::string>{"Couldn't create a MIDI Client..."});
    // With neither back-end available, the user sees one message and a quit is asked for with
    // status 1, while the window still exists with Backend::None.
    EXPECT_EQ(quits, std::vector<int>{1});
    EXPECT_EQ(w.backend(), midiio::Backend::None);
    // Nothing was listed, so the key opens nothing and nothing reaches an absent client.
    desktop.messages.clear();
    press(w.moutopen);
    EXPECT_FALSE(w.moutopen->lit);
    w.outshort(platform::MemoryBlock{0x90, 0x3C, 0x7F});
    EXPECT_FALSE(w.outlong(platform::MemoryBlock{0xF0, 0xF7}));
    EXPECT_EQ(desktop.messages,
              (std::vector<std::string>{"Midi Output Not Open", "Midi Output Not Open"}));
}

TEST_F(PortsWindow, ClientThatFailsAfterTheProbeAlsoQuits) {
    midiio& w = window();
    // The service went: a refresh needs a new client, and none can be made.
    lb->loseService(-EIO);
    deliver();
    desktop.messages.clear();
    // With the service lost, the refresh must make a new client. The client error makes that fail,
    // with the same message and quit request as a failure at start.
    lb->clientError = -10830;
    w.krefresk->click();
    EXPECT_EQ(desktop.messages, std::vector<std::string>{"Couldn't create a MIDI Client..."});
    EXPECT_EQ(quits, std::vector<int>{1});
}

TEST_F(PortsWindow, PortThatIsNotMadeIsReportedAndTheListingGoesOn) {
    lb->addDestination("X", "Box");
    lb->portError = -10831;
    midiio& w = window();
    // The port error is reported once for each port the window tries to make, twice here, and the
    // listing still fills the output list.
    EXPECT_EQ(desktop.messages, (std::vector<std::string>{"MidiClient Init failed: -10831",
                                                          "MidiClient Init failed: -10831"}));
    EXPECT_EQ(items(w.MidiOut), std::vector<std::string>{"Box:X"});
}

TEST_F(PortsWindow, ConfigurationRoundTripWithTheSimulatedBox) {
    boxsim::Box box;
    boxsim::CoreLoopbackBox link(box, *lb);
    // Bytes 8 and 9 of the box's block 6 are set here and later read back as mainwin.i[8] and
    // i[9], which shows the reply was parsed into the main window.
    box.block(6)[8] = 3;
    box.block(6)[9] = 1;
    midiio& w = window();
    press(w.minopen);
    press(w.moutopen);
    ASSERT_TRUE(w.minopen->lit && w.moutopen->lit);

    midisr::rqconfig(0x16, 8);
    midisr::cmd7e(0x11);
    // The box answers through the loopback, so deliver() repeats, up to 20 times, until the config
    // update has run and corerev differs from its starting text.
    for (int i = 0; i < 20 && (mainwin.updconfCalls == 0 || mainwin.corerev == "corerev"); ++i)
        deliver();
    ASSERT_FALSE(box.received.empty());
    EXPECT_EQ(box.received[0], hex("F0 7E 7F 16 01 08 00 F7"));
    EXPECT_GE(mainwin.updconfCalls, 1);
    EXPECT_EQ(mainwin.i[8], 3);
    EXPECT_EQ(mainwin.i[9], 1);
    EXPECT_NE(mainwin.corerev, "corerev");
    // The oldest input row is the connect call, and the newest is the parsed reply.
    EXPECT_EQ(rows(inLog()).back(), "inport.connectSource 0");
    EXPECT_NE(rows(inLog())[0].rfind("parsesysx: F0 7E 7F 2", 0), std::string::npos);
}

TEST_F(PortsWindow, WithoutACoreClientTheDeviceBackEndServesTheWindow) {
    // When the core client cannot be made but a device service exists, the window falls back to it
    // without a message or a quit.
    lb->clientError = -10830;
    midikit::loopback::DeviceLoopbackGuard devices;
    midiio& w = window();
    EXPECT_EQ(w.backend(), midiio::Backend::Device);
    EXPECT_TRUE(quits.empty());
    EXPECT_TRUE(desktop.messages.empty());
}

TEST_F(PortsWindow, RenderForAPerson) {
    boxsim::Box box;
    boxsim::CoreLoopbackBox link(box, *lb);
    lb->addSource("Port 2", "Other");
    midiio& w = window();
    press(w.minopen);
    press(w.moutopen);
    midisr::cmd7e(0x11);
    midisr::parseMTC(0x71);
    deliver();
    // Saves a picture of the window, with live traffic and an mtc value, to the test output folder
    // for a person to look at; the only check is that the save succeeded.
    const QString file = QString::fromStdString(testsupport::outputFolder()) + "/midiio.png";
    ASSERT_TRUE(w.grab().save(file));
}

TEST_F(PortsWindow, EverySenderReachesTheBoxWhole) {
    boxsim::Box box;
    box.answer = false;
    boxsim::CoreLoopbackBox link(box, *lb);
    midiio& w = window();
    press(w.moutopen);
    midisr::state().update = false;
    struct Case {
        std::function<void()> send;
        const char* bytes;
    };
    const Case cases[] = {
        {[] { midisr::cmd7e(0x03); }, "F0 7E 7F 03 00 F7"},
        {[] { midisr::rqconfig(0x1C, 0); }, "F0 7E 7F 1C 01 00 00 F7"},
        {[] { midisr::setconfig(5, 3, 2); }, "F0 7E 7F 05 02 03 02 00 F7"},
        {[] { midisr::midicmd1(1); }, "F0 7F 7F 06 01 F7"},
        {[] { midisr::midilocate("10:00:00:00"); }, "F0 7F 7F 06 44 06 01 2A 00 00 00 00 F7"},
        {[] {
             platform::MemoryBlock b(40);
             b[3] = 0x0A;
             b[4] = 1;
             b[5] = 0x85;
             // 0x85 reaches the box as 05 followed by 01, its low seven bits and then its top bit,
             // as the expected bytes show.
             midisr::midi8bit(b);
         },
         "F0 7E 7F 0A 01 05 01 F7"},
    };
    for (const auto& c : cases) {
        box.received.clear();
        c.send();
        deliver();
        ASSERT_FALSE(box.received.empty()) << c.bytes;
        EXPECT_EQ(testsupport::toHex(box.received[0]), c.bytes);
        // Every sender also writes a long-data row at the top of the output log.
        EXPECT_EQ(outLog().rowText(0).substr(0, 18), "Output: Long Data ");
    }
    EXPECT_TRUE(desktop.messages.empty());
}

// Runs on this machine's real services, so both outcomes pass. With no back-end the user sees the
// client message and one quit with status 1; with any back-end there is no quit.
TEST(PortsWindowOnTheRealServices, ChoosesWhatThisMachineOffersOrQuits) {
    testsupport::FakeDesktop desktop;
    testsupport::TempProgramFolder folder;
    testsupport::SeamGuard seams{quorel::windowHooks()};
    const std::vector<int>& quits = seams.quits;
    // Resetting the kit before and after keeps loopback state from other tests out of this one,
    // and this test's real services out of the tests that follow.
    midikit::reset();
    midiio& w = midiio::instance();
    if (w.backend() == midiio::Backend::None) {
        EXPECT_EQ(desktop.messages, std::vector<std::string>{"Couldn't create a MIDI Client..."});
        EXPECT_EQ(quits, std::vector<int>{1});
    } else {
        EXPECT_TRUE(quits.empty());
    }
    w.closeWindow();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    midikit::reset();
}
