// Ports that go while they are open, with both windows over the loopback: the box's endpoints
// vanish, another program removes the program's connections, or the MIDI service is lost. What
// the service no longer carries closes, says why in its log, and a firmware download holds the
// block that could not go.

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <optional>

#include "boxlink_fixture.h"
#include "midiports/trafficlog.h"

namespace boxlinktest {
namespace {

using Lines = std::vector<std::string>;

// A log's rows but those of sent messages.
Lines states(const midiports::TrafficLog& log) {
    Lines out;
    for (int r = 0; r < log.count(); ++r)
        if (!log.rowText(r).starts_with("Output: Long Data")) out.emplace_back(log.rowText(r));
    return out;
}

class PortGone : public BoxLinkFixture {
  protected:
    // Lists the ports anew and opens the input and the output on those named row.
    void openNamed(const std::string& row) {
        midiio& ports = midiio::instance();
        ports.krefresk->click();
        for (QComboBox* list : {ports.midiin, ports.MidiOut}) {
            const int at = list->findText(QString::fromStdString(row));
            ASSERT_GE(at, 0) << row;
            list->setCurrentIndex(at);
        }
        for (kelkey* key : {ports.minopen, ports.moutopen}) {
            if (key->lit) key->MouseDown(0, 0);
            key->MouseDown(0, 0);
        }
        ASSERT_TRUE(ports.minopen->lit && ports.moutopen->lit);
    }
};

TEST_F(PortGone, WhatGoesClosesWithARowThatSaysWhyAndTheRestStaysOpen) {
    using Endpoints = std::pair<std::shared_ptr<midikit::loopback::VirtualSource>,
                                std::shared_ptr<midikit::loopback::VirtualDestination>>;
    struct Case {
        const char* what;
        std::function<void(Endpoints&)> act;
        Lines in, out;      // rows appended at the bottom of each log
        bool inLit, outLit; // the lamps afterwards
        Lines messages;
    };
    const std::string row = "Quorel:Gone";
    const Case cases[] = {
        {"the destination went",
         [](Endpoints& e) { e.second->remove(); },
         {},
         {"Output: " + row + " went away", "Output: Close"},
         true,
         false,
         {}},
        {"the output's connection was removed",
         [](Endpoints& e) { e.second->disconnect(); },
         {},
         {"Output: " + row + " disconnected", "Output: Close"},
         true,
         false,
         {}},
        {"the source went",
         [](Endpoints& e) { e.first->remove(); },
         {"Input: " + row + " went away", "Input: Closed"},
         {},
         false,
         true,
         {}},
        {"the input's connection was removed",
         [](Endpoints& e) { e.first->disconnect(); },
         {"Input: " + row + " disconnected", "Input: Closed"},
         {},
         false,
         true,
         {}},
        {"a send met the removed connection before its notice",
         [](Endpoints& e) {
             e.second->disconnect();
             midisr::cmd7e(0x11);
         },
         {},
         {"Output: " + row + " disconnected", "Output: Close"},
         true,
         false,
         {"-10833: Output unknown"}},
        {"a refresh found the destination gone before its notice",
         [](Endpoints& e) {
             e.second->remove();
             midiio::instance().krefresk->click();
         },
         {},
         {"Output: " + row + " went away", "Output: Close"},
         true,
         false,
         {}},
        {"a refresh found the source gone before its notice",
         [](Endpoints& e) {
             e.first->remove();
             midiio::instance().krefresk->click();
         },
         {"Input: " + row + " went away", "Input: Closed"},
         {},
         false,
         true,
         {}},
        {"the service was lost",
         [this](Endpoints&) { loopback->loseService(-5); },
         {"MIDI server went away (Input/output error)", "Input: Closed"},
         {"Output: Close"},
         false,
         false,
         {}},
    };
    open(false);
    midiio& ports = midiio::instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Endpoints e{loopback->addSource("Gone", "Quorel"),
                    loopback->addDestination("Gone", "Quorel")};
        e.second->device = true;
        openNamed(row);
        ports.kclear->click();
        desktop.messages.clear();
        c.act(e);
        settle();
        EXPECT_EQ(states(ports.inLog()), c.in);
        EXPECT_EQ(states(ports.outLog()), c.out);
        EXPECT_EQ(ports.minopen->lit, c.inLit);
        EXPECT_EQ(ports.moutopen->lit, c.outLit);
        EXPECT_EQ(ports.midiin->isEnabled(), !c.inLit);
        EXPECT_EQ(ports.MidiOut->isEnabled(), !c.outLit);
        EXPECT_EQ(desktop.messages, c.messages);
        if (!c.outLit) {
            EXPECT_EQ(ports.currentDestination(), nullptr);
        }
        // What is left open still works; the rest is closed for the next case.
        if (c.outLit) {
            midisr::cmd7e(0x11);
            settle();
            EXPECT_EQ(e.second->received.size(), 1u);
            ports.moutopen_MouseDown(0, 0);
        }
        if (c.inLit) ports.minopen_MouseDown(0, 0);
        e.first->remove();
        e.second->remove();
        settle();
    }
}

TEST_F(PortGone, ADownloadWhoseOutputLosesItsConnectionHoldsTheBlockAndEndsWholeOnceReopened) {
    // The box's port hears only the ports connected to it, as a device's does: what is sent
    // to it without a connection is dropped without an error.
    link.destination->device = true;
    mainwindow::main& w = open();
    midiio& ports = midiio::instance();
    w.Download->click();
    settle();
    const Bytes bytes = [] {
        Bytes b(20 * 28 + 5);
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<uint8_t>(i * 37 + 11);
        return b;
    }();
    const std::string path = folder.file("image.bin");
    {
        QFile f(QString::fromStdString(path));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    }
    desktop.answers.push_back(path);
    // A patchbay's "disconnect all" once the box has the fifth block.
    const auto hear = link.destination->onReceive;
    link.destination->onReceive = [&, hear](const Bytes& b) {
        hear(b);
        if (box.firmware.size() == 5 && !link.destination->subscribers.empty())
            link.destination->disconnect();
    };
    w.Firmware->click();

    ASSERT_TRUE(waitFor([&] { return w.KReset->isEnabled(); })) << "Reset is offered";
    EXPECT_FALSE(ports.moutopen->lit);
    const Lines out = states(ports.outLog());
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(Lines(out.end() - 2, out.end()),
              (Lines{"Output: Quorel:Box Port disconnected", "Output: Close"}));
    EXPECT_TRUE(midisr::state().downfw);

    // Reopened, "Select File" goes on with the block that was held.
    ports.moutopen_MouseDown(0, 0);
    ASSERT_TRUE(ports.moutopen->lit);
    w.Firmware->click();
    ASSERT_TRUE(waitFor([&] { return !midisr::state().downfw; })) << "the download ended";
    settle();
    Bytes arrived;
    for (const Bytes& block : box.firmware)
        arrived.insert(arrived.end(), block.begin(), block.end());
    EXPECT_EQ(toHex(arrived), toHex(bytes));
    EXPECT_TRUE(box.firmware.back().empty());
}

TEST_F(PortGone, ADownloadGoesToNoPortButTheOneItStartedOn) {
    // A box of its own (the fixture's stays aside) holds its answer to the first block; then
    // its port goes, or the output comes to reach another box, whatever that one is called.
    struct Unit {
        boxsim::Box box;
        std::optional<boxsim::CoreLoopbackBox> link;
    };
    const std::string wentAway = "ended: the port it was going to went away, and a box that "
                                 "comes back has lost what it got.";
    const std::string another = "ended: the MIDI output was opened on another port, which "
                                "never got the start of the image.";
    struct Case {
        const char* what;
        bool twinFirst; // another box of the same names is listed before it from the start
        std::function<void(Unit& target, Unit& other)> act;
        // Why the download ended, as the user is told. Where the port went away and the
        // output then reached another one, either tells it truly: which the program sees first
        // depends on whether it heard of the port's end before the new listing.
        std::vector<std::string> reasons;
    };
    const std::string row = "Quorel:Twin";
    const Case cases[] = {
        {"its port went away",
         false,
         [](Unit& t, Unit&) {
             t.link->destination->remove();
             t.link->source->remove();
         },
         {wentAway}},
        {"the output opened on another box",
         false,
         [&](Unit&, Unit& o) {
             o.link.emplace(o.box, *loopback, "Other");
             openNamed("Quorel:Other");
         },
         {another}},
        {"a newcomer under its names, opened by them",
         false,
         [&](Unit& t, Unit& o) {
             t.link->destination->remove();
             t.link->source->remove();
             o.link.emplace(o.box, *loopback, "Twin");
             openNamed(row);
         },
         {wentAway, another}},
        {"its twin, opened by their names once it went",
         true,
         [&](Unit& t, Unit&) {
             t.link->destination->remove();
             t.link->source->remove();
             openNamed(row);
         },
         {wentAway, another}},
    };
    mainwindow::main& w = open(false);
    midiio& ports = midiio::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Unit target, other;
        if (c.twinFirst) other.link.emplace(other.box, *loopback, "Twin");
        target.link.emplace(target.box, *loopback, "Twin");
        openNamed(row);
        if (c.twinFirst) {
            // Both rows read the same: the second is the target's.
            for (QComboBox* list : {ports.midiin, ports.MidiOut})
                list->setCurrentIndex(list->findText(QString::fromStdString(row)) + 1);
            for (kelkey* key : {ports.minopen, ports.moutopen}) {
                key->MouseDown(0, 0);
                key->MouseDown(0, 0);
            }
        }
        desktop.messages.clear();
        w.Download->click();
        const std::string path = folder.file("image.bin");
        {
            QFile f(QString::fromStdString(path));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(200, 'x'));
        }
        desktop.answers.push_back(path);
        target.box.answer = false;
        w.Firmware->click();
        settle();
        ASSERT_EQ(target.box.firmware.size(), 1u);
        ASSERT_TRUE(other.box.firmware.empty());

        c.act(target, other);
        // Told at once, before anything is pressed; nothing of it ever reaches the other box.
        ASSERT_TRUE(waitFor([&] { return !desktop.messages.empty(); }));
        const auto told = [&](const std::string& reason) {
            return desktop.messages.back() ==
                   "The download of " + path + " " + reason +
                       " The end block was not sent, so the box has not taken the image. Press "
                       "\"Reset\", then \"Enable\", then \"Select File\" to download the file "
                       "again.";
        };
        EXPECT_TRUE(std::any_of(c.reasons.begin(), c.reasons.end(), told))
            << desktop.messages.back();
        EXPECT_FALSE(midisr::state().downfw);
        EXPECT_EQ(w.dlbox->title(), "Download not finished");
        EXPECT_FALSE(w.Firmware->isEnabled());
        w.Firmware->click();
        if (other.link) other.box.send(hex("F0 7E 7F 7F 00 F7"));
        settle();
        EXPECT_TRUE(other.box.firmware.empty());
        EXPECT_EQ(target.box.firmware.size(), 1u);
        EXPECT_EQ(desktop.messages.size(), 1u);

        for (kelkey* key : {ports.minopen, ports.moutopen})
            if (key->lit) key->MouseDown(0, 0);
        for (Unit* u : {&target, &other})
            if (u->link) {
                u->link->destination->remove();
                u->link->source->remove();
            }
        settle();
    }
}

} // namespace
} // namespace boxlinktest
