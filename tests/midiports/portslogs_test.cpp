// The ports window's traffic logs on the roads the program runs them: rows from the receive
// path under a flood of large SysEx, and "Save to midiio.txt".
#include <QFile>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "midiports/midiio.h"
#include "midiports/trafficlog.h"
#include "portswindow_fixture.h"

using midiports::TrafficLog;
using namespace portstest;

namespace {

// A SysEx of `size` bytes whose two bytes after the header number it.
std::vector<uint8_t> numberedSysex(std::size_t size, int number) {
    std::vector<uint8_t> m(size, 0x11);
    m[0] = 0xF0;
    m[1] = 0x7E;
    m[2] = 0x7F;
    m[3] = static_cast<uint8_t>(number & 0x7F);
    m[4] = static_cast<uint8_t>((number >> 7) & 0x7F);
    m.back() = 0xF7;
    return m;
}

} // namespace

TEST_F(PortsWindow, AFloodOfLargeSysExKeepsTheInputLogWithinItsBound) {
    auto source = lb->addSource("A", "Box");
    midiio& w = window();
    press(w.minopen);
    ASSERT_EQ(inLog().count(), 1); // "inport.connectSource 0"
    // 16 KiB messages make rows of about 48 KB each: more of them than the bound holds.
    constexpr std::size_t kSize = 16384;
    const int n = static_cast<int>(TrafficLog::defaultByteCap / (3 * kSize)) + 100;
    for (int i = 0; i < n; ++i) {
        source->send(numberedSysex(kSize, i));
        if (i % 64 == 63) deliver();
    }
    deliver();

    const TrafficLog& log = inLog();
    EXPECT_LE(log.heldBytes(), TrafficLog::defaultByteCap);
    ASSERT_GT(log.droppedRows(), 0u);
    EXPECT_EQ(log.droppedRows() + static_cast<uint64_t>(log.count()), static_cast<uint64_t>(n) + 1);
    // The newest message is at the top, whole.
    const std::string_view top = log.rowText(0);
    EXPECT_EQ(top.size(), std::string("parsesysx: ").size() + 3 * kSize);
    char number[16];
    std::snprintf(number, sizeof number, "%02X %02X ", (n - 1) & 0x7F, ((n - 1) >> 7) & 0x7F);
    const std::string head = "parsesysx: F0 7E 7F " + std::string(number);
    EXPECT_EQ(top.substr(0, head.size()), head);
    EXPECT_EQ(w.eListin->model()->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(),
              QString("Input Events (%1 older rows dropped)").arg(log.droppedRows()));
}
