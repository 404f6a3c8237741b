// Throughput of the receive path on a realistic mix of traffic from the box, with the fake
// windows behind it and the input log visible (every logged message formats its line).
// A full-speed USB MIDI link carries at most about 16,000 messages a second; the receive path
// should keep up with at least 100 times that on one core.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "protocol/midisr.h"
#include "support/fakes.h"

namespace {

using platform::MemoryBlock;
using testsupport::hex;

struct Traffic {
    std::vector<MemoryBlock> packets;
    long messages = 0;
    void add(const char* h, int count = 1) {
        packets.emplace_back(hex(h));
        messages += count;
    }
};

// One round of what the box and a busy MIDI line send: a frame's worth of quarter frames and
// clocks, channel messages, and the box's replies, one of them split over three packets.
Traffic mix() {
    Traffic t;
    const char* qf[] = {"F1 00", "F1 10", "F1 22", "F1 30", "F1 44", "F1 50", "F1 61", "F1 76"};
    for (int i = 0; i < 8; ++i) {
        t.add(qf[i]);
        if (i % 2 == 0)
            t.add("F8");
    }
    t.add("90 3C 64");
    t.add("80 3C 00");
    t.add("B0 07 64");
    t.add("E0 00 40");
    t.add("F0 7F 7F 01 01 61 02 03 04 F7");
    t.add("F0 7E 7F 24 01 45 01 F7");
    t.add("F0 7E 7F 26 09 08 01 02 03 04 05 06 00 07 00 F7");
    t.add("F0 7E 7F 25 08 00 01 02 03 04 05 06 00 07 00 F7");
    t.add("F0 7E 7F 7F 00 F7");
    t.add("F0 7E", 0); // the same reply split over three packets: one message
    t.add("7F 2C 08 00 01 02 03 04 05 06 00 07 00", 0);
    t.add("F7", 1);
    return t;
}

} // namespace

int main() {
    testsupport::FakeWindows w;
    midisr::init();
    const Traffic t = mix();
    constexpr int roundsPerBatch = 1000;

    auto batch = [&] {
        for (int r = 0; r < roundsPerBatch; ++r)
            for (const MemoryBlock& p : t.packets)
                midisr::parsemidimb3(p);
        // The fakes record everything; keep them from growing without end.
        w.ports.inputLog.clear();
        w.main.positions.clear();
        w.main.gpin.clear();
    };

    for (int i = 0; i < 20; ++i)
        batch(); // warm-up
    std::vector<double> rates;
    for (int run = 0; run < 7; ++run) {
        long batches = 0;
        const auto start = std::chrono::steady_clock::now();
        std::chrono::duration<double> elapsed{};
        do {
            batch();
            ++batches;
            elapsed = std::chrono::steady_clock::now() - start;
        } while (elapsed.count() < 0.3);
        rates.push_back(static_cast<double>(batches) * roundsPerBatch * t.messages /
                        elapsed.count());
    }
    std::sort(rates.begin(), rates.end());
    const double median = rates[rates.size() / 2];
    constexpr double usbRate = 16000.0;
    std::printf("receive path: %ld messages in %zu packets per round, input log visible\n",
                t.messages, t.packets.size());
    std::printf("messages per second: %.0f (median of %zu runs; best %.0f)\n", median,
                rates.size(), rates.back());
    std::printf("ratio to 16,000 messages a second: %.1f (target at least 100)\n",
                median / usbRate);
    return median / usbRate >= 100.0 ? 0 : 1;
}
