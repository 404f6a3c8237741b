// The firmware download: block by block through "Select File" and the box's acknowledgements.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "protocol/midisr.h"
#include "support/fakes.h"

namespace {

using testsupport::Bytes;
using testsupport::hex;

// A firmware block as the box must receive it: F0 7E 7F 04 n, packed data, F7.
Bytes fwmessage(const Bytes& data) {
    return testsupport::sysex7e(0x04, data);
}

const Bytes endblock = hex("F0 7E 7F 04 00 F7");

class Download : public ::testing::Test {
  protected:
    Download() { midisr::init(); }

    // A file of n bytes with every bit pattern in it.
    std::string image(std::size_t n, const std::string& name = "fw.bin") {
        const std::string path = folder.file(name);
        std::ofstream f(path, std::ios::binary);
        for (std::size_t i = 0; i < n; ++i)
            f.put(static_cast<char>((i * 37 + 200) & 0xFF));
        return path;
    }
    static Bytes slice(std::size_t from, std::size_t n) {
        Bytes b;
        for (std::size_t i = from; i < from + n; ++i)
            b.push_back(static_cast<uint8_t>((i * 37 + 200) & 0xFF));
        return b;
    }

    // The main window's "Select File" key.
    void selectFile() {
        if (!midisr::state().downfw) midisr::initdownfware();
        if (midisr::state().downfw) {
            w.main.setKResetEnabled(false);
            midisr::binsend();
        }
    }
    void ack() { midisr::parsemidimb3(platform::MemoryBlock(hex("F0 7E 7F 7F 00 F7"))); }
    // The watch's look at the download, the stall time after the last movement.
    void stall() { midisr::fwwatch(midisr::state().fwprogress + midisr::fwstallafter); }
    quorel::DownloadShown shown() const { return w.main.shown; }
    // A case of a table: no download, nothing sent, told or heard yet, on `road`.
    void startAfresh(quorel::Road road) {
        midisr::reset();
        w.ports.sent.clear();
        w.ports.listened.clear();
        w.ports.facts = {};
        w.ports.facts.road = road;
        desktop.messages.clear();
    }

    testsupport::FakeDesktop desktop;
    testsupport::TempProgramFolder folder;
    testsupport::FakeWindows w;
};

TEST_F(Download, FilesGoOutBlockByBlock) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> blocks;
    };
    const Case cases[] = {{0, {}}, {28, {28}}, {29, {28, 1}}, {57, {28, 28, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        midisr::reset();
        w.ports.sent.clear();
        w.main.dcount.clear();
        desktop.answers.push_back(image(c.length));

        std::size_t offset = 0;
        for (std::size_t k = 0; k < c.blocks.size(); ++k) {
            k == 0 ? selectFile() : ack();
            ASSERT_EQ(w.ports.sent.size(), k + 1);
            EXPECT_EQ(w.ports.sent.back(), fwmessage(slice(offset, c.blocks[k])));
            offset += c.blocks[k];
            EXPECT_EQ(w.main.dcount, std::to_string(offset));
            EXPECT_TRUE(midisr::state().downfw);
            EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(false));
        }
        c.blocks.empty() ? selectFile() : ack();
        ASSERT_EQ(w.ports.sent.size(), c.blocks.size() + 1);
        EXPECT_EQ(w.ports.sent.back(), endblock);
        EXPECT_FALSE(midisr::state().downfw);
        EXPECT_TRUE(midisr::state().image.empty());
        EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(true));
        EXPECT_EQ(w.main.dcount, c.length ? std::to_string(c.length) : "");

        ack(); // no download: logged only
        EXPECT_EQ(w.ports.sent.size(), c.blocks.size() + 1);
    }
}

TEST_F(Download, BlockLayoutOnTheWire) {
    Bytes data(28, 0x11);
    data[0] = 0xFF;
    desktop.answers.push_back(folder.file("ff.bin"));
    std::ofstream(folder.file("ff.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), 28);
    selectFile();
    ASSERT_EQ(w.ports.sent.size(), 1u);
    const Bytes& m = w.ports.sent[0];
    ASSERT_EQ(m.size(), 38u);
    EXPECT_EQ(m[5], 0x7F);
    EXPECT_EQ(m[12], 0x40);
    EXPECT_EQ(m[20], 0x00);
    EXPECT_EQ(m[28], 0x00);
    EXPECT_EQ(m[36], 0x00);
    EXPECT_EQ(m[37], 0xF7);

    // A one-byte block: its low seven bits, then its top bit as the flag.
    midisr::reset();
    w.ports.sent.clear();
    std::ofstream(folder.file("one.bin"), std::ios::binary).put(static_cast<char>(0x9A));
    desktop.answers.push_back(folder.file("one.bin"));
    selectFile();
    EXPECT_EQ(w.ports.sent.at(0), hex("F0 7E 7F 04 01 1A 01 F7"));
}

TEST_F(Download, ChoosingAFileShowsItAndAPressSendsWithoutWaiting) {
    const std::string path = image(100);
    desktop.answers.push_back(path);
    w.main.desc = {"mode line"};
    selectFile();
    EXPECT_EQ(desktop.choosers.size(), 1u);
    EXPECT_EQ(w.main.desc, (std::vector<std::string>{path, "fw.bin"}));
    selectFile(); // a second press sends the next block at once
    EXPECT_EQ(desktop.choosers.size(), 1u);
    EXPECT_EQ(w.ports.sent.size(), 2u);
    EXPECT_EQ(w.main.dcount, "56");
    for (int i = 0; i < 10 && midisr::state().downfw; ++i)
        ack();
    EXPECT_EQ(w.main.dcount, "100");
    EXPECT_EQ(w.ports.sent.back(), endblock);

    // A new download starts counting from 0; DCount keeps the old total until then.
    desktop.answers.push_back(image(5, "small.bin"));
    midisr::initdownfware();
    EXPECT_EQ(midisr::state().sentlen, 0);
    EXPECT_EQ(w.main.dcount, "100");
    EXPECT_EQ(w.main.desc.back(), "small.bin");
    midisr::binsend();
    EXPECT_EQ(w.main.dcount, "5");
}

TEST_F(Download, CancelledChooserStaysIdle) {
    w.main.dcount = "42";
    selectFile();
    EXPECT_FALSE(midisr::state().downfw);
    EXPECT_EQ(midisr::state().sentlen, 0);
    EXPECT_TRUE(w.ports.sent.empty());
    EXPECT_EQ(w.main.dcount, "42");
    EXPECT_TRUE(desktop.messages.empty());
}

TEST_F(Download, AFileThatCannotBeTheImageIsReportedAndNothingStarts) {
    const std::string missing = folder.file("missing.bin");
    const std::string dir = folder.file("adir.bin");
    std::filesystem::create_directory(dir);
    // Opening a FIFO for reading waits for a writer, and reading a device never ends.
    const std::string fifo = folder.file("fifo.bin");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string device = folder.file("zero.bin");
    std::filesystem::create_symlink("/dev/zero", device);
    // Opens as a regular file, then fails to read with an I/O error.
    const std::string ioerror = folder.file("mem.bin");
    std::filesystem::create_symlink("/proc/self/mem", ioerror);
    const std::string huge = folder.file("huge.bin");
    std::filesystem::resize_file(image(0, "huge.bin"), midisr::maxImageBytes + 1);
    const std::string limit = image(0, "limit.bin");
    std::filesystem::resize_file(limit, midisr::maxImageBytes);

    w.main.desc = {"mode line"};
    for (const auto& [path, reason] :
         {std::pair{missing, "No such file or directory"}, std::pair{dir, "Is a directory"},
          std::pair{fifo, "not a regular file"}, std::pair{device, "not a regular file"},
          std::pair{ioerror, "Input/output error"}, std::pair{huge, "is larger than 16 MiB"}}) {
        SCOPED_TRACE(path);
        desktop.messages.clear();
        desktop.answers.push_back(path);
        selectFile();
        ASSERT_EQ(desktop.messages.size(), 1u);
        EXPECT_NE(desktop.messages[0].find(path), std::string::npos) << desktop.messages[0];
        EXPECT_NE(desktop.messages[0].find(reason), std::string::npos) << desktop.messages[0];
        EXPECT_FALSE(midisr::state().downfw);
        EXPECT_TRUE(midisr::state().image.empty());
        EXPECT_TRUE(w.ports.sent.empty()); // above all, no end block
        EXPECT_EQ(w.main.desc, std::vector<std::string>{"mode line"});
        ack();
        EXPECT_TRUE(w.ports.sent.empty());
    }

    // A file of exactly the limit is taken.
    desktop.messages.clear();
    desktop.answers.push_back(limit);
    selectFile();
    EXPECT_TRUE(desktop.messages.empty());
    EXPECT_TRUE(midisr::state().downfw);
    EXPECT_EQ(w.ports.sent.size(), 1u);
}

TEST_F(Download, TheBoxGetsTheFileAsItWasWhenChosen) {
    // What happens to the file after the first block went out.
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
    };
    const Case cases[] = {
        {"cut short", [](const std::string& p) { std::filesystem::resize_file(p, 100); }},
        {"emptied", [](const std::string& p) { std::filesystem::resize_file(p, 0); }},
        {"overwritten",
         [](const std::string& p) {
             std::ofstream(p, std::ios::binary) << std::string(50000, 'x');
         }},
        {"removed", [](const std::string& p) { std::filesystem::remove(p); }},
    };
    const std::size_t length = 20000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        midisr::reset();
        w.ports.sent.clear();
        const std::string path = image(length);
        desktop.answers.push_back(path);
        selectFile();
        c.change(path);
        for (int i = 0; i < 2000 && midisr::state().downfw; ++i)
            ack();
        EXPECT_FALSE(midisr::state().downfw);
        ASSERT_EQ(w.ports.sent.size(), (length + 27) / 28 + 1);
        for (std::size_t k = 0; k + 1 < w.ports.sent.size(); ++k)
            ASSERT_EQ(w.ports.sent[k],
                      fwmessage(slice(k * 28, std::min<std::size_t>(28, length - k * 28))))
                << k;
        EXPECT_EQ(w.ports.sent.back(), endblock);
        EXPECT_EQ(w.main.dcount, std::to_string(length));
        EXPECT_TRUE(desktop.messages.empty());
    }
}

TEST_F(Download, RefusedBlockIsSentAgainAndCountedOnceItGoesOut) {
    desktop.answers.push_back(image(29));
    w.ports.sendsGo = false;
    selectFile();
    ASSERT_EQ(w.ports.sent.size(), 1u);
    EXPECT_EQ(w.main.dcount, "");
    EXPECT_EQ(midisr::state().sentlen, 0);
    EXPECT_TRUE(midisr::state().downfw);
    // While the output refuses, "Reset" lets the user give the download up.
    EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(true));

    w.ports.sendsGo = true;
    selectFile();
    ASSERT_EQ(w.ports.sent.size(), 2u);
    EXPECT_EQ(w.ports.sent[1], w.ports.sent[0]);
    EXPECT_EQ(w.ports.sent[1], fwmessage(slice(0, 28)));
    EXPECT_EQ(w.main.dcount, "28");
    EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(false));
    ack();
    EXPECT_EQ(w.ports.sent.back(), fwmessage(slice(28, 1)));
    EXPECT_EQ(w.main.dcount, "29");

    // A refused end block keeps the download open until it goes out.
    w.ports.sendsGo = false;
    ack();
    EXPECT_EQ(w.ports.sent.back(), endblock);
    EXPECT_TRUE(midisr::state().downfw);
    EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(true));
    w.ports.sendsGo = true;
    selectFile();
    EXPECT_EQ(w.ports.sent.size(), 5u);
    EXPECT_EQ(w.ports.sent.back(), endblock);
    EXPECT_FALSE(midisr::state().downfw);
    EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(true));
}

TEST_F(Download, ADownloadGivenUpSendsNoEndBlock) {
    // After one block the output goes: the next block (28 + 1 bytes) or the end block (28
    // bytes) is refused, and the user gives the download up.
    for (const std::size_t length : {std::size_t{28}, std::size_t{29}}) {
        SCOPED_TRACE(length);
        midisr::reset();
        w.ports.sent.clear();
        desktop.answers.push_back(image(length));
        selectFile();
        w.ports.sendsGo = false;
        ack();
        ASSERT_EQ(w.ports.sent.size(), 2u);
        EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(true));
        midisr::abandondownload();
        EXPECT_FALSE(midisr::state().downfw);
        EXPECT_TRUE(midisr::state().image.empty());
        EXPECT_EQ(shown(), quorel::DownloadShown::Unfinished);
        w.ports.sendsGo = true;
        ack();
        EXPECT_EQ(w.ports.sent.size(), 2u);

        // The next download starts afresh, and shows as a plain one again.
        desktop.answers.push_back(image(3, "next.bin"));
        selectFile();
        EXPECT_EQ(shown(), quorel::DownloadShown::Plain);
        ack();
        ASSERT_EQ(w.ports.sent.size(), 4u);
        EXPECT_EQ(w.ports.sent[2], fwmessage(slice(0, 3)));
        EXPECT_EQ(w.ports.sent[3], endblock);
        EXPECT_EQ(w.main.dcount, "3");
        w.ports.sendsGo = true;
    }
}

TEST_F(Download, ResetIsOfferedWhileTheDownloadCannotGoOnByItself) {
    using std::chrono::milliseconds;
    desktop.answers.push_back(image(100));
    selectFile();
    const auto sent = midisr::state().fwprogress;
    EXPECT_TRUE(midisr::fwwatch(sent + midisr::fwstallafter - milliseconds(1)));
    EXPECT_EQ(shown(), quorel::DownloadShown::Plain);
    EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(false));
    // Nothing moved for the stall time: the box says so and "Reset" is offered.
    EXPECT_TRUE(midisr::fwwatch(sent + midisr::fwstallafter));
    EXPECT_EQ(shown(), quorel::DownloadShown::Stalled);
    EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(true));
    // An acknowledgement moves it again.
    ack();
    EXPECT_EQ(shown(), quorel::DownloadShown::Plain);
    EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(false));
    EXPECT_EQ(w.main.dcount, "56");

    // The output refuses: stalled at once, and every further press keeps "Reset" offered.
    w.ports.sendsGo = false;
    for (int press = 0; press < 3; ++press) {
        press == 0 ? ack() : selectFile();
        EXPECT_EQ(shown(), quorel::DownloadShown::Stalled) << press;
        EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(true)) << press;
    }
    EXPECT_EQ(w.main.dcount, "56");
    midisr::abandondownload();
    EXPECT_EQ(shown(), quorel::DownloadShown::Unfinished);
    EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(true));
    EXPECT_FALSE(midisr::fwwatch(sent + std::chrono::hours(1)));
}

TEST_F(Download, TheEndBlockWaitsUntilTheBoxAcknowledgedEveryBlock) {
    // Block 1 gets no acknowledgement for a while; the user nudges the next one out and the box
    // answers the rest. The last answer is awaited like any other: a stall only offers "Reset",
    // and the answer that comes at last, however late, brings the end block.
    const std::string path = image(57);
    desktop.answers.push_back(path);
    selectFile();
    selectFile(); // the nudge
    ack();        // block 2's answer sends block 3
    ack();        // block 3's answer finds block 1 unanswered
    ASSERT_EQ(w.ports.sent.size(), 3u);
    EXPECT_EQ(w.ports.sent.back(), fwmessage(slice(56, 1)));
    EXPECT_EQ(w.main.dcount, "57");
    EXPECT_TRUE(midisr::state().downfw);
    selectFile(); // a press cannot push the end block out either
    EXPECT_EQ(w.ports.sent.size(), 3u);
    stall();
    midisr::fwwatch(midisr::state().fwprogress + std::chrono::minutes(5));
    EXPECT_TRUE(midisr::state().downfw);
    EXPECT_EQ(shown(), quorel::DownloadShown::Stalled);
    EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(true));
    EXPECT_TRUE(desktop.messages.empty());

    ack();
    ASSERT_EQ(w.ports.sent.size(), 4u);
    EXPECT_EQ(w.ports.sent.back(), endblock);
    EXPECT_FALSE(midisr::state().downfw);
    EXPECT_EQ(shown(), quorel::DownloadShown::Plain);
    EXPECT_TRUE(desktop.messages.empty());
    EXPECT_FALSE(w.main.firmwareEnabled.has_value());
}

TEST_F(Download, AStallBeforeTheWholeImageWentOnlyOffersReset) {
    // The box may yet answer, or a nudge push the download on: nothing ends it but "Reset".
    desktop.answers.push_back(image(100));
    selectFile();
    stall();
    EXPECT_TRUE(midisr::state().downfw);
    EXPECT_EQ(shown(), quorel::DownloadShown::Stalled);
    EXPECT_TRUE(desktop.messages.empty());
    ack();
    EXPECT_EQ(w.ports.sent.size(), 2u);
}

TEST_F(Download, TheEndBlockGoesOnlyWhenNothingOnTheRoadCouldLoseOrRepeatAMessage) {
    // One fact of the road changes after the first answer. jackd can lose or repeat a message
    // when a program runs late; PipeWire never repeats one (what it loses shows as an answer
    // that does not come), and the sequencer loses none that Info does not count.
    using P = testsupport::FakePortsWindow&;
    using quorel::Road;
    struct Case {
        const char* what;
        Road road;
        std::function<void(P)> before; // as the download starts
        std::function<void(P)> during; // after the first answer
        const char* seen;              // what the message names; nullptr: the end block goes
        bool advice;                   // the message adds the advice on jackd's mode
    };
    const auto none = [](P) {};
    const Case cases[] = {
        {"nothing seen", Road::Jackd, none, none, nullptr, false},
        {"losses before the download", Road::Sequencer,
         [](P p) { p.facts.dataLost = p.facts.eventsLost = 4; }, none, nullptr, false},
        {"a data block lost", Road::Sequencer, none, [](P p) { p.facts.dataLost = 1; },
         "Info counted 1 data block lost", false},
        {"events lost", Road::PipeWire, [](P p) { p.facts.eventsLost = 1; },
         [](P p) { p.facts.eventsLost = 3; }, "Info counted 2 events lost", false},
        {"both lost", Road::Jackd, none, [](P p) { p.facts.dataLost = p.facts.eventsLost = 1; },
         "Info counted 1 data block lost and 1 event lost", false},
        {"xruns on jackd", Road::Jackd, none, [](P p) { p.facts.xruns = 3; },
         "the MIDI server reported 3 xruns in which a program was late", true},
        {"a late cycle of ours on jackd", Road::Jackd, none, [](P p) { p.facts.lateCycles = 1; },
         "the program's MIDI client was late for 1 cycle", true},
        {"a period change on jackd", Road::Jackd, none, [](P p) { p.facts.periodChanges = 1; },
         "the MIDI server's period changed", true},
        {"a new client counts from nothing", Road::Jackd, [](P p) { p.facts.xruns = 9; },
         [](P p) { p.facts.xruns = 2; },
         "the MIDI server reported 2 xruns in which a program was late", true},
        {"several at once", Road::Jackd, none,
         [](P p) {
             p.facts.xruns = 1;
             p.facts.lateCycles = 2;
             p.facts.periodChanges = 2;
             p.facts.eventsLost = 1;
         },
         "the MIDI server reported 1 xrun in which a program was late, the program's MIDI client "
         "was late for 2 cycles, the MIDI server's period changed 2 times and Info counted 1 "
         "event lost",
         true},
        // PipeWire repeats nothing: its late cycles and period changes lose nothing unseen.
        {"late cycles on PipeWire", Road::PipeWire, none,
         [](P p) {
             p.facts.xruns = 2;
             p.facts.lateCycles = 5;
             p.facts.periodChanges = 1;
         },
         nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        midisr::reset();
        w.ports.sent.clear();
        w.ports.facts = {};
        w.ports.facts.road = c.road;
        w.main.firmwareEnabled.reset();
        desktop.messages.clear();
        c.before(w.ports);
        const std::string path = image(57);
        desktop.answers.push_back(path);
        selectFile();
        ack();
        c.during(w.ports);
        ack();
        ack();
        if (!c.seen) {
            ASSERT_EQ(w.ports.sent.size(), 4u);
            EXPECT_EQ(w.ports.sent.back(), endblock);
            EXPECT_TRUE(desktop.messages.empty());
            EXPECT_EQ(shown(), quorel::DownloadShown::Plain);
            continue;
        }
        // Seen at the first answer after it: the block it would send stays, and so does the
        // end block.
        EXPECT_EQ(w.ports.sent.size(), 2u);
        EXPECT_FALSE(midisr::state().downfw);
        ASSERT_EQ(desktop.messages.size(), 1u);
        std::string expected = "The download of " + path + " was stopped: " + c.seen +
                               " during the download, so a block or its answer may have been "
                               "lost or repeated on the way. The end block was not sent, so the "
                               "box has not taken the image. Press \"Reset\", then \"Enable\", "
                               "then \"Select File\" to download the file again.";
        if (c.advice)
            expected += " If jackd runs in its default (asynchronous) mode, start it with -S "
                        "(synchronous mode): a program that runs late then holds the server up "
                        "instead of losing or repeating messages.";
        EXPECT_EQ(desktop.messages[0], expected);
        EXPECT_EQ(shown(), quorel::DownloadShown::Unfinished);
        EXPECT_EQ(w.main.firmwareEnabled, std::optional<bool>(false));
        EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(true));
    }
}

TEST_F(Download, WhatTheRoadShowsBetweenAnswersEndsTheDownloadAtTheWatch) {
    w.ports.facts.road = quorel::Road::Jackd;
    desktop.answers.push_back(image(100));
    selectFile();
    w.ports.facts.xruns = 1;
    EXPECT_FALSE(midisr::fwwatch(midisr::fwnow()));
    EXPECT_FALSE(midisr::state().downfw);
    ASSERT_EQ(desktop.messages.size(), 1u);
    EXPECT_NE(desktop.messages[0].find("the MIDI server reported 1 xrun in which a program was "
                                       "late during"),
              std::string::npos);
    EXPECT_EQ(w.ports.sent.size(), 1u);
}

TEST_F(Download, TheEndBlockWaitsForTheRoadToSettleAndLooksAgain) {
    // The service tells of the last cycles after the last answer: the end block waits for it,
    // and what it told meanwhile counts.
    for (const bool xrunMeanwhile : {false, true}) {
        SCOPED_TRACE(xrunMeanwhile);
        midisr::reset();
        w.ports.sent.clear();
        w.ports.facts = {};
        w.ports.facts.road = quorel::Road::Jackd;
        w.ports.settleAsks = 0;
        w.ports.unsettledAsks = 2;
        desktop.messages.clear();
        desktop.answers.push_back(image(28));
        selectFile();
        ack();
        EXPECT_EQ(w.ports.sent.size(), 1u) << "the end block waits";
        EXPECT_TRUE(midisr::state().downfw);
        EXPECT_TRUE(midisr::fwwatch(midisr::fwnow()));
        EXPECT_EQ(w.ports.sent.size(), 1u);
        if (xrunMeanwhile) w.ports.facts.xruns = 1;
        midisr::fwwatch(midisr::fwnow());
        EXPECT_FALSE(midisr::state().downfw);
        if (xrunMeanwhile) {
            EXPECT_EQ(w.ports.sent.size(), 1u);
            ASSERT_EQ(desktop.messages.size(), 1u);
            EXPECT_NE(desktop.messages[0].find("reported 1 xrun"), std::string::npos);
        } else {
            ASSERT_EQ(w.ports.sent.size(), 2u);
            EXPECT_EQ(w.ports.sent.back(), endblock);
            EXPECT_TRUE(desktop.messages.empty());
        }
    }
}

TEST_F(Download, OverJackAStallWithABlockHandedOverEndsTheDownloadAtOnce) {
    // A send only queues the block over JACK. Handed over to the box's port, with the input
    // hearing the server run for the stall time since and no answer, it or its answer is lost
    // for good: the user learns at once. Still in the queue (the output's connection cut), or
    // with the input closed or the server standing still, it may yet go, and the download
    // waits.
    using quorel::Road;
    struct Case {
        const char* what;
        Road road;
        bool listened;
        const char* advice; // what the message ends with; nullptr: the download waits
    };
    const Case cases[] = {
        {"jackd, heard the stall time after", Road::Jackd, true, "to download the file again."},
        {"PipeWire, heard the stall time after", Road::PipeWire, true,
         "PipeWire's JACK server loses a MIDI message between programs now and then; a larger "
         "quantum makes that rarer."},
        {"jackd, not so long", Road::Jackd, false, nullptr},
        {"the sequencer", Road::Sequencer, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startAfresh(c.road);
        const std::string path = image(100);
        desktop.answers.push_back(path);
        selectFile();
        ack();
        ASSERT_EQ(w.ports.sent.size(), 2u);
        if (c.listened) w.ports.listened.insert(w.ports.longs);
        stall();
        if (!c.advice) {
            EXPECT_TRUE(midisr::state().downfw);
            EXPECT_EQ(shown(), quorel::DownloadShown::Stalled);
            EXPECT_TRUE(desktop.messages.empty());
            ack();
            EXPECT_EQ(w.ports.sent.size(), 3u) << "the answer, however late, moves it on";
            continue;
        }
        EXPECT_FALSE(midisr::state().downfw);
        EXPECT_EQ(shown(), quorel::DownloadShown::Unfinished);
        ASSERT_EQ(desktop.messages.size(), 1u);
        const std::string& told = desktop.messages[0];
        EXPECT_TRUE(told.starts_with(
            "The download of " + path +
            " cannot end whole: block 2 of 4 went to the box's port, and no acknowledgement came "
            "back for it within 3 seconds of the MIDI server's time. Over JACK a block or an "
            "answer lost on the way cannot be sent again. The end block was not sent, so the box "
            "has not taken the image."))
            << told;
        EXPECT_TRUE(told.ends_with(c.advice)) << told;
        ack();
        EXPECT_EQ(w.ports.sent.size(), 2u);
    }
}

TEST_F(Download, OverJackAPressSendsNothingOnAndTheVerdictNamesTheBlockMissingItsAnswer) {
    // Sending on over JACK makes up for nothing lost, and would leave the block whose answer
    // is missing unknown: a press of "Select File" on a stalled download sends nothing there,
    // "Reset" stays on offer, and the verdict names the block. On the sequencer it nudges.
    using quorel::Road;
    for (const Road road : {Road::Jackd, Road::PipeWire, Road::Sequencer}) {
        SCOPED_TRACE(int(road));
        startAfresh(road);
        const std::string path = image(100);
        desktop.answers.push_back(path);
        selectFile();
        ack();
        ASSERT_EQ(w.ports.sent.size(), 2u);
        stall();
        ASSERT_EQ(shown(), quorel::DownloadShown::Stalled);
        selectFile();
        if (road == Road::Sequencer) {
            EXPECT_EQ(w.ports.sent.size(), 3u);
            continue;
        }
        EXPECT_EQ(w.ports.sent.size(), 2u);
        EXPECT_EQ(shown(), quorel::DownloadShown::Stalled);
        EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(true));
        w.ports.listened.insert(w.ports.longs);
        stall();
        EXPECT_FALSE(midisr::state().downfw);
        ASSERT_EQ(desktop.messages.size(), 1u);
        EXPECT_NE(desktop.messages[0].find(" cannot end whole: block 2 of 4 "), std::string::npos)
            << desktop.messages[0];
    }
}

TEST_F(Download, ASurplusAcknowledgementIsNeverTakenForTheLastOne) {
    // The end block waits for the output (refused) when one acknowledgement too many comes:
    // an answer was repeated somewhere, and the count no longer proves the image.
    const std::string path = image(28);
    desktop.answers.push_back(path);
    selectFile();
    w.ports.sendsGo = false;
    ack();
    EXPECT_EQ(w.ports.sent.back(), endblock);
    EXPECT_TRUE(midisr::state().downfw);
    ack();
    EXPECT_FALSE(midisr::state().downfw);
    ASSERT_EQ(desktop.messages.size(), 1u);
    EXPECT_NE(desktop.messages[0].find(path + " was stopped: the box acknowledged more blocks "
                                              "than were sent during the download"),
              std::string::npos)
        << desktop.messages[0];
    EXPECT_EQ(desktop.messages[0].find("jackd"), std::string::npos);
    w.ports.sendsGo = true;
    selectFile();
    EXPECT_EQ(w.ports.sent.size(), 2u);
}

TEST_F(Download, AnAcknowledgementReadNoLaterThanItsBlockWasHandedOverIsNotItsAnswer) {
    // The box reads a block in the cycle it was handed over in at the earliest, and its answer
    // is read in a later one. An answer read sooner is another's, read twice or late.
    struct Case {
        const char* what;
        std::optional<uint32_t> handed, heard; // the first block's hand-over, the answer's cycle
        bool answers;
    };
    const Case cases[] = {
        {"a cycle later", 1000, 1001, true},
        {"many cycles later", 1000, 90000, true},
        {"in the same cycle", 1000, 1000, false},
        {"a cycle before", 1000, 999, false},
        {"before its block was handed over at all", std::nullopt, 1001, false},
        {"later, across the wrap of the frame time", 0xFFFFFF00u, 0x40u, true},
        {"sooner, across the wrap of the frame time", 0x40u, 0xFFFFFF00u, false},
        {"where the service has no cycles", std::nullopt, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        midisr::reset();
        w.ports = {};
        desktop.messages.clear();
        const std::string path = image(57);
        desktop.answers.push_back(path);
        selectFile();
        ASSERT_EQ(w.ports.longs, 1u);
        if (c.handed) w.ports.handed[1] = *c.handed;
        w.ports.heard = c.heard;
        ack();
        if (c.answers) {
            EXPECT_EQ(w.ports.sent.size(), 2u);
            EXPECT_TRUE(midisr::state().downfw);
            EXPECT_TRUE(desktop.messages.empty());
            continue;
        }
        EXPECT_EQ(w.ports.sent.size(), 1u) << "no block follows";
        EXPECT_FALSE(midisr::state().downfw);
        EXPECT_EQ(shown(), quorel::DownloadShown::Unfinished);
        ASSERT_EQ(desktop.messages.size(), 1u);
        EXPECT_NE(desktop.messages[0].find(path + " was stopped: an acknowledgement came before "
                                                  "its block could have reached the box during "
                                                  "the download"),
                  std::string::npos)
            << desktop.messages[0];
    }
}

TEST_F(Download, EachAnswerIsTimedAgainstTheOldestBlockStillUnanswered) {
    // Two blocks out at once (a nudge): the answer read after the first's hand-over but
    // before the second's is the first's; the next must come after the second's.
    const std::string path = image(100);
    desktop.answers.push_back(path);
    selectFile();
    selectFile();
    ASSERT_EQ(w.ports.longs, 2u);
    w.ports.handed = {{1, 10}, {2, 20}};
    w.ports.heard = 15;
    ack();
    EXPECT_EQ(w.ports.sent.size(), 3u);
    EXPECT_TRUE(midisr::state().downfw);
    w.ports.heard = 20;
    ack();
    EXPECT_FALSE(midisr::state().downfw);
    ASSERT_EQ(desktop.messages.size(), 1u);
    EXPECT_NE(desktop.messages[0].find("an acknowledgement came before"), std::string::npos);
}

TEST_F(Download, BlocksGoOnlyToThePortTheDownloadStartedOn) {
    // The output is open on port 7 as the download starts; it closes (a refused block), and
    // then reaches port 7 again, another port, or none while port 7 went away.
    struct Case {
        const char* what;
        uint64_t reopened;
        bool gone;
        const char* ended; // the message's reason; nullptr: the download goes on
    };
    const Case cases[] = {
        {"the same port again", 7, false, nullptr},
        {"another port", 8, false,
         "ended: the MIDI output was opened on another port, which never got the start of the "
         "image."},
        {"the port went away", 0, true,
         "ended: the port it was going to went away, and a box that comes back has lost what it "
         "got."},
        {"a newcomer where the port was", 7, true,
         "ended: the port it was going to went away, and a box that comes back has lost what it "
         "got."},
        {"the server went away", 0, true,
         "ended: the MIDI server it went through went away (it stopped, was restarted or "
         "stopped answering), and what the box got cannot be vouched for."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        midisr::reset();
        w.ports.sent.clear();
        w.ports.gone.clear();
        w.ports.serviceGone.clear();
        w.ports.facts = {};
        w.ports.sendsGo = true;
        desktop.messages.clear();
        w.ports.facts.output = 7;
        const std::string path = image(57);
        desktop.answers.push_back(path);
        selectFile();
        w.ports.facts.output = 0;
        w.ports.sendsGo = false;
        ack(); // block 2 refused: the output closed
        ASSERT_EQ(w.ports.sent.size(), 2u);
        w.ports.facts.output = c.reopened;
        w.ports.sendsGo = true;
        if (c.gone) w.ports.gone.insert(7);
        if (std::string(c.what) == "the server went away") w.ports.serviceGone.insert(7);
        selectFile();
        if (!c.ended) {
            EXPECT_EQ(w.ports.sent.size(), 3u);
            EXPECT_EQ(w.ports.sent.back(), fwmessage(slice(28, 28)));
            EXPECT_TRUE(desktop.messages.empty());
            continue;
        }
        EXPECT_EQ(w.ports.sent.size(), 2u) << "nothing goes to another port";
        EXPECT_FALSE(midisr::state().downfw);
        ASSERT_EQ(desktop.messages.size(), 1u);
        EXPECT_EQ(desktop.messages[0], "The download of " + path + " " + c.ended +
                                           " The end block was not sent, so the box has not "
                                           "taken the image. Press \"Reset\", then \"Enable\", "
                                           "then \"Select File\" to download the file again.");
        EXPECT_EQ(shown(), quorel::DownloadShown::Unfinished);
        ack();
        EXPECT_EQ(w.ports.sent.size(), 2u);
    }

    // A port that goes while the output is closed ends the download at the watch, before any
    // press.
    midisr::reset();
    w.ports.sent.clear();
    w.ports.gone.clear();
    desktop.messages.clear();
    w.ports.facts = {};
    w.ports.facts.output = 7;
    desktop.answers.push_back(image(57));
    selectFile();
    w.ports.facts.output = 0;
    w.ports.gone.insert(7);
    EXPECT_FALSE(midisr::fwwatch(midisr::fwnow()));
    EXPECT_EQ(desktop.messages.size(), 1u);
}

TEST_F(Download, AnAnswerLostInAGapOfTheInputOfADeliveringRoadCountsOnceTheUserPresses) {
    // Block 2 went while the input heard; the input then had a gap, and block 2's answer was
    // lost in it. On the sequencer a send that succeeded was delivered: "Select File" on the
    // stalled download counts block 2 as answered. Over JACK the download cannot vouch for it.
    enum Outcome { EndsAfterThePress, Waits, EndedAtTheStall };
    struct Case {
        const char* what;
        quorel::Road road;
        bool inputOpenAtSend; // the block went while the input was closed (no gap needed)
        bool gap;
        Outcome outcome;
    };
    const Case cases[] = {
        {"delivered, a gap since", quorel::Road::Sequencer, true, true, EndsAfterThePress},
        {"delivered, the input closed as it went", quorel::Road::Sequencer, false, false,
         EndsAfterThePress},
        {"delivered, no gap", quorel::Road::Sequencer, true, false, Waits},
        {"over JACK, a gap since", quorel::Road::Jackd, true, true, EndedAtTheStall},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startAfresh(c.road);
        w.ports.facts.inputOpen = true;
        const std::string path = image(57);
        desktop.answers.push_back(path);
        selectFile();
        w.ports.facts.inputOpen = c.inputOpenAtSend;
        ack(); // block 2 goes
        w.ports.listened.insert(w.ports.longs);
        if (c.gap) ++w.ports.facts.inputGaps;
        w.ports.facts.inputOpen = true; // the user opened the input again
        // A press before the stall only nudges on the sequencer: block 3 goes, block 2 still
        // counts. Over JACK nothing is sent on.
        selectFile();
        const bool jack = c.road != quorel::Road::Sequencer;
        if (!jack) {
            ASSERT_EQ(w.ports.sent.size(), 3u);
            w.ports.listened.insert(w.ports.longs);
            ack(); // block 3's answer, taken for block 2's
        }
        EXPECT_EQ(w.ports.sent.size(), jack ? 2u : 3u);
        stall();
        if (c.outcome == EndedAtTheStall) {
            EXPECT_FALSE(midisr::state().downfw);
            EXPECT_EQ(desktop.messages.size(), 1u);
            selectFile();
            EXPECT_EQ(w.ports.sent.size(), 2u);
            continue;
        }
        EXPECT_TRUE(midisr::state().downfw);
        EXPECT_EQ(shown(), quorel::DownloadShown::Stalled);
        EXPECT_TRUE(desktop.messages.empty());
        selectFile();
        if (c.outcome == Waits) {
            // The answer may yet come: only it, or "Reset", ends the download.
            EXPECT_EQ(w.ports.sent.size(), 3u);
            EXPECT_TRUE(midisr::state().downfw);
            continue;
        }
        ASSERT_EQ(w.ports.sent.size(), 4u);
        EXPECT_EQ(w.ports.sent.back(), endblock);
        EXPECT_FALSE(midisr::state().downfw);
        EXPECT_EQ(shown(), quorel::DownloadShown::Plain);
        EXPECT_TRUE(desktop.messages.empty());
    }
}

// A refusal's modal box runs an event loop, which can deliver the next acknowledgement while
// the refused block is still being handled.
class NestingPorts final : public quorel::PortsWindowApi {
  public:
    bool outlong(const platform::MemoryBlock& block) override {
        sent.emplace_back(block.bytes().begin(), block.bytes().end());
        if (sent.size() != refuse) return true;
        midisr::parsemidimb3(platform::MemoryBlock(hex("F0 7E 7F 7F 00 F7")));
        return false;
    }
    bool inputLogVisible() const override { return false; }
    void insertInputRow(const std::string&) override {}
    void setMtcText(const std::string&) override {}
    std::vector<Bytes> sent;
    std::size_t refuse = 3; // the send that is refused
};

TEST_F(Download, AcknowledgementInsideARefusalSendsNothingMore) {
    NestingPorts ports;
    quorel::WindowHooks h = quorel::windowHooks();
    h.midiio = [&ports]() -> quorel::PortsWindowApi& { return ports; };
    quorel::setWindowHooks(h);
    desktop.answers.push_back(image(100));
    selectFile();
    selectFile(); // two blocks out
    ack();        // block 1's answer: block 3 is refused, and block 2's answer comes meanwhile
    ASSERT_EQ(ports.sent.size(), 3u);
    EXPECT_EQ(ports.sent[2], fwmessage(slice(56, 28)));
    EXPECT_EQ(w.main.dcount, "56");
    selectFile(); // the refused block goes again
    ASSERT_EQ(ports.sent.size(), 4u);
    EXPECT_EQ(ports.sent[3], fwmessage(slice(56, 28)));
    ack();
    EXPECT_EQ(ports.sent.back(), fwmessage(slice(84, 16)));
    EXPECT_EQ(w.main.dcount, "100");
    ack();
    EXPECT_EQ(ports.sent.back(), endblock);
    EXPECT_TRUE(desktop.messages.empty());
}

} // namespace

TEST_F(Download, AnotherSenderToTheBoxsPortKeepsTheImageFromItsEndBlock) {
    // Whatever another program sends to the box's port the box takes among the blocks (another
    // copy of the program downloading too, say). Connected before "Select File": nothing
    // starts. Connected at any step after: the download ends without its end block.
    const std::string path = image(57);
    w.ports.facts.output = 7;
    w.ports.senders = {"other:out"};
    desktop.answers.push_back(path);
    selectFile();
    EXPECT_FALSE(midisr::state().downfw);
    EXPECT_TRUE(w.ports.sent.empty());
    EXPECT_TRUE(w.main.desc.empty()) << "no download shown";
    ASSERT_EQ(desktop.messages.size(), 1u);
    EXPECT_EQ(desktop.messages[0],
              "The download of " + path +
                  " was not started: other:out is connected to the box's port too, and what it "
                  "sends there would be taken into the image. Disconnect it from the box, then "
                  "press \"Enable\" and \"Select File\" again.");

    // Before the first acknowledgement, and before the end block.
    for (const int acks : {0, 2}) {
        SCOPED_TRACE(acks);
        midisr::reset();
        w.ports.sent.clear();
        desktop.messages.clear();
        w.ports.senders.clear();
        desktop.answers.push_back(path);
        selectFile();
        for (int i = 0; i < acks; ++i)
            ack();
        ASSERT_EQ(w.ports.sent.size(), std::size_t(acks + 1));
        w.ports.senders = {"a:out", "b:out"};
        ack();
        EXPECT_EQ(w.ports.sent.size(), std::size_t(acks + 1)) << "no block, no end block";
        EXPECT_FALSE(midisr::state().downfw);
        ASSERT_EQ(desktop.messages.size(), 1u);
        EXPECT_TRUE(desktop.messages[0].starts_with(
            "The download of " + path +
            " was stopped: a:out and b:out are connected to the box's port too, and what they sent "
            "there may have been taken into the image. The end block was not sent"))
            << desktop.messages[0];
    }
}
