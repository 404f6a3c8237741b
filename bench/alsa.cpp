// ALSA sequencer benchmark, run inside the test machine by hand:
//   python3 tests/alsa/vm/alsavm.py exec build/alsa-vm -- build/bench/bench_alsa
// Round trip of a request through the simulated box behind a snd-virmidi raw device
// (program -> sequencer -> raw MIDI -> box -> back), printed beside the same over the core
// loopback; and receive throughput of a flood of 16 KiB system-exclusive messages from a device.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "boxsim/box.h"
#include "boxsim/rawmidibox.h"
#include "platform/midikit/core/loopback/loopbackcore.h"
#include "platform/midikit/kit.h"
#include "support/coreclient.h"
#include "support/seqpeer.h"
#include "support/sequencer.h"

using namespace midikit;
using testsupport::KitClient;

namespace {

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

// Revision requests one after the other, each waiting for its reply; the times in ms.
std::vector<double> roundTrips(KitClient& c, const std::shared_ptr<MidiEndpointKit>& box, int n) {
    const testsupport::KitBytes request{0xF0, 0x7E, 0x7F, 0x11, 0x00, 0xF7};
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        const std::size_t before = c.in->got.size();
        QElapsedTimer t;
        t.start();
        if (c.sysex(box, request) != 0) break;
        while (c.in->got.size() == before && t.elapsed() < 2000)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (c.in->got.size() == before) break;
        if (i >= 20) ms.push_back(double(t.nsecsElapsed()) / 1e6); // the first ones warm up
    }
    return ms;
}

void report(const char* what, const std::vector<double>& ms) {
    if (ms.empty()) {
        std::printf("%s: no replies\n", what);
        return;
    }
    std::printf("%s (%zu requests): median %.3f ms, p99 %.3f ms\n", what, ms.size(),
                percentile(ms, 0.5), percentile(ms, 0.99));
}

double alsaRoundTrip() {
    boxsim::Box box;
    boxsim::RawMidiBox raw(box);
    std::string error;
    if (!raw.open("/dev/snd/midiC0D0", error)) {
        std::printf("ALSA round trip: %s\n", error.c_str());
        return 0;
    }
    reset();
    KitClient c;
    auto port = c.find(false, "Virtual Raw MIDI 0-0", true);
    if (!port) {
        std::printf("ALSA round trip: no Virtual Raw MIDI 0-0\n");
        return 0;
    }
    c.in->ConnectSource(port);
    c.out->ConnectDestination(port);
    const auto ms = roundTrips(c, port, 520);
    report("ALSA sequencer round trip through the box on snd-virmidi", ms);
    return ms.empty() ? 0 : percentile(ms, 0.5);
}

double loopbackRoundTrip() {
    loopback::CoreLoopbackGuard lb;
    boxsim::Box box;
    boxsim::CoreLoopbackBox link(box, *lb);
    KitClient c;
    c.in->ConnectSource(c.source("Box Port"));
    const auto ms = roundTrips(c, c.destination("Box Port"), 520);
    report("core loopback round trip through the box", ms);
    return ms.empty() ? 0 : percentile(ms, 0.5);
}

void sysexFlood() {
    testsupport::VirtualRawDevice device(1);
    if (!device.ok()) {
        std::printf("flood: no snd-virmidi device\n");
        return;
    }
    reset();
    KitClient c;
    auto port = c.find(true, device.client(), true);
    if (!port) return;
    c.in->ConnectSource(port);
    const int messages = 64;
    const auto message = testsupport::sysexOf(kMaxSysex);
    QElapsedTimer t;
    t.start();
    std::thread writer([&] {
        for (int i = 0; i < messages; ++i)
            device.write(message);
    });
    // Until all arrived, or nothing more came for two seconds (what overran is lost).
    qint64 last = 0;
    std::size_t seen = 0;
    while (int(c.in->got.size()) < messages && t.elapsed() - last < 2000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (c.in->got.size() != seen) {
            seen = c.in->got.size();
            last = t.elapsed();
        }
    }
    writer.join();
    const double s = double(last) / 1e3;
    const auto whole = std::count(c.in->got.begin(), c.in->got.end(), message);
    std::printf("receive flood of %d x 16 KiB system-exclusive messages from a device: %ld "
                "arrived whole in %.2f s (%.0f KiB/s, %.1f messages/s); %d data blocks and %d "
                "overruns counted lost\n",
                messages, long(whole), s, double(whole) * 16.0 / s, double(whole) / s,
                c.client->DataLost(), c.client->EventsLost());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double loop = loopbackRoundTrip();
    if (!testsupport::hasSequencerDevice()) {
        std::printf("no sequencer here: run it inside the test machine (see the top of "
                    "bench/alsa.cpp)\n");
        return 0;
    }
    const double alsa = alsaRoundTrip();
    if (loop > 0 && alsa > 0) std::printf("ALSA median / loopback median: %.1f\n", alsa / loop);
    sysexFlood();
    reset();
    return 0;
}
