// The firmware download end to end over JACK servers of the test's own, each download as the
// user makes it (e2e/jackdownload.h), judged where it matters: an end block at the box only
// after an image equal to the file, and a user told of every download that did not end so.
//
// QUOREL_E2E_RUNS sets how many downloads a run makes (8 by default on the asynchronous server,
// 4 on the synchronous one) and QUOREL_E2E_PERIOD the asynchronous server's period (64), for
// longer runs by hand; each download prints a line of what happened and what the program saw on
// the way.
#include <QTimer>
#include <QtGlobal>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "e2e/jackdownload.h"
#include "midikit/jack/graphpeer.h"
#include "midikit/jack/privatejackd.h"
#include "support/firmwareimage.h"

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

using e2e::Download;
using e2e::download;
using e2e::Session;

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

TEST(JackDownload, OnASynchronousServerEveryDownloadEndsWholeThroughTheServersOwnXruns) {
    // jackd -S waits for every client: nothing is lost or repeated between programs, and its
    // xruns (its driver late on a machine with every core busy, and stopped for ten periods
    // now and then) are its own late wake-ups, no program's. Every download ends whole, told
    // nothing.
    Load load;
    ASSERT_TRUE(load.started()) << "stress-ng did not start (scripts/deps.sh installs it)";
    Session s(true, 256);
    ASSERT_EQ(s.why, "");
    ASSERT_TRUE(s.opened);
    const std::string path = s.program->folder.file("image.bin");
    const Bytes image = testsupport::writeFirmwareImage(path, 16 * 1024, 30);
    ASSERT_FALSE(image.empty());
    const int runs = setting("QUOREL_E2E_RUNS", 4);
    // Every xrun the server reports, as another program sees it.
    jacktest::Peer observer("xrunobserver");
    ASSERT_TRUE(observer.client);
    std::atomic<int> reported{0};
    jack_set_xrun_callback(
        observer.client,
        [](void* arg) {
            static_cast<std::atomic<int>*>(arg)->fetch_add(1);
            return 0;
        },
        &reported);
    ASSERT_EQ(jack_activate(observer.client), 0);
    QTimer stalls;
    QObject::connect(&stalls, &QTimer::timeout,
                     [&] { s.stallServer(std::chrono::milliseconds(10 * 256 * 1000 / 48000)); });
    stalls.start(700);
    for (int run = 1; run <= runs; ++run) {
        const Download d = download(s, path, image);
        std::printf("download %d: %s\n", run, d.describe().c_str());
        std::fflush(stdout);
        EXPECT_EQ(d.blocksAtTheBox, d.blocksSent) << "download " << run << ": " << d.describe();
        EXPECT_TRUE(d.endBlock && d.whole && d.told.empty())
            << "download " << run << ": " << d.describe();
    }
    std::printf("the server reported %d xruns\n", reported.load());
    EXPECT_GT(reported.load(), runs) << "the server's stops made no xrun";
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
         "cannot end whole: block 101 of 586 went to the box's port, and no acknowledgement "
         "came back for it"},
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
        // jackd -S loses nothing between programs: the box's record holds every block sent.
        EXPECT_EQ(d.blocksAtTheBox, d.blocksSent) << d.describe();
        EXPECT_TRUE(d.ended) << d.describe();
        EXPECT_FALSE(d.endBlock) << d.describe();
        EXPECT_EQ(d.caption, "Download not finished") << d.describe();
        ASSERT_EQ(d.told.size(), 1u) << d.describe();
        EXPECT_TRUE(d.told[0].starts_with("The download of " + path + " " + c.told)) << d.told[0];
        EXPECT_NE(d.told[0].find("to download the file again"), std::string::npos) << d.told[0];
    }
}

TEST(JackDownload, TheLastBlockWaitsBehindACutOfTheOutputAndEndsWhole) {
    // Over JACK a message for an output whose connection is cut waits in the queue: the last
    // block held there for 10 s of the server's time, longer than the stall time, reaches the
    // box once the connection is made again, and the download ends whole. (A one-block image:
    // its only block is the last.)
    Session s(true, 256);
    ASSERT_EQ(s.why, "");
    ASSERT_TRUE(s.opened);
    const std::string path = s.program->folder.file("last.bin");
    const Bytes image = testsupport::writeFirmwareImage(path, 28, 32);
    ASSERT_EQ(image.size(), 28u);
    jacktest::Peer user("cutter");
    ASSERT_TRUE(user.client);
    const std::string boxIn = s.boxName() + ":in";
    const std::vector<std::string> links = user.connections(boxIn);
    ASSERT_EQ(links.size(), 1u);

    mainwindow::main& w = mainwindow::instance();
    w.corerev->setText(QString());
    w.Download->click();
    ASSERT_TRUE(testsupport::waitFor([&] { return !w.corerev->text().isEmpty(); }, 10000));
    const std::size_t mark = s.box->received.size();
    ASSERT_EQ(jack_disconnect(user.client, links[0].c_str(), boxIn.c_str()), 0);
    s.program->desktop.answers.push_back(path);
    w.Firmware->click();
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return w.dlbox->title() == QLatin1String("Download stalled"); }, 20000));
    const jack_nframes_t from = jack_last_frame_time(user.client);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return jack_last_frame_time(user.client) - from >= 10 * 48000; }, 60000));
    EXPECT_TRUE(midisr::state().downfw);
    EXPECT_TRUE(s.program->desktop.messages.empty());
    EXPECT_EQ(w.dlbox->title(), "Download stalled");

    ASSERT_EQ(jack_connect(user.client, links[0].c_str(), boxIn.c_str()), 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return !midisr::state().downfw; }, 20000));
    ASSERT_TRUE(testsupport::waitFor([&] { return e2e::atTheBox(*s.box, mark).endBlock; }, 10000));
    EXPECT_EQ(e2e::atTheBox(*s.box, mark).image(), image);
    EXPECT_TRUE(s.program->desktop.messages.empty());
    EXPECT_EQ(w.dlbox->title(), "Download");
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
    const Download stopped = download(s, path, image, 600000, [&] {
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
