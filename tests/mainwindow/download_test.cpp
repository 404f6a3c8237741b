// The firmware download keys with both windows over the loopback: the simulated box
// acknowledges each block, which paces the transfer; every byte of the image must reach the
// box once and in order.

#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <chrono>

#include "boxlink_fixture.h"

namespace boxlinktest {
namespace {

using Lines = std::vector<std::string>;

enum class State { Locked, Ready, Running };

const char* name(State s) {
    switch (s) {
    case State::Locked:
        return "Locked";
    case State::Ready:
        return "Ready";
    case State::Running:
        return "Running";
    }
    return "?";
}

class DownloadTest : public BoxLinkFixture {
  protected:
    void SetUp() override {
        BoxLinkFixture::SetUp();
        midisr::state().fwclock = [this] { return now; };
    }

    // The download's clock moves only here: the stall time passes at once.
    void passStallTime() { now += midisr::fwstallafter; }
    // The download group's caption, once the watch has looked.
    bool captionBecomes(const mainwindow::main& w, const char* title) {
        return waitFor([&] { return w.dlbox->title() == title; });
    }

    // A firmware image in the program's folder; the next chooser answers with it.
    std::string image(const std::string& fileName, const Bytes& bytes) {
        const std::string path = folder.file(fileName);
        QFile f(QString::fromStdString(path));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
        f.close();
        desktop.answers.push_back(path);
        return path;
    }

    // The state as the buttons and the engine show it; a mix of them is no state.
    static std::optional<State> state(const mainwindow::main& w) {
        const bool running = midisr::state().downfw;
        const bool select = w.Firmware->isEnabled();
        const bool reset = w.KReset->isEnabled();
        if (!w.Download->isEnabled()) return std::nullopt;
        if (!running && !select && reset) return State::Locked;
        if (!running && select && reset) return State::Ready;
        if (running && select && !reset) return State::Running;
        return std::nullopt;
    }

    // The data of every firmware block the box got, joined, and how many blocks were empty.
    Bytes firmwareBytes(int* emptyBlocks = nullptr) const {
        Bytes all;
        int empty = 0;
        for (const Bytes& d : box.firmware) {
            all.insert(all.end(), d.begin(), d.end());
            empty += d.empty();
        }
        if (emptyBlocks) *emptyBlocks = empty;
        return all;
    }

    bool finished(const mainwindow::main& w) const {
        return state(w) == State::Ready && !box.firmware.empty() && box.firmware.back().empty();
    }

    // Calls hear first for every message the box gets, then lets the box take it.
    void beforeTheBoxHears(std::function<void(const Bytes&)> hear) {
        const auto box = link.destination->onReceive;
        link.destination->onReceive = [box, hear](const Bytes& b) {
            hear(b);
            box(b);
        };
    }
    static bool isBlock(const Bytes& b) { return b.size() > 4 && b[3] == 0x04; }

    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

// What the user is told when a download ends without its end block, after its reason.
const std::string downloadAgain =
    " The end block was not sent, so the box has not taken the image. Press \"Reset\", then "
    "\"Enable\", then \"Select File\" to download the file again.";

// Bytes of every value, in no simple order.
Bytes varied(std::size_t n) {
    Bytes b(n);
    uint32_t x = 0x12345678;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

TEST_F(DownloadTest, AWholeImageReachesTheBoxPacedByItsAcknowledgements) {
    mainwindow::main& w = open();
    // Hidden, as its Hide key leaves it: the shown logs repaint at every block, which would
    // make this a test of the logs' drawing speed. The shown window is the other tests' case.
    midiio::instance().khide_Action();
    EXPECT_EQ(state(w), State::Locked);
    EXPECT_EQ(w.DCount->text(), "");

    w.Download->click();
    EXPECT_EQ(state(w), State::Ready);
    const Bytes bytes = varied(100 * 1024);
    const std::string path = image("image.bin", bytes);
    w.Firmware->click();
    ASSERT_EQ(desktop.choosers.size(), 1u);
    EXPECT_EQ(desktop.choosers[0].title, "Select a Bin file");
    EXPECT_EQ(desktop.choosers[0].extension, "bin");
    EXPECT_EQ(state(w), State::Running);
    EXPECT_EQ(w.DCount->text(), "28");
    ASSERT_EQ(w.Desc->count(), 2);
    EXPECT_EQ(w.Desc->item(0)->text().toStdString(), path);
    EXPECT_EQ(w.Desc->item(1)->text(), "image.bin");

    ASSERT_TRUE(waitFor([&] { return finished(w); }));
    settle();
    int emptyBlocks = 0;
    EXPECT_EQ(firmwareBytes(&emptyBlocks), bytes);
    EXPECT_EQ(emptyBlocks, 1);
    EXPECT_EQ(box.firmware.size(), 102400u / 28 + 1 + 1); // 3657 full, one of 4, the end
    EXPECT_EQ(box.firmware[box.firmware.size() - 2].size(), 102400u % 28);
    EXPECT_EQ(w.DCount->text(), "102400");
    EXPECT_EQ(midisr::state().sentlen, 102400);
    EXPECT_EQ(box.enables, 1);
    EXPECT_EQ(state(w), State::Ready);
    EXPECT_TRUE(desktop.messages.empty());
}

TEST_F(DownloadTest, ASmallImageThenAnEmptyOne) {
    mainwindow::main& w = open();
    w.Download->click();
    settle();
    takeReceived();

    image("seven.bin", hex("81 02 83 04 85 06 87"));
    w.Firmware->click();
    ASSERT_TRUE(waitFor([&] { return finished(w); }));
    settle();
    EXPECT_EQ(takeReceived(),
              (Lines{"F0 7E 7F 04 07 01 02 03 04 05 06 07 55 F7", "F0 7E 7F 04 00 F7"}));
    EXPECT_EQ(w.DCount->text(), "7");

    // The next download starts from 0; an empty image ends at the press that opened it and
    // leaves the count of the last one standing.
    const std::string empty = image("empty.bin", {});
    w.Firmware->click();
    EXPECT_EQ(desktop.choosers.size(), 2u);
    EXPECT_EQ(state(w), State::Ready);
    EXPECT_EQ(midisr::state().sentlen, 0);
    EXPECT_EQ(w.DCount->text(), "7");
    EXPECT_EQ(w.Desc->item(0)->text().toStdString(), empty);
    settle();
    EXPECT_EQ(takeReceived(), Lines{"F0 7E 7F 04 00 F7"});
    EXPECT_EQ(state(w), State::Ready);
    EXPECT_TRUE(desktop.messages.empty());
}

TEST_F(DownloadTest, ACancelledChooserLocksSelectFileAndSendsNothing) {
    mainwindow::main& w = open();
    image("seven.bin", hex("81 02 83 04 85 06 87"));
    w.Download->click();
    w.Firmware->click();
    ASSERT_TRUE(waitFor([&] { return finished(w); }));
    settle();
    takeReceived();

    desktop.answers.push_back(std::nullopt);
    w.Firmware->click();
    EXPECT_EQ(state(w), State::Locked);
    EXPECT_EQ(midisr::state().sentlen, 0);
    EXPECT_EQ(w.DCount->text(), "7");
    EXPECT_EQ(w.Desc->item(1)->text(), "seven.bin");
    settle();
    EXPECT_TRUE(takeReceived().empty());
    // Locked: a press of the disabled key does nothing, and opens no chooser.
    w.Firmware->click();
    EXPECT_EQ(desktop.choosers.size(), 2u);
}

TEST_F(DownloadTest, SelectFileTwiceSendsTwoBlocksAtOnceAndTheImageStillArrivesWhole) {
    mainwindow::main& w = open();
    const Bytes bytes = varied(10 * 28 + 5);
    image("image.bin", bytes);
    w.Download->click();
    w.Firmware->click();
    w.Firmware->click(); // before the box has heard, let alone answered, the first block
    EXPECT_EQ(w.DCount->text(), "56");
    // Two acknowledgements are in flight from here on; each sends one more block, the last
    // one finds the download over.
    ASSERT_TRUE(waitFor([&] { return finished(w); }));
    settle();
    int emptyBlocks = 0;
    EXPECT_EQ(firmwareBytes(&emptyBlocks), bytes);
    EXPECT_EQ(emptyBlocks, 1);
    EXPECT_EQ(box.firmware.size(), 12u);
    EXPECT_EQ(w.DCount->text(), "285");
    EXPECT_EQ(state(w), State::Ready);
}

struct KeyCase {
    State from;
    const char* key; // "Enable" or "Reset"
    Lines sent;
    State to;
};

TEST_F(DownloadTest, EnableAndResetInEachState) {
    const std::vector<KeyCase> cases = {
        {State::Locked, "Enable", {"F0 7E 7F 09 00 F7", "F0 7E 7F 11 00 F7"}, State::Ready},
        {State::Locked, "Reset", {"F0 7E 7F 03 00 F7"}, State::Locked},
        {State::Ready, "Enable", {"F0 7E 7F 09 00 F7", "F0 7E 7F 11 00 F7"}, State::Ready},
        {State::Ready, "Reset", {"F0 7E 7F 03 00 F7"}, State::Locked},
        {State::Running, "Enable", {"F0 7E 7F 09 00 F7", "F0 7E 7F 11 00 F7"}, State::Running},
        {State::Running, "Reset", {}, State::Running}, // the key is disabled
    };
    const Bytes bytes = varied(3 * 28);
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(std::string(name(c.from)) + " " + c.key);
        mainwindow::main& w = open();
        box.answer = false; // holds a running download between two blocks
        if (c.from != State::Locked) w.Download->click();
        if (c.from == State::Running) {
            image("image.bin", bytes);
            w.Firmware->click();
        }
        ASSERT_EQ(state(w), c.from);
        settle();
        takeReceived();

        (std::string(c.key) == "Enable" ? w.Download : w.KReset)->click();
        EXPECT_EQ(state(w), c.to);
        settle();
        EXPECT_EQ(takeReceived(), c.sent);

        // An acknowledgement the box sends of its own accord moves only a running download.
        box.answer = true;
        box.send(hex("F0 7E 7F 7F 00 F7"));
        settle();
        if (c.from == State::Running) {
            ASSERT_TRUE(waitFor([&] { return finished(w); }));
            settle();
            EXPECT_EQ(firmwareBytes(), bytes);
        } else {
            EXPECT_TRUE(takeReceived().empty());
            EXPECT_EQ(state(w), c.to);
        }
        EXPECT_TRUE(desktop.messages.empty());
        mainwindow::closeWindow();
        flushDeletes();
        box.firmware.clear();
        box.received.clear();
    }
}

TEST_F(DownloadTest, TheBoxGetsTheImageAsItWasWhenChosen) {
    // The file is cut short or overwritten while the box holds back its first acknowledgement.
    struct Case {
        const char* what;
        Bytes after;
    };
    const Case cases[] = {{"cut short", Bytes(20000, 0x11)}, {"overwritten", varied(200000)}};
    const Bytes bytes = varied(100 * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mainwindow::main& w = open();
        midiio::instance().khide_Action();
        w.Download->click();
        box.answer = false;
        const std::string path = image("image.bin", bytes);
        w.Firmware->click();
        settle();
        {
            QFile f(QString::fromStdString(path));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(reinterpret_cast<const char*>(c.after.data()),
                    static_cast<qint64>(c.after.size()));
        }
        box.answer = true;
        box.send(hex("F0 7E 7F 7F 00 F7"));
        ASSERT_TRUE(waitFor([&] { return finished(w); }));
        settle();
        int emptyBlocks = 0;
        EXPECT_EQ(firmwareBytes(&emptyBlocks), bytes);
        EXPECT_EQ(emptyBlocks, 1);
        EXPECT_EQ(w.DCount->text(), "102400");
        EXPECT_TRUE(desktop.messages.empty());
        mainwindow::closeWindow();
        flushDeletes();
        box.firmware.clear();
    }
}

TEST_F(DownloadTest, ADownloadWhoseOutputWentCanBeGivenUp) {
    // After the first block the output is closed: the box's acknowledgement then meets a
    // refused end block (28 bytes) or a refused data block (60 bytes).
    for (const std::size_t length : {std::size_t{28}, std::size_t{60}}) {
        SCOPED_TRACE(length);
        mainwindow::main& w = open();
        midiio& ports = midiio::instance();
        w.Download->click();
        box.answer = false;
        image("image.bin", varied(length));
        w.Firmware->click();
        settle();
        ports.moutopen_MouseDown(0, 0); // output closed
        ASSERT_FALSE(ports.moutopen->lit);
        box.send(hex("F0 7E 7F 7F 00 F7"));
        settle();
        EXPECT_EQ(desktop.messages, Lines{"Midi Output Not Open"});
        EXPECT_TRUE(midisr::state().downfw);
        ASSERT_TRUE(w.KReset->isEnabled());
        EXPECT_EQ(w.dlbox->title(), "Download stalled");
        // Each further "Select File" is refused the same way and leaves "Reset" on.
        for (int press = 0; press < 2; ++press) {
            w.Firmware->click();
            EXPECT_EQ(desktop.messages.size(), 2u + press);
            EXPECT_TRUE(w.KReset->isEnabled()) << "after press " << press;
        }

        w.KReset->click();
        EXPECT_EQ(state(w), State::Locked);
        // Given up, it never passes for a download the box took.
        EXPECT_EQ(w.dlbox->title(), "Download not finished");
        EXPECT_EQ(desktop.messages.size(), 4u); // the loader's reset is refused too

        // With the output back nothing more of this download reaches the box.
        ports.moutopen_MouseDown(0, 0);
        box.answer = true;
        box.send(hex("F0 7E 7F 7F 00 F7"));
        settle();
        ASSERT_EQ(box.firmware.size(), 1u);
        EXPECT_EQ(box.firmware[0].size(), 28u);
        EXPECT_EQ(state(w), State::Locked);
        mainwindow::closeWindow();
        flushDeletes();
        box.firmware.clear();
        desktop.messages.clear();
    }
}

TEST_F(DownloadTest, TheLastAnswerIsAwaitedLikeAnyOther) {
    // The box hears the first block but its acknowledgement is slow to come (or lost on the way
    // back, or the block itself lost on the way out: the program cannot tell which).
    mainwindow::main& w = open();
    midiio::instance().khide_Action();
    w.Download->click();
    const Bytes bytes = varied(5 * 28);
    image("image.bin", bytes);
    box.answer = false;
    w.Firmware->click();
    settle();
    ASSERT_EQ(box.firmware.size(), 1u);
    EXPECT_FALSE(w.KReset->isEnabled());
    EXPECT_EQ(w.dlbox->title(), "Download");
    passStallTime();
    ASSERT_TRUE(captionBecomes(w, "Download stalled"));
    EXPECT_TRUE(w.KReset->isEnabled()) << "a stalled download can be given up";

    // "Select File" nudges the next block out; the download moves again, so "Reset" goes off.
    box.answer = true;
    w.Firmware->click();
    EXPECT_EQ(w.dlbox->title(), "Download");
    EXPECT_FALSE(w.KReset->isEnabled());
    // Every block the box answers sends the next; the last one's answer finds one block never
    // acknowledged, and the end block is held back.
    ASSERT_TRUE(waitFor([&] { return w.DCount->text() == "140"; }));
    settle();
    EXPECT_EQ(box.firmware.size(), 5u);
    EXPECT_EQ(firmwareBytes(), bytes);
    w.Firmware->click(); // nothing is left to nudge but the end block, which stays held
    settle();
    EXPECT_EQ(box.firmware.size(), 5u);

    // The stall time passes again: the download waits for that answer, "Reset" on offer.
    passStallTime();
    ASSERT_TRUE(captionBecomes(w, "Download stalled"));
    passStallTime();
    settle();
    EXPECT_TRUE(midisr::state().downfw);
    EXPECT_TRUE(w.KReset->isEnabled());
    EXPECT_TRUE(desktop.messages.empty());

    // It comes at last, and the end block goes.
    box.send(hex("F0 7E 7F 7F 00 F7"));
    ASSERT_TRUE(waitFor([&] { return finished(w); }));
    settle();
    EXPECT_EQ(box.firmware.size(), 6u);
    EXPECT_TRUE(box.firmware.back().empty()) << "the end block";
    EXPECT_EQ(w.dlbox->title(), "Download");
    EXPECT_TRUE(desktop.messages.empty());
}

TEST_F(DownloadTest, ALossCountedOnTheWayEndsTheDownloadWithoutItsEndBlock) {
    // The service drops a message while the box holds the fifth block: Info counts it, and the
    // program can no longer vouch for the image.
    mainwindow::main& w = open();
    midiio::instance().khide_Action();
    w.Download->click();
    const std::string path = image("image.bin", varied(20 * 28));
    beforeTheBoxHears([this](const Bytes& b) {
        if (isBlock(b) && box.firmware.size() == 4) ++loopback->losses()->events;
    });
    w.Firmware->click();
    ASSERT_TRUE(captionBecomes(w, "Download not finished"));
    settle();
    EXPECT_EQ(box.firmware.size(), 5u) << "nothing more, and no end block";
    EXPECT_EQ(desktop.messages,
              Lines{"The download of " + path +
                    " was stopped: Info counted 1 event lost during the download, so a block or "
                    "its answer may have been lost or repeated on the way." +
                    downloadAgain});
    EXPECT_EQ(state(w), State::Locked);
}

TEST_F(DownloadTest, ASurplusAcknowledgementStopsTheDownloadBeforeItsEndBlock) {
    // The last block's answer meets a closed output, which refuses the end block; one more
    // answer than blocks sent comes before the output is back.
    mainwindow::main& w = open();
    midiio& ports = midiio::instance();
    w.Download->click();
    const std::string path = image("image.bin", varied(28));
    box.answer = false;
    w.Firmware->click();
    settle();
    ports.moutopen_MouseDown(0, 0);
    box.send(hex("F0 7E 7F 7F 00 F7"));
    settle();
    EXPECT_EQ(desktop.messages, Lines{"Midi Output Not Open"});
    EXPECT_EQ(w.dlbox->title(), "Download stalled");
    box.send(hex("F0 7E 7F 7F 00 F7"));
    settle();
    ASSERT_EQ(desktop.messages.size(), 2u);
    EXPECT_EQ(desktop.messages[1],
              "The download of " + path +
                  " was stopped: the box acknowledged more blocks than were sent during the "
                  "download, so a block or its answer may have been lost or repeated on the "
                  "way." +
                  downloadAgain);
    EXPECT_EQ(w.dlbox->title(), "Download not finished");
    ports.moutopen_MouseDown(0, 0);
    ASSERT_TRUE(ports.moutopen->lit);
    EXPECT_FALSE(w.Firmware->isEnabled());
    w.Firmware->click();
    settle();
    EXPECT_EQ(box.firmware.size(), 1u);
}

TEST_F(DownloadTest, AnAnswerLostWhileTheInputWasCutCountsOnceTheUserOpensItAgain) {
    // On the sequencer a send that succeeded was delivered: when only the answer went missing,
    // because the input's connection was cut as the box heard the block, the README's steps
    // (open the input again, "Select File") finish the download whole.
    for (const std::size_t cutAt : {std::size_t{5}, std::size_t{20}}) {
        SCOPED_TRACE(cutAt);
        mainwindow::main& w = open();
        midiio& ports = midiio::instance();
        ports.khide_Action();
        w.Download->click();
        const Bytes bytes = varied(20 * 28);
        image("image.bin", bytes);
        bool cut = false;
        beforeTheBoxHears([&](const Bytes& b) {
            if (!cut && isBlock(b) && box.firmware.size() + 1 == cutAt) {
                cut = true;
                link.source->disconnect();
            }
        });
        w.Firmware->click();
        ASSERT_TRUE(waitFor([&] { return box.firmware.size() == cutAt && !ports.minopen->lit; }));
        settle();
        passStallTime();
        ASSERT_TRUE(captionBecomes(w, "Download stalled"));
        EXPECT_TRUE(desktop.messages.empty());
        EXPECT_TRUE(midisr::state().downfw) << "the block surely reached the box";

        ports.minopen_MouseDown(0, 0);
        ASSERT_TRUE(ports.minopen->lit);
        w.Firmware->click();
        ASSERT_TRUE(waitFor([&] { return finished(w); }));
        settle();
        int emptyBlocks = 0;
        EXPECT_EQ(firmwareBytes(&emptyBlocks), bytes);
        EXPECT_EQ(emptyBlocks, 1);
        EXPECT_EQ(w.dlbox->title(), "Download");
        EXPECT_TRUE(desktop.messages.empty());
        mainwindow::closeWindow();
        if (midiio::isOpen()) midiio::instance().closeWindow();
        flushDeletes();
        box.firmware.clear();
        link.destination->onReceive = [this](const Bytes& b) { box.receive(b); };
    }
}

TEST_F(DownloadTest, KeysChangeStateAlsoWhenTheOutputIsClosed) {
    mainwindow::main& w = open(false);
    w.Download->click();
    EXPECT_EQ(state(w), State::Ready);
    EXPECT_EQ(desktop.messages, (Lines{"Midi Output Not Open", "Midi Output Not Open"}));
    w.KReset->click();
    EXPECT_EQ(state(w), State::Locked);
    EXPECT_EQ(desktop.messages.size(), 3u);
    settle();
    EXPECT_TRUE(box.received.empty());
}

} // namespace
} // namespace boxlinktest
