// boxsim: the simulated box as a JACK client, or behind a raw MIDI device, for end-to-end tests
// and by hand.
//
//   boxsim [--name NAME] [--connect-in PORT]... [--connect-out PORT]... [--record FILE] [--print]
//          [--print-delay MS] [--mute] [--withhold-ack N] [--repeat-ack N] [--lose-block N]
//   boxsim --rawmidi DEVICE [--record FILE] [--print] [--mute] [--withhold-ack N] [--ack-delay MS]
//
// Registers NAME:in and NAME:out (NAME defaults to "boxsim"), connects them to the given ports,
// prints "READY <client name>" once it runs (with --rawmidi: "READY <device>"), and with --print
// one line "RX <hex>" per message it receives, on JACK "RX <hex> @<frame>" with the frame time of
// the cycle it was read in; --print-delay MS prints each line no sooner than MS after the box
// got it, as a box whose machine is busy. On SIGTERM, SIGINT or SIGHUP it writes every
// received message, one hex line each, to FILE and exits 0 (3 once the JACK server shut its
// client down). --mute makes a box that hears but
// never answers; --withhold-ack N one that never acknowledges firmware block N (from 0);
// --ack-delay MS a slow one that acknowledges each block MS milliseconds after it; --repeat-ack N
// one whose acknowledgement of block N the program reads twice, in two cycles, as it reads a
// late box's buffer again on jackd's asynchronous mode; --lose-block N one that never gets block
// N, as a late box misses what the program handed over.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSaveFile>

#include <charconv>
#include <cstdio>
#include <deque>
#include <string>

#include "boxsim/box.h"
#include "boxsim/jackbox.h"
#include "boxsim/rawmidibox.h"
#include "platform/quitsignals.h"

namespace {

std::string hexLine(const boxsim::Bytes& b) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s.push_back(' ');
        s.push_back(d[b[i] >> 4]);
        s.push_back(d[b[i] & 15]);
    }
    return s;
}
} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::string name = "boxsim", record, rawmidi;
    std::vector<std::string> ins, outs;
    bool print = false, mute = false;
    int withholdAck = -1, ackDelayMs = 0, repeatAck = -1, loseBlock = -1, printDelayMs = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "boxsim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        auto number = [&](const std::string& text) {
            int n = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            if (ec != std::errc() || end != text.data() + text.size() || n < 0) {
                std::fprintf(stderr, "boxsim: %s needs a number, not %s\n", a.c_str(),
                             text.c_str());
                std::exit(2);
            }
            return n;
        };
        if (a == "--name")
            name = next();
        else if (a == "--connect-in")
            ins.push_back(next());
        else if (a == "--connect-out")
            outs.push_back(next());
        else if (a == "--rawmidi")
            rawmidi = next();
        else if (a == "--record")
            record = next();
        else if (a == "--print")
            print = true;
        else if (a == "--print-delay")
            printDelayMs = number(next());
        else if (a == "--mute")
            mute = true;
        else if (a == "--withhold-ack")
            withholdAck = number(next());
        else if (a == "--ack-delay")
            ackDelayMs = number(next());
        else if (a == "--repeat-ack")
            repeatAck = number(next());
        else if (a == "--lose-block")
            loseBlock = number(next());
        else {
            std::fprintf(stderr, "boxsim: unknown argument %s\n", a.c_str());
            return 2;
        }
    }

    platform::QuitSignals quitSignals;
    quitSignals.onQuit([&app] { app.quit(); });

    boxsim::Box box;
    box.answer = !mute;
    box.withholdAck = withholdAck;
    box.ackDelayMs = ackDelayMs;
    box.repeatAck = repeatAck;
    box.loseBlock = loseBlock;
    boxsim::JackBox jack(box);
    boxsim::RawMidiBox raw(box);
    std::string error;
    if (!rawmidi.empty() ? !raw.open(rawmidi, error) : !jack.open(name, error)) {
        std::fprintf(stderr, "boxsim: %s\n", error.c_str());
        return 1;
    }
    for (auto& p : ins)
        if (!jack.connectIn(p)) std::fprintf(stderr, "boxsim: cannot connect %s\n", p.c_str());
    for (auto& p : outs)
        if (!jack.connectOut(p)) std::fprintf(stderr, "boxsim: cannot connect %s\n", p.c_str());

    std::size_t printed = 0;
    QTimer printer;
    QElapsedTimer clock;
    clock.start();
    std::deque<qint64> gotAt; // when each message not yet printed was first seen here
    if (print) {
        QObject::connect(&printer, &QTimer::timeout, [&] {
            while (printed + gotAt.size() < box.received.size())
                gotAt.push_back(clock.elapsed());
            for (; !gotAt.empty() && clock.elapsed() - gotAt.front() >= printDelayMs; ++printed) {
                gotAt.pop_front();
                std::string line = "RX " + hexLine(box.received[printed]);
                if (printed < jack.readIn.size())
                    line += " @" + std::to_string(jack.readIn[printed]);
                std::printf("%s\n", line.c_str());
            }
            std::fflush(stdout);
        });
        printer.start(5);
    }

    // A box whose client the server shut down (or threw out for being late) is gone, as a
    // box unplugged: it ends, so that whoever started it sees so.
    QTimer watch;
    if (rawmidi.empty()) {
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (jack.serverGone()) app.exit(3);
        });
        watch.start(50);
    }

    std::string client =
        rawmidi.empty() ? jack.inPort().substr(0, jack.inPort().rfind(':')) : rawmidi;
    std::printf("READY %s\n", client.c_str());
    std::fflush(stdout);
    app.exec();

    if (rawmidi.empty())
        jack.pump();
    else
        raw.pump();
    if (!record.empty()) {
        QSaveFile f(QString::fromStdString(record));
        if (f.open(QIODevice::WriteOnly)) {
            for (auto& m : box.received)
                f.write((hexLine(m) + "\n").c_str());
            f.commit();
        }
    }
    return 0;
}
