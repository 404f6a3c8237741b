#pragma once
// A firmware download through the whole program over JACK, as the user makes it: the program's
// own start-up in-process (as in program_test.cpp), the boxsim program as the box in a second
// process, and the user's keys. The box prints every message it gets, so each download is
// judged where it matters: what the box got, and what the user was told. Shared by the
// end-to-end test (jackdownload_test.cpp) and the benchmark of downloads per server set-up
// (bench/downloads.cpp).
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e/boxprocess.h"
#include "e2e/programrun.h"
#include "mainwindow/mainwin.h"
#include "midikit/jack/privatejackd.h"
#include "midiports/midiio.h"
#include "midiports/trafficlog.h"
#include "platform/midikit/core/loopback/loopbackcore.h"
#include "platform/midikit/kit.h"
#include "protocol/midisr.h"
#include "support/waitfor.h"

namespace e2e {

// The image's bytes a firmware block carries, the last block perhaps fewer.
inline constexpr std::size_t kBlockBytes = 28;

// A jackd of the session's own: `jackd --no-realtime [-S] -t 10000 -d dummy -r 48000 -p period`.
struct JackdSetup {
    bool synchronous = true;
    int period = 256;
};

// The program on a JACK server with the box, both ports open: on a jackd of its own, or on the
// server that runs (JACK_DEFAULT_SERVER, or PipeWire's under pw-jack).
class Session {
  public:
    Session(bool synchronous, int period, const QStringList& boxArguments = {})
        : Session(JackdSetup{synchronous, period}, boxArguments) {}
    // `jackd` empty: the server that runs.
    explicit Session(std::optional<JackdSetup> jackd, const QStringList& boxArguments = {}) {
        if (midikit::coreKitAvailable()) {
            noSequencer_.emplace();
            (*noSequencer_)->clientError = -1;
        }
        if (jackd) {
            jackd_ = std::make_unique<jacktest::PrivateJackd>();
            if (!jackd_->start(jackd->synchronous, jackd->period)) {
                why = "jackd did not start";
                return;
            }
        } else if (!midikit::jack::serverRunning()) {
            why = "no JACK server runs";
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

    // The box's JACK client.
    const std::string& boxName() const { return boxName_; }
    // The session's own jackd, or -1.
    pid_t serverPid() const { return jackd_ ? jackd_->pid() : -1; }
    // What the session's own jackd printed so far (empty on the server that runs).
    const std::string& serverOutput() {
        static const std::string none;
        return jackd_ ? jackd_->output() : none;
    }
    // Stops the session's own jackd for a moment: its driver then wakes late, an xrun.
    void stallServer(std::chrono::milliseconds howLong) {
        if (!jackd_) return;
        jackd_->pause();
        std::this_thread::sleep_for(howLong);
        jackd_->resume();
    }

    std::string why;     // empty once the server and the box are up
    bool opened = false; // the ports opened and the box answered at the start
    std::unique_ptr<e2e::BoxProcess> box;
    std::unique_ptr<e2e::ProgramRun> program;

  private:
    std::optional<midikit::loopback::CoreLoopbackGuard> noSequencer_;
    std::unique_ptr<jacktest::PrivateJackd> jackd_;
    const std::string boxName_ = "dlbox" + std::to_string(getpid());
    QStringList boxArguments_;
};

// Counts the rows a traffic log takes while the counter lives that `counts` accepts, row by
// row as they go in, so rows the log drops for its cap or appends at its bottom cannot skew the
// count; and the count when the last row `marks` accepts went in.
class RowCounter {
  public:
    using Test = std::function<bool(std::string_view)>;
    RowCounter(const midiports::TrafficLog& log, Test counts, Test marks = {})
        : log_(log), counts_(std::move(counts)), marks_(std::move(marks)) {
        connection_ = QObject::connect(&log, &QAbstractItemModel::rowsInserted,
                                       [this](const QModelIndex&, int first, int last) {
                                           for (int row = first; row <= last; ++row)
                                               take(log_.rowText(row));
                                       });
    }
    ~RowCounter() { QObject::disconnect(connection_); }
    RowCounter(const RowCounter&) = delete;
    RowCounter& operator=(const RowCounter&) = delete;

    int count = 0;
    std::optional<int> atMark;

  private:
    void take(std::string_view row) {
        if (counts_(row)) ++count;
        if (marks_ && marks_(row)) atMark = count;
    }
    const midiports::TrafficLog& log_;
    Test counts_, marks_;
    QMetaObject::Connection connection_;
};

// Rows of the traffic logs.
inline bool isAck(std::string_view row) {
    return row.find("F0 7E 7F 7F 00 F7") != std::string_view::npos;
}
inline bool isRevisionAnswer(std::string_view row) {
    return row.find("F0 7E 7F 21 ") != std::string_view::npos;
}
// A firmware block that carries data (the end block carries none).
inline bool isDataBlock(std::string_view row) {
    return row.find("F0 7E 7F 04 ") != std::string_view::npos &&
           row.find("F0 7E 7F 04 00 F7") == std::string_view::npos;
}

// Where this download's record at the box begins: after the box's record of the download's own
// "Enable" (F0 7E 7F 09 00 F7, then the revision request F0 7E 7F 11 00 F7), looked for from
// index `from` on. Whatever the program sent before them, the last download's blocks included,
// went out the same port ahead of them; the end of the box's output as the harness happens to
// have read it is no such bound. Empty while the box has not recorded them; without
// `requestToo`, the "Enable" alone will do (a server that loses messages lost the request).
inline std::optional<std::size_t> afterEnable(const std::vector<std::string>& received,
                                              std::size_t from, bool requestToo) {
    std::optional<std::size_t> after;
    for (std::size_t i = from; i < received.size(); ++i) {
        const std::string& m = received[i];
        if (!after) {
            if (m == "F0 7E 7F 09 00 F7") after = i + 1;
        } else if (m == "F0 7E 7F 11 00 F7") {
            return i + 1;
        } else if (m != "F0 7E 7F 09 00 F7") {
            break;
        }
    }
    return requestToo ? std::nullopt : after;
}

// One download as the user makes it, and what came of it.
struct Download {
    bool opened = true;            // the ports opened and the box answered before it
    bool ended = false;            // the program ended it (else it held until the user's Reset)
    bool endBlock = false;         // the box got an end block
    bool whole = false;            // ... and before it exactly the file's bytes
    bool timedOut = false;         // still moving when the harness's bound ran out
    bool enableAtTheBox = true;    // the record at the box starts after the download's "Enable"
    bool recordComplete = true;    // ... and holds all of it that reached the box
    std::string caption;           // the download group's, as the download stood at its end
    std::vector<std::string> told; // message boxes
    int blocksSent = 0;            // as the output log shows them, refused ones too
    int blocksAtTheBox = 0, acksHeard = 0, blocksInTheFile = 0;
    int firstDifferentBlock = -1; // see e2e::firstForeignBlock
    int64_t xruns = 0, lateCycles = 0;
    double seconds = 0;     // from "Select File" to its end
    std::string serverSaid; // what the session's jackd printed meanwhile, for one not whole

    bool toldTheUser() const { return !told.empty() || caption == "Download stalled"; }
    std::string describe() const {
        std::string s = endBlock   ? (whole ? "end block, image whole" : "END BLOCK, IMAGE CHANGED")
                        : ended    ? "ended without its end block"
                        : timedOut ? "still moving at the bound"
                                   : "held";
        s += "; caption \"" + caption + "\"; the program sent " + std::to_string(blocksSent) +
             " blocks, the box got " + std::to_string(blocksAtTheBox) + " of " +
             std::to_string(blocksInTheFile) + ", the program heard " + std::to_string(acksHeard) +
             " acknowledgements; xruns " + std::to_string(xruns) + ", late cycles " +
             std::to_string(lateCycles);
        s += firstDifferentBlock >= 0
                 ? "; block " + std::to_string(firstDifferentBlock) + " differs from the file's"
                 : std::string("; the box's blocks are the file's so far");
        if (!enableAtTheBox) s += "; the box's record of \"Enable\" missing";
        if (!recordComplete) s += "; the box's record may lack its last blocks";
        for (const std::string& t : told)
            s += "\n  told: " + t;
        if (!serverSaid.empty()) s += "\n  jackd said: " + serverSaid;
        return s;
    }
};

// The first block at the box that differs from the file's block of that index, or one beyond
// the file's last; -1 while what the box got is the file's beginning. A download stopped with
// -1 had not been touched yet.
inline int firstForeignBlock(const AtTheBox& at, const testsupport::Bytes& image) {
    const std::size_t fileBlocks = (image.size() + kBlockBytes - 1) / kBlockBytes;
    for (std::size_t i = 0; i < at.blocks.size(); ++i) {
        if (i >= fileBlocks) return int(i);
        const auto from = image.begin() + long(i * kBlockBytes);
        const auto to = image.begin() + long(std::min(image.size(), (i + 1) * kBlockBytes));
        if (!std::equal(from, to, at.blocks[i].begin(), at.blocks[i].end())) return int(i);
    }
    return -1;
}

// "Reset" where offered (the box leaves its loader), "Enable", "Select File" with the file;
// and "Select File" again whenever the download reads "Download stalled", as the README says
// for an acknowledgement that went missing. `limitMs` bounds a download that keeps moving;
// `midway` runs once, when 100 of its blocks have reached the box.
inline Download download(Session& s, const std::string& path, const testsupport::Bytes& image,
                         int limitMs = 600000, const std::function<void()>& midway = {}) {
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    auto& desktop = s.program->desktop;
    Download d;
    d.blocksInTheFile = int((image.size() + kBlockBytes - 1) / kBlockBytes);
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
    const std::size_t beforeEnable = box.received.size();
    RowCounter acks(ports.inLog(), isAck, isRevisionAnswer);
    RowCounter sent(ports.outLog(), isDataBlock);
    const quorel::LinkFacts before = ports.link();
    w.corerev->setText(QString());
    w.Download->click();
    // The box answers the revision request that goes with "Enable" after the acknowledgement of
    // the last download's end block: a user who waits for it starts no download with an answer
    // still on its way.
    testsupport::waitFor([&] { return !w.corerev->text().isEmpty(); }, 10000);
    // The box's printout of what it got runs behind its answers.
    std::optional<std::size_t> mark;
    testsupport::waitFor(
        [&] { return (mark = afterEnable(box.received, beforeEnable, true)).has_value(); }, 10000);
    // A server that loses messages may have lost the revision request, or all of "Enable".
    if (!mark) mark = afterEnable(box.received, beforeEnable, false);
    d.enableAtTheBox = mark.has_value();
    if (!mark) mark = beforeEnable;
    const int acksBefore = acks.atMark.value_or(acks.count);
    const std::size_t serverSaidBefore = s.serverOutput().size();
    desktop.answers.push_back(path);
    QElapsedTimer took;
    took.start();
    w.Firmware->click();
    // A block or acknowledgement lost holds the download for good: it is over once no block
    // has reached the box for 10 s.
    std::size_t scanned = *mark;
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
    d.timedOut =
        !testsupport::waitFor([&] { return !midisr::state().downfw || !moving(); }, limitMs);
    d.seconds = double(took.elapsed()) / 1000.0;
    d.ended = !midisr::state().downfw;
    // Those that came while it ran: the answer to the end block comes after its end.
    d.acksHeard = acks.count - acksBefore;
    d.blocksSent = sent.count;
    d.caption = w.dlbox->title().toStdString();
    d.told.assign(desktop.messages.begin() + long(toldBefore), desktop.messages.end());
    // An end block the program sent reaches the box's record a moment later (unless the server
    // lost it).
    if (d.ended && d.told.empty())
        testsupport::waitFor([&] { return e2e::atTheBox(box, *mark).endBlock; }, 5000);
    // Without it, the box's printout may still lag behind what reached the box: the revision
    // request the user may send at any time goes behind every block, so once the box's record
    // holds it, it holds all of the download that reached the box.
    if (!e2e::atTheBox(box, *mark).endBlock) {
        d.recordComplete = false;
        if (ports.moutopen->lit) {
            w._RefreshRevision_Action();
            d.recordComplete =
                testsupport::waitFor([&] { return box.got("F0 7E 7F 11 00 F7", *mark); }, 10000);
        }
    }
    const e2e::AtTheBox at = e2e::atTheBox(box, *mark);
    d.endBlock = at.endBlock;
    d.whole = at.image() == image;
    d.blocksAtTheBox = int(at.blocks.size());
    d.firstDifferentBlock = firstForeignBlock(at, image);
    if (!(d.endBlock && d.whole)) {
        // The server's own word on a download that did not end whole (a client it threw out).
        const std::string& all = s.serverOutput();
        const std::string said = all.substr(std::min(serverSaidBefore, all.size()));
        d.serverSaid = said.size() > 1500 ? "..." + said.substr(said.size() - 1500) : said;
    }
    const quorel::LinkFacts after = ports.link();
    d.xruns = after.xruns - before.xruns;
    d.lateCycles = after.lateCycles - before.lateCycles;
    // A download still held is given up, as the user would.
    if (!d.ended && w.KReset->isEnabled()) w.KReset->click();
    return d;
}

} // namespace e2e
