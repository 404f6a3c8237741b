// The firmware download end to end over JACK servers of the test's own: the program's own
// start-up in-process (as in program_test.cpp), the boxsim program as the box in a second
// process, and the user's keys. The box prints every message it gets, so each download is
// judged where it matters: an end block at the box only after an image equal to the file, and
// a user told of every download that did not end so.
//
// QUOREL_E2E_RUNS sets how many downloads a run makes (8 by default on the asynchronous server,
// 4 on the synchronous one) and QUOREL_E2E_PERIOD the asynchronous server's period (64), for
// longer runs by hand; each download prints a line of what happened and what the program saw on
// the way.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "e2e/boxprocess.h"
#include "e2e/programrun.h"
#include "mainwindow/mainwin.h"
#include "midikit/jack/graphpeer.h"
#include "midikit/jack/privatejackd.h"
#include "midiports/midiio.h"
#include "midiports/trafficlog.h"
#include "platform/midikit/core/loopback/loopbackcore.h"
#include "platform/midikit/kit.h"
#include "protocol/midisr.h"
#include "support/firmwareimage.h"
#include "support/waitfor.h"

namespace {

using testsupport::Bytes;

int setting(const char* name, int fallback) {
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariableIntValue(name) : fallback;
}

// Every core busy beside the test, for as long as the object lives.
class Load {
  public:
    Load() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        // The time limit ends the workers should this process die before it stops them.
        started_ = stress_.start(
            {"stress-ng", "--cpu", std::to_string(cores), "--timeout", "1800s"}, false);
    }
    ~Load() {
        // SIGTERM lets stress-ng end its workers.
        stress_.signal(SIGTERM);
        stress_.ended(10000);
    }
    bool started() { return started_ && !stress_.ended(0); }

  private:
    jacktest::Child stress_;
    bool started_ = false;
};

// The program on a JACK server of the test's own with the box, both ports open.
class Session {
  public:
    Session(bool synchronous, int period, const QStringList& boxArguments = {}) {
        if (midikit::coreKitAvailable()) {
            noSequencer_.emplace();
            (*noSequencer_)->clientError = -1;
        }
        if (!jackd_.start(synchronous, period)) {
            why = "jackd did not start";
            return;
        }
        jacktest::installJack();
        boxArguments_ = boxArguments;
        if (!startBox()) {
            why = "boxsim did not start";
            return;
        }
        program = std::make_unique<e2e::ProgramRun>();
        opened = open();
    }
    // A box anew, as the user plugs in a box that went (a late client the server threw out).
    bool startBox() {
        box.reset();
        box = std::make_unique<e2e::BoxProcess>(boxName_, boxArguments_);
        return testsupport::waitFor([&] { return box->ready || !box->running(); }, 10000) &&
               box->ready;
    }
    // Opens whichever key is off, as the user does after a server loss, and waits for the
    // configuration read that the open asks for; false if the ports or the box do not answer.
    bool open() {
        midiio& ports = midiio::instance();
        if (ports.minopen->lit && ports.moutopen->lit) return true;
        mainwindow::main& w = mainwindow::instance();
        w.corerev->setText(QString());
        if (!box->running() && !startBox()) return false;
        ports.krefresk->click();
        ports.midiin->setCurrentIndex(
            ports.midiin->findText(QString::fromStdString(boxName_ + ":out")));
        ports.MidiOut->setCurrentIndex(
            ports.MidiOut->findText(QString::fromStdString(boxName_ + ":in")));
        if (!ports.minopen->lit) ports.minopen_MouseDown(0, 0);
        if (!ports.moutopen->lit) ports.moutopen_MouseDown(0, 0);
        if (!testsupport::waitFor([&] { return ports.minopen->lit && ports.moutopen->lit; }, 10000))
            return false;
        // A server that loses messages may lose the revision's request or answer: the user
        // asks again.
        for (int ask = 0; ask < 3; ++ask) {
            if (ask) w._RefreshRevision_Action();
            if (testsupport::waitFor([&] { return !w.corerev->text().isEmpty(); }, 5000))
                return true;
        }
        return false;
    }
    ~Session() {
        // The program quits before its server goes.
        if (mainwindow::isOpen()) mainwindow::instance().close();
        program.reset();
        box.reset();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string& boxName() const { return boxName_; }

    std::string why;     // empty once the server and the box are up
    bool opened = false; // the ports opened and the box answered at the start
    std::unique_ptr<e2e::BoxProcess> box;
    std::unique_ptr<e2e::ProgramRun> program;

  private:
    std::optional<midikit::loopback::CoreLoopbackGuard> noSequencer_;
    jacktest::PrivateJackd jackd_;
    const std::string boxName_ = "dlbox" + std::to_string(getpid());
    QStringList boxArguments_;
};

int acksLogged(const midiports::TrafficLog& log) {
    int n = 0;
    for (int row = 0; row < log.count(); ++row)
        n += log.rowText(row).find("F0 7E 7F 7F 00 F7") != std::string_view::npos;
    return n;
}

// One download as the user makes it, and what came of it.
struct Download {
    bool opened = true;            // the ports opened and the box answered before it
    bool ended = false;            // the program ended it (else it held until the user's Reset)
    bool endBlock = false;         // the box got an end block
    bool whole = false;            // ... and before it exactly the file's bytes
    std::string caption;           // the download group's, as the download stood at its end
    std::vector<std::string> told; // message boxes
    int blocksAtTheBox = 0, acksHeard = 0;
    int64_t xruns = 0, lateCycles = 0;
    // The frame time of the cycle the box read the download's first block in, and of the one
    // the program handed its first block over in (0: not known).
    uint32_t firstReadIn = 0, firstHandedOver = 0;

    bool toldTheUser() const { return !told.empty() || caption == "Download stalled"; }
    std::string describe() const {
        std::string s = endBlock ? (whole ? "end block, image whole" : "END BLOCK, IMAGE CHANGED")
                        : ended  ? "ended without its end block"
                                 : "held";
        s += "; caption \"" + caption + "\"; the box got " + std::to_string(blocksAtTheBox) +
             " blocks and the program heard " + std::to_string(acksHeard) +
             " acknowledgements; xruns " + std::to_string(xruns) + ", late cycles " +
             std::to_string(lateCycles);
        if (firstReadIn && firstHandedOver)
            s += "; the box read its first block in frame " + std::to_string(firstReadIn) +
                 ", the program handed its first over in " + std::to_string(firstHandedOver);
        for (const std::string& t : told)
            s += "\n  told: " + t;
        return s;
    }
};

// "Reset" where offered (the box leaves its loader), "Enable", "Select File" with the file;
// and "Select File" again whenever the download reads "Download stalled", as the README says
// for an acknowledgement that went missing. `midway` runs once, when 100 blocks have reached
// the box.
Download download(Session& s, const std::string& path, const Bytes& image,
                  const std::function<void()>& midway = {}) {
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    auto& desktop = s.program->desktop;
    Download d;
    if (w.KReset->isEnabled()) w.KReset->click();
    const std::size_t toldBefore = desktop.messages.size();
    if (!s.open()) {
        d.opened = false;
        const midiports::TrafficLog& in = ports.inLog();
        const midiports::TrafficLog& out = ports.outLog();
        d.told.push_back("(the ports did not open again; box running " +
                         std::to_string(s.box && s.box->running()) + "; input's last row \"" +
                         (in.count() ? std::string(in.rowText(0)) : "") + "\", output's \"" +
                         (out.count() ? std::string(out.rowText(0)) : "") + "\")");
        return d;
    }
    e2e::BoxProcess& box = *s.box;
    const std::size_t lastDownload = box.received.size();
    const int acksBefore = acksLogged(ports.inLog());
    const quorel::LinkFacts before = ports.link();
    w.corerev->setText(QString());
    w.Download->click();
    // The box answers the revision request that goes with "Enable" after the acknowledgement of
    // the last download's end block: a user who waits for it starts no download with an answer
    // still on its way.
    testsupport::waitFor([&] { return !w.corerev->text().isEmpty(); }, 10000);
    // The box prints what it got a moment later, so the lines of the last download's final
    // blocks may still be on their way (a download stopped at an acknowledgement returns at
    // once): this download's blocks are those after the box's record of that revision request.
    // A request the server lost leaves none; by the end of that wait every line has come.
    std::size_t mark = lastDownload;
    if (!testsupport::waitFor(
            [&] {
                for (; mark < box.received.size(); ++mark)
                    if (box.received[mark].starts_with("F0 7E 7F 11 ")) return true;
                return false;
            },
            10000))
        mark = box.received.size();
    else
        ++mark;
    const uint64_t firstBlock = ports.longsSent() + 1;
    desktop.answers.push_back(path);
    w.Firmware->click();
    // A block or acknowledgement lost holds the download for good: it is over once no block
    // has reached the box for 10 s.
    std::size_t scanned = mark;
    QElapsedTimer sinceBlock;
    sinceBlock.start();
    bool nudged = false;
    int blocks = 0;
    const auto moving = [&] {
        for (; scanned < box.received.size(); ++scanned)
            if (e2e::isBlock(box.received[scanned])) {
                sinceBlock.restart();
                if (++blocks == 100 && midway) midway();
            }
        const bool stalled = w.dlbox->title() == QLatin1String("Download stalled");
        if (stalled && !nudged && midisr::state().downfw) w.Firmware->click();
        nudged = stalled;
        return sinceBlock.elapsed() < 10000;
    };
    testsupport::waitFor([&] { return !midisr::state().downfw || !moving(); }, 600000);
    d.ended = !midisr::state().downfw;
    d.caption = w.dlbox->title().toStdString();
    d.told.assign(desktop.messages.begin() + long(toldBefore), desktop.messages.end());
    // An end block the program sent reaches the box's record a moment later (unless the server
    // lost it).
    if (d.ended && d.told.empty())
        testsupport::waitFor([&] { return e2e::atTheBox(box, mark).endBlock; }, 5000);
    const e2e::AtTheBox at = e2e::atTheBox(box, mark);
    d.endBlock = at.endBlock;
    d.whole = at.image() == image;
    d.blocksAtTheBox = int(at.blocks.size());
    for (std::size_t i = mark; i < box.received.size() && !d.firstReadIn; ++i)
        if (e2e::isBlock(box.received[i]) && i < box.readIn.size()) d.firstReadIn = box.readIn[i];
    d.firstHandedOver = ports.handedOver(firstBlock).value_or(0);
    d.acksHeard = acksLogged(ports.inLog()) - acksBefore;
    const quorel::LinkFacts after = ports.link();
    d.xruns = after.xruns - before.xruns;
    d.lateCycles = after.lateCycles - before.lateCycles;
    // A download still held is given up, as the user would.
    if (!d.ended && w.KReset->isEnabled()) w.KReset->click();
    return d;
}

} // namespace

TEST(JackDownload, OnAnAsynchronousServerUnderLoadNoImageIsTakenUnlessWhole) {
    // jackd's default mode does not wait for a late client: a message between the program and
    // the box may be lost or read twice, and the count of acknowledgements may still come out
    // even. Whatever happens, the box gets an end block only after the whole image, and the
    // user hears of every download that did not end.
    Load load;
    ASSERT_TRUE(load.started()) << "stress-ng did not start (scripts/deps.sh installs it)";
    const int period = setting("QUOREL_E2E_PERIOD", 64);
    const int runs = setting("QUOREL_E2E_RUNS", 8);
    auto s = std::make_unique<Session>(false, period);
    ASSERT_EQ(s->why, "");
    std::string path = s->program->folder.file("image.bin");
    const Bytes image = testsupport::writeFirmwareImage(path, 16 * 1024, 29);
    ASSERT_FALSE(image.empty());
    int finished = 0, ran = 0;
    for (int run = 1; run <= runs; ++run) {
        const Download d = download(*s, path, image);
        std::printf("download %d: %s\n", run, d.describe().c_str());
        std::fflush(stdout);
        if (d.endBlock) {
            EXPECT_TRUE(d.whole) << "download " << run << ": " << d.describe();
            EXPECT_TRUE(d.told.empty()) << "download " << run << ": " << d.describe();
            ++finished;
        } else if (d.opened) {
            EXPECT_TRUE(d.toldTheUser()) << "download " << run << ": " << d.describe();
        } else {
            // Under this load jackd may throw a late client out without telling it, a box
            // that no longer answers: the user starts it all again.
            s.reset();
            s = std::make_unique<Session>(false, period);
            ASSERT_EQ(s->why, "");
            path = s->program->folder.file("image.bin");
            ASSERT_EQ(testsupport::writeFirmwareImage(path, 16 * 1024, 29), image);
            continue;
        }
        ++ran;
    }
    std::printf("%d of %d downloads ran, %d ended with their end block\n", ran, runs, finished);
    EXPECT_GT(ran, 0) << "no download got as far as its first block";
}

TEST(JackDownload, OnAnIdleSynchronousServerEveryDownloadEnds) {
    // jackd -S waits for every client: nothing is lost or repeated between programs, so no
    // acknowledgement may look early or surplus. An xrun still stops a download (the program
    // cannot tell the server's mode); on an idle machine there is none, but a machine busy
    // with other work may have one, and then the user must be told that, and only that.
    Session s(true, 256);
    ASSERT_EQ(s.why, "");
    ASSERT_TRUE(s.opened);
    const std::string path = s.program->folder.file("image.bin");
    const Bytes image = testsupport::writeFirmwareImage(path, 16 * 1024, 30);
    ASSERT_FALSE(image.empty());
    const int runs = setting("QUOREL_E2E_RUNS", 4);
    int stopped = 0;
    for (int run = 1; run <= runs; ++run) {
        const Download d = download(s, path, image);
        std::printf("download %d: %s\n", run, d.describe().c_str());
        std::fflush(stdout);
        if (d.xruns == 0 && d.lateCycles == 0) {
            EXPECT_TRUE(d.endBlock && d.whole && d.told.empty())
                << "download " << run << ": " << d.describe();
            continue;
        }
        ++stopped;
        EXPECT_FALSE(d.endBlock) << "download " << run << ": " << d.describe();
        ASSERT_EQ(d.told.size(), 1u) << "download " << run << ": " << d.describe();
        const std::string stop = "The download of " + path + " was stopped: the ";
        EXPECT_TRUE(d.told[0].starts_with(stop + "MIDI server reported ") ||
                    d.told[0].starts_with(stop + "program's MIDI client was late"))
            << d.told[0];
        EXPECT_EQ(d.told[0].find("acknowledge"), std::string::npos) << d.told[0];
    }
    std::printf("%d of %d downloads stopped by an xrun or a late cycle\n", stopped, runs);
}

TEST(JackDownload, WhatTheBoxCannotHaveAnsweredEndsTheDownloadWithoutItsEndBlock) {
    // An acknowledgement withheld, and one the program reads twice, as on a server that lost
    // or repeated a message: the box gets the rest of the image but no end block; the user is
    // told once, naming the file, and the download group says so.
    struct Case {
        const char* what;
        QStringList box;
        std::string told; // what the message says after "The download of FILE "
    };
    const Case cases[] = {
        {"withheld",
         {"--withhold-ack", "100"},
         "did not finish: the box did not acknowledge every block."},
        // The second reading makes up for a block lost further on: counted, the answers come
        // out even.
        {"read twice",
         {"--repeat-ack", "100", "--lose-block", "300"},
         "was stopped: an acknowledgement came before its block could have reached the box "
         "during the download"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s(true, 256, c.box);
        ASSERT_EQ(s.why, "");
        ASSERT_TRUE(s.opened);
        const std::string path = s.program->folder.file("image.bin");
        const Bytes image = testsupport::writeFirmwareImage(path, 16 * 1024, 31);
        ASSERT_FALSE(image.empty());
        const Download d = download(s, path, image);
        EXPECT_TRUE(d.ended) << d.describe();
        EXPECT_FALSE(d.endBlock) << d.describe();
        EXPECT_EQ(d.caption, "Download not finished") << d.describe();
        ASSERT_EQ(d.told.size(), 1u) << d.describe();
        EXPECT_TRUE(d.told[0].starts_with("The download of " + path + " " + c.told)) << d.told[0];
        EXPECT_NE(d.told[0].find("to download the file again"), std::string::npos) << d.told[0];
    }
}

TEST(JackDownload, TheDownloadAfterOneStoppedAtAnAcknowledgementIsJudgedByItsOwnBlocks) {
    // The program stops a download at an acknowledgement read twice, while the box's lines of
    // the last blocks it got are still on their way (this box prints each line half a second
    // late, as on a busy machine). The next download ends whole: the box got its image and no
    // block of the one before among it.
    Session s(true, 256, {"--repeat-ack", "100", "--print-delay", "500"});
    ASSERT_EQ(s.why, "");
    ASSERT_TRUE(s.opened);
    const std::string path = s.program->folder.file("image.bin");
    const Bytes image = testsupport::writeFirmwareImage(path, 16 * 1024, 32);
    ASSERT_FALSE(image.empty());
    const Download stopped = download(s, path, image);
    ASSERT_TRUE(stopped.ended) << stopped.describe();
    ASSERT_EQ(stopped.told.size(), 1u) << stopped.describe();
    const Download next = download(s, path, image);
    EXPECT_TRUE(next.endBlock && next.whole && next.told.empty()) << next.describe();
}

TEST(JackDownload, AnotherProgramSendingToTheBoxKeepsTheDownloadFromStartingAndFromItsEndBlock) {
    // Whatever another program sends to the box's input reaches the box among the blocks. One
    // that only listens to the box is no such program; one connected to its input before
    // "Select File" keeps the download from starting, and one connected during it ends the
    // download without its end block. Each time the user is told who it is.
    Session s(true, 256);
    ASSERT_EQ(s.why, "");
    ASSERT_TRUE(s.opened);
    const std::string path = s.program->folder.file("image.bin");
    const Bytes image = testsupport::writeFirmwareImage(path, 16 * 1024, 33);
    ASSERT_FALSE(image.empty());
    // jackd -S loses nothing in an xrun, and the other program is what is judged here: an xrun
    // of a busy machine must not stop a download before it.
    midisr::state().fwheedcycles = false;
    jacktest::MidiPeer other("othersender", std::chrono::microseconds(0));
    ASSERT_TRUE(other.active);
    const std::string boxIn = s.boxName() + ":in";
    ASSERT_EQ(jack_connect(other.client, (s.boxName() + ":out").c_str(), "othersender:in"), 0);
    const Download listened = download(s, path, image);
    EXPECT_TRUE(listened.endBlock && listened.whole && listened.told.empty())
        << listened.describe();

    ASSERT_EQ(jack_connect(other.client, "othersender:out", boxIn.c_str()), 0);
    // The program has looked at the box's port again once it names the newcomer.
    midiio& ports = midiio::instance();
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return ports.otherSenders() == std::vector<std::string>{"othersender:out"}; }));
    const Download refused = download(s, path, image);
    EXPECT_EQ(refused.blocksAtTheBox, 0) << refused.describe();
    ASSERT_EQ(refused.told.size(), 1u) << refused.describe();
    EXPECT_EQ(refused.told[0],
              "The download of " + path +
                  " was not started: othersender:out is connected to the box's port too, and "
                  "what it sends there would be taken into the image. Disconnect it from the "
                  "box, then press \"Enable\" and \"Select File\" again.");

    ASSERT_EQ(jack_disconnect(other.client, "othersender:out", boxIn.c_str()), 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return ports.otherSenders().empty(); }));
    const Download stopped = download(s, path, image, [&] {
        ASSERT_EQ(jack_connect(other.client, "othersender:out", boxIn.c_str()), 0);
    });
    EXPECT_TRUE(stopped.ended) << stopped.describe();
    EXPECT_FALSE(stopped.endBlock) << stopped.describe();
    EXPECT_GE(stopped.blocksAtTheBox, 100) << stopped.describe();
    ASSERT_EQ(stopped.told.size(), 1u) << stopped.describe();
    EXPECT_TRUE(stopped.told[0].starts_with(
        "The download of " + path +
        " was stopped: othersender:out is connected to the box's port too, and what it sent "
        "there may have been taken into the image."))
        << stopped.told[0];
}
