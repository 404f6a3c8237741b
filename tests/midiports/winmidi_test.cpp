// The ports window's Windows-style back-end over a device loopback: listing, opening by name,
// the open keys, the lamps that follow the device events, the configuration read when both
// ports report open, the log rows of the device events, and the send paths with their
// failures.
#include <QCoreApplication>
#include <optional>
#include <ostream>

#include "boxsim/box.h"
#include "midiports/winmidi.h"
#include "portswindow_fixture.h"

using testsupport::Bytes;
using testsupport::hex;
using namespace portstest;

TEST_F(DeviceWindow, ListingPutsSelectFirstAndKeepsOpenDevicesAndLamps) {
    {
        midiio& w = window();
        EXPECT_EQ(w.backend(), midiio::Backend::Device);
        EXPECT_EQ(items(w.midiin), std::vector<std::string>{"Select"});
        EXPECT_EQ(items(w.MidiOut), std::vector<std::string>{"Select"});
        EXPECT_EQ(w.midiin->currentIndex(), 0);
        EXPECT_EQ(w.MidiOut->currentIndex(), 0);
        EXPECT_TRUE(w.winmidi());
        EXPECT_TRUE(w.midithread1->running()) << "the pump runs while this back-end is in use";
        w.closeWindow();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    auto in = lb->addInput("box:out");
    auto out = lb->addOutput("box:in");
    lb->addOutput("other:in");
    midiio& w = window();
    EXPECT_EQ(items(w.midiin), (std::vector<std::string>{"Select", "box:out"}));
    EXPECT_EQ(items(w.MidiOut), (std::vector<std::string>{"Select", "box:in", "other:in"}));
    openBoth("box:out", "box:in");

    const auto before = w.winmidi();
    w.krefresk_Action();
    EXPECT_NE(w.winmidi(), before) << "every listing makes a new object";
    // Each list shows what its open side holds.
    EXPECT_EQ(w.midiin->currentText().toStdString(), "box:out");
    EXPECT_EQ(w.MidiOut->currentText().toStdString(), "box:in");
    deliver();
    EXPECT_TRUE(w.minopen->lit);
    EXPECT_TRUE(w.moutopen->lit);
    EXPECT_EQ(in->connections(), 1);
    in->send({0xF1, 0x25});
    deliver();
    EXPECT_EQ(w.mtcstr->text(), "25") << "the input still delivers";
    EXPECT_TRUE(w.outlong(platform::MemoryBlock{0xF0, 0x7E, 0x7F, 0x07, 0x00, 0xF7}));
    deliver();
    ASSERT_EQ(out->received.size(), 1u);
    // The output key off and on opens that device again.
    press(w.moutopen);
    deliver();
    press(w.moutopen);
    deliver();
    EXPECT_TRUE(w.moutopen->lit);
    EXPECT_TRUE(w.outlong(platform::MemoryBlock{0xF0, 0x7E, 0x7F, 0x07, 0x00, 0xF7}));
    deliver();
    EXPECT_EQ(out->received.size(), 2u);
    EXPECT_TRUE(desktop.messages.empty()) << desktop.messages.front();
    // A side that is closed shows "Select" after a listing, as before.
    press(w.minopen);
    deliver();
    w.krefresk_Action();
    EXPECT_EQ(w.midiin->currentText().toStdString(), "Select");
    EXPECT_EQ(w.MidiOut->currentText().toStdString(), "box:in");
}

TEST_F(DeviceWindow, OpensTheFirstDeviceOfThatNameAndRemembersIt) {
    auto first = lb->addInput("dup");
    auto second = lb->addInput("dup");
    lb->addOutput("out");
    midiio& w = window();
    choose(w.midiin, "dup");
    w.midiin->setCurrentIndex(2); // the second row of that name: the name decides, not the row
    w.minopen->MouseDown(1, 1);
    EXPECT_EQ(first->connections(), 1);
    EXPECT_EQ(second->connections(), 0);
    EXPECT_FALSE(w.minopen->lit) << "the lamp waits for the open event";
    deliver();
    EXPECT_TRUE(w.minopen->lit);
    EXPECT_EQ(rows(inLog()), std::vector<std::string>{"Input: Open"});
    EXPECT_EQ(config::getstring("midiin"), "dup");
    EXPECT_EQ(requests, 0) << "the output lamp is off";

    // A name no device has: nothing shown, made or stored.
    EXPECT_FALSE(w.winopenmidiin("nothing"));
    EXPECT_FALSE(w.winopenmidiout("nothing"));
    deliver();
    EXPECT_TRUE(desktop.messages.empty());
    EXPECT_EQ(config::getstring("midiin"), "dup");
    EXPECT_EQ(config::getstring("midiout"), "");
    EXPECT_EQ(first->connections(), 1) << "the open device object stays";
    EXPECT_TRUE(w.minopen->lit);

    // The device object lists anew: the name still finds its device after others came.
    lb->addOutput("aaa");
    lb->addOutput("late");
    EXPECT_TRUE(w.winopenmidiout("out"));
    deliver();
    EXPECT_TRUE(w.moutopen->lit);
    EXPECT_EQ(config::getstring("midiout"), "out");
    EXPECT_EQ(requests, 1);
}

TEST_F(DeviceWindow, KeysAskForADeviceOrToggleTheLamp) {
    auto in = lb->addInput("box:out");
    auto out = lb->addOutput("box:in");
    midiio& w = window();
    w.minopen->MouseDown(1, 1);
    w.moutopen->MouseDown(1, 1);
    EXPECT_EQ(desktop.messages, (std::vector<std::string>{"Please select an input device.",
                                                          "Please select an output device."}));
    // Typed text that names no device: nothing visible.
    w.midiin->setEditText("typed");
    w.minopen->MouseDown(1, 1);
    deliver();
    EXPECT_EQ(desktop.messages.size(), 2u);
    EXPECT_FALSE(w.minopen->lit);
    EXPECT_TRUE(w.midiin->isEnabled());

    openBoth("box:out", "box:in");
    EXPECT_EQ(requests, 1);
    w.minopen->MouseDown(1, 1);
    EXPECT_FALSE(w.minopen->lit) << "the key turns the lamp off at once";
    EXPECT_EQ(in->connections(), 0);
    w.moutopen->MouseDown(1, 1);
    EXPECT_FALSE(w.moutopen->lit);
    deliver();
    EXPECT_EQ(rows(inLog()), (std::vector<std::string>{"Input: Open", "Input: Closed"}));
    EXPECT_EQ(rows(outLog()), (std::vector<std::string>{"Output: Open", "Output: Close"}));
    EXPECT_TRUE(w.midiin->isEnabled());
    EXPECT_EQ(desktop.messages.size(), 2u);
    EXPECT_EQ(requests, 1);

    // Output first, then input: the second open event requests the configuration.
    w.moutopen->MouseDown(1, 1);
    deliver();
    EXPECT_EQ(requests, 1) << "the input lamp is off";
    w.minopen->MouseDown(1, 1);
    deliver();
    EXPECT_EQ(requests, 2);
}

TEST_F(DeviceWindow, OpenFailuresShowTheNumberAndItsMeaning) {
    struct Case {
        bool input;
        int32_t error;
        const char* message;
    };
    const Case cases[] = {
        {true, 4, "4: Input In Use"},
        {true, 6, "6: Input unknown"},
        {false, 1, "1: Output In Use"},
        {false, 4, "4: Output unknown"},
    };
    auto in = lb->addInput("box:out");
    auto out = lb->addOutput("box:in");
    midiio& w = window();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        desktop.messages.clear();
        lb->connectError = c.error;
        EXPECT_FALSE(c.input ? w.winopenmidiin("box:out") : w.winopenmidiout("box:in"));
        deliver();
        EXPECT_EQ(desktop.messages, std::vector<std::string>{c.message});
        EXPECT_FALSE(w.minopen->lit);
        EXPECT_FALSE(w.moutopen->lit);
        EXPECT_EQ(config::getstring(c.input ? "midiin" : "midiout"), "");
    }
    EXPECT_EQ(inLog().count() + outLog().count(), 0);

    // An input that opens but does not start is closed again: no lamp, no rows, no name.
    desktop.messages.clear();
    lb->startError = 6;
    EXPECT_FALSE(w.winopenmidiin("box:out"));
    deliver();
    EXPECT_EQ(desktop.messages, std::vector<std::string>{"6: Input unknown"});
    EXPECT_FALSE(w.minopen->lit);
    EXPECT_EQ(in->connections(), 0);
    EXPECT_EQ(config::getstring("midiin"), "");
    EXPECT_EQ(requests, 0);
}

TEST_F(DeviceWindow, RemembersDevicesReopenedByANewWindow) {
    lb->addInput("box:out");
    lb->addOutput("box:in");
    config::putconfig("midiin", "box:out");
    config::putconfig("midiout", "gone:in");
    midiio& w = window();
    EXPECT_TRUE(w.minopen->lit);
    EXPECT_EQ(w.midiin->currentText(), "box:out");
    EXPECT_FALSE(w.moutopen->lit);
    EXPECT_EQ(w.MidiOut->currentText(), "Select");
    deliver();
    EXPECT_TRUE(w.minopen->lit);
    EXPECT_EQ(rows(inLog()), std::vector<std::string>{"Input: Open"});
    EXPECT_TRUE(desktop.messages.empty());
}

TEST(DeviceWindowOnCore, ReopenFindsNoDeviceObjectAndOpensNothing) {
    testsupport::FakeDesktop desktop;
    testsupport::TempProgramFolder folder;
    midikit::loopback::CoreLoopbackGuard core;
    midikit::loopback::DeviceLoopbackGuard lb;
    core->addSource("In", "Box");
    auto device = lb->addInput("box:out");
    config::reset();
    config::putconfig("midiin", "box:out");
    quorel::WindowHooks h;
    midiio::fillHooks(h);
    quorel::setWindowHooks(std::move(h));
    {
        midiio& w = midiio::instance();
        EXPECT_EQ(w.backend(), midiio::Backend::Core);
        EXPECT_FALSE(w.winmidi());
        EXPECT_FALSE(w.minopen->lit);
        EXPECT_FALSE(w.winopenmidiin("box:out"));
        EXPECT_FALSE(w.midithread1->running());
        EXPECT_EQ(device->connections(), 0);
        EXPECT_TRUE(desktop.messages.empty());
        w.closeWindow();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    quorel::setWindowHooks({});
    config::reset();
}

TEST_F(DeviceWindow, DeviceEventsAppendTheirRowsAtTheBottom) {
    auto in = lb->addInput("box:out");
    lb->addOutput("box:in");
    midiio& w = window();
    openBoth("box:out", "box:in");
    inLog().insertTop("top");
    lb->timeMs = 1000;
    in->send({0x3C, 0x7F});       // data bytes with no status
    in->send({0xF0, 0x01, 0x02}); // a system-exclusive message ...
    in->send({0x90, 0x3C, 0x7F}); // ... cut short by a note
    deliver();
    const std::vector<std::string> expected{"top", "Input: Open", "Input: Error 3C 7F 0 3E8",
                                            "Input: Long Error 3E8 F0 01 02 "};
    EXPECT_EQ(rows(inLog()), expected);

    // The handlers themselves, with the values the device cannot produce.
    MyWindowsMidiInputKit input;
    input.list = &inLog();
    input.Event_DeviceError(1000, 0x90, 0x3C, 0x7F);
    input.Event_DeviceError(-1, 0, 0, 0);
    EXPECT_EQ(rows(inLog()).at(4), "Input: Error 90 3C 7F 3E8");
    EXPECT_EQ(rows(inLog()).at(5), "Input: Error 0 0 0 FFFFFFFF");
    input.Event_DeviceData(7, 0x1F1, 0x125, 0x300); // only the low 8 bits count
    EXPECT_EQ(w.mtcstr->text(), "25");

    MyWindowsMidiOutputKit output;
    output.list = &outLog();
    output.Event_DevicePositionCallback();
    output.Event_DeviceDataSent();
    EXPECT_EQ(rows(outLog()),
              (std::vector<std::string>{"Output: Open", "Output: Position Callback"}));
    EXPECT_TRUE(w.moutopen->lit);
}

TEST_F(DeviceWindow, TheBoxAnswersThroughTheDevices) {
    boxsim::Box box;
    box.block(5)[0] = 2;
    boxsim::DeviceLoopbackBox link(box, *lb, "box");
    midiio& w = window();
    openBoth("box:out", "box:in");
    EXPECT_EQ(requests, 1);
    w.hide(); // the sent row is written only while the window shows
    EXPECT_TRUE(w.outlong(platform::MemoryBlock{0xF0, 0x7E, 0x7F, 0x15, 0x01, 0x00, 0x00, 0xF7}));
    deliver();
    ASSERT_EQ(box.received.size(), 1u);
    EXPECT_EQ(testsupport::toHex(box.received[0]), "F0 7E 7F 15 01 00 00 F7");
    EXPECT_EQ(mainwin.updconfCalls, 1);
    EXPECT_EQ(mainwin.u[0], 2);
    EXPECT_EQ(rows(outLog()), std::vector<std::string>{"Output: Open"})
        << "a long send writes no row of its own here, and DataSent none";
}

TEST_F(DeviceWindow, SendsWhileTheOutputIsClosed) {
    auto out = lb->addOutput("box:in");
    midiio& w = window();
    w.outshort(platform::MemoryBlock{0x90, 0x3C, 0x7F});
    EXPECT_TRUE(desktop.messages.empty()) << "a short send drops the message without a word";
    EXPECT_FALSE(w.outlong(platform::MemoryBlock{0xF0, 0x7E, 0x7F, 0x07, 0x00, 0xF7}));
    EXPECT_EQ(desktop.messages, std::vector<std::string>{"Midi Output Not Open"});
    deliver();
    EXPECT_TRUE(out->received.empty());
}

// Message boxes with the lamps as they stand when each comes up: what the user sees while it
// waits.
class LampsAtEachBox final : public platform::Desktop {
  public:
    LampsAtEachBox() { platform::setDesktop(this); }
    ~LampsAtEachBox() override { platform::setDesktop(nullptr); }
    struct Box {
        std::string text;
        bool input;  // the input key's lamp
        bool output; // the output key's lamp
        bool operator==(const Box&) const = default;
    };
    void messageBox(const std::string& text) override {
        const midiio& w = midiio::instance();
        boxes.push_back({text, w.minopen->lit, w.moutopen->lit});
    }
    std::optional<std::string> chooseOpenFile(const platform::FileChooserRequest&) override {
        return std::nullopt;
    }
    bool openWithDefaultApplication(const std::string&) override { return false; }
    std::vector<Box> boxes;
};

void PrintTo(const LampsAtEachBox::Box& b, std::ostream* os) {
    *os << '"' << b.text << "\" input " << (b.input ? "lit" : "off") << ", output "
        << (b.output ? "lit" : "off");
}

TEST_F(DeviceWindow, AFailedSendClosesBothDevicesAndTheirLampsBeforeItsBox) {
    auto in = lb->addInput("box:out");
    auto out = lb->addOutput("box:in");
    midiio& w = window();
    LampsAtEachBox lamps;
    openBoth("box:out", "box:in");
    w.outshort(platform::MemoryBlock{0x90, 0x3C, 0x7F});
    deliver();
    ASSERT_EQ(out->received.size(), 1u);
    EXPECT_EQ(testsupport::toHex(out->received[0]), "90 3C 7F");

    // Short send: the bare number.
    out->remove();
    w.outshort0(platform::MemoryBlock{0x90, 0x3C, 0x7F});
    EXPECT_EQ(lamps.boxes, (std::vector<LampsAtEachBox::Box>{{"7", false, false}}));
    EXPECT_EQ(in->connections(), 0);
    // Closed, the output drops the next short message without a word.
    w.outshort0(platform::MemoryBlock{0x90, 0x3C, 0x7F});
    EXPECT_EQ(lamps.boxes.size(), 1u);
    deliver();
    EXPECT_FALSE(w.moutopen->lit);
    EXPECT_FALSE(w.minopen->lit);
    EXPECT_EQ(rows(inLog()).back(), "Input: Closed");
    EXPECT_EQ(rows(outLog()).back(), "Output: Close");

    // Whole-block send: the number and its meaning.
    auto out2 = lb->addOutput("box2:in");
    w.krefresk_Action();
    openBoth("box:out", "box2:in");
    out2->remove();
    lamps.boxes.clear();
    EXPECT_FALSE(w.outlong(platform::MemoryBlock{0xF0, 0x7E, 0x7F, 0x07, 0x00, 0xF7}));
    EXPECT_EQ(lamps.boxes, (std::vector<LampsAtEachBox::Box>{{"7: Output unknown", false, false}}));
    EXPECT_EQ(in->connections(), 0);
    deliver();
    EXPECT_FALSE(w.minopen->lit);
    EXPECT_FALSE(w.moutopen->lit);
}

TEST_F(DeviceWindow, AnOpenThatFailsAsTheServiceGoesShowsItsBoxOnceTheInputsLampIsOff) {
    lb->addInput("box:out");
    lb->addOutput("box:in");
    midiio& w = window();
    LampsAtEachBox lamps;
    // The output's open is still under way, the input open, when the service goes: the
    // output's failure comes first in the pass, the input's close after it.
    lb->deferOpens = true;
    choose(w.MidiOut, "box:in");
    press(w.moutopen);
    lb->deferOpens = false;
    choose(w.midiin, "box:out");
    press(w.minopen);
    deliver();
    ASSERT_TRUE(w.minopen->lit);
    ASSERT_FALSE(w.moutopen->lit);
    lb->fail(midikit::ServiceLoss::Gone);
    deliver();
    ASSERT_EQ(lamps.boxes.size(), 1u);
    EXPECT_NE(lamps.boxes[0].text.find(": Output unknown"), std::string::npos);
    EXPECT_FALSE(lamps.boxes[0].input) << "the input closed in the same pass";
    EXPECT_FALSE(lamps.boxes[0].output);
    EXPECT_EQ(rows(inLog()).back(), "Input: Closed");
}

TEST_F(DeviceWindow, AMidiServerThatGoesAwayClosesBothDevicesAndRefreshStartsOver) {
    auto in = lb->addInput("box:out");
    auto out = lb->addOutput("box:in");
    midiio& w = window();
    openBoth("box:out", "box:in");
    lb->fail(midikit::ServiceLoss::Gone);
    deliver();
    EXPECT_FALSE(w.minopen->lit);
    EXPECT_FALSE(w.moutopen->lit);
    EXPECT_EQ(rows(inLog()),
              (std::vector<std::string>{"Input: Open", "MIDI server went away", "Input: Closed"}));
    EXPECT_EQ(rows(outLog()), (std::vector<std::string>{"Output: Open", "Output: Close"}));
    EXPECT_FALSE(w.outlong(platform::MemoryBlock{0xF0, 0x7E, 0x7F, 0x07, 0x00, 0xF7}));
    EXPECT_EQ(desktop.messages, std::vector<std::string>{"Midi Output Not Open"});

    // A server that does not answer reads so; Refresh lists anew and the keys open again.
    lb->fail(midikit::ServiceLoss::NotAnswering);
    deliver();
    EXPECT_EQ(rows(inLog()).back(), "MIDI server does not answer");
    w.krefresk_Action();
    openBoth("box:out", "box:in");
    EXPECT_EQ(in->connections(), 1);
    EXPECT_TRUE(w.outlong(platform::MemoryBlock{0xF0, 0x7E, 0x7F, 0x07, 0x00, 0xF7}));
    deliver();
    EXPECT_EQ(out->received.size(), 1u);
}

TEST_F(DeviceWindow, ASendOnADeviceTheServiceDroppedShowsTheNumber) {
    lb->addInput("box:out");
    lb->addOutput("box:in");
    midiio& w = window();
    openBoth("box:out", "box:in");
    // Lost before the pump could raise it: the lamps are still lit when the send comes.
    w.midithread1->Kill();
    lb->fail(midikit::ServiceLoss::Gone);
    EXPECT_FALSE(w.outlong(platform::MemoryBlock{0xF0, 0x7E, 0x7F, 0x07, 0x00, 0xF7}));
    EXPECT_EQ(desktop.messages, std::vector<std::string>{"6: Output unknown"});
    EXPECT_FALSE(w.moutopen->lit);
    EXPECT_FALSE(w.minopen->lit);
}

TEST_F(DeviceWindow, AnOpenAnsweredLaterLightsTheLampOnlyOnceItHappened) {
    lb->addInput("box:out");
    lb->addOutput("box:in");
    lb->deferOpens = true;
    midiio& w = window();
    choose(w.midiin, "box:out");
    choose(w.MidiOut, "box:in");
    press(w.minopen);
    press(w.moutopen);
    deliver();
    EXPECT_FALSE(w.minopen->lit);
    EXPECT_FALSE(w.moutopen->lit);

    // It fails: a row and the number's message box for each, lamps off, nothing remembered.
    lb->finishOpens(2);
    deliver();
    EXPECT_EQ(rows(inLog()), std::vector<std::string>{"Input: Open Error 2"});
    EXPECT_EQ(rows(outLog()), std::vector<std::string>{"Output: Open Error 2"});
    EXPECT_EQ(desktop.messages,
              (std::vector<std::string>{"2: Input unknown", "2: Output unknown"}));
    EXPECT_FALSE(w.minopen->lit);
    EXPECT_FALSE(w.moutopen->lit);
    EXPECT_EQ(config::getstring("midiin"), "");
    EXPECT_EQ(config::getstring("midiout"), "");

    // Pressed again, and it happens: lamps lit, names remembered, the configuration read.
    press(w.minopen);
    press(w.moutopen);
    lb->finishOpens(0);
    deliver();
    EXPECT_TRUE(w.minopen->lit);
    EXPECT_TRUE(w.moutopen->lit);
    EXPECT_EQ(config::getstring("midiin"), "box:out");
    EXPECT_EQ(config::getstring("midiout"), "box:in");
    EXPECT_EQ(requests, 1);

    // A remembered device reopened by a new window lights its lamp at once; a failure that
    // comes later turns it off again.
    w.closeWindow();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    desktop.messages.clear();
    midiio& again = window();
    EXPECT_TRUE(again.minopen->lit);
    lb->finishOpens(6);
    deliver();
    EXPECT_FALSE(again.minopen->lit);
    EXPECT_FALSE(again.moutopen->lit);
    EXPECT_EQ(desktop.messages,
              (std::vector<std::string>{"6: Input unknown", "6: Output unknown"}));
}
