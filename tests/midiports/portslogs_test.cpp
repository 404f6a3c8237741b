// The ports window's traffic logs on the roads the program runs them: rows from the receive
// path under a flood of large SysEx, and "Save to midiio.txt".
#include <QDir>
#include <QPushButton>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midiports/midiio.h"
#include "midiports/trafficlog.h"
#include "portswindow_fixture.h"
#include "support/waitfor.h"

using midiports::LogFileSave;
using midiports::TrafficLog;
using namespace portstest;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every name in the folder, hidden ones too: a temporary file left behind shows here.
QStringList namesIn(const std::string& folder) {
    return QDir(QString::fromStdString(folder))
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Holds the saving thread before its first write until released. The thread holds on to
// what it waits on, so a test that ends early leaves it nothing dangling.
class Gate {
  public:
    Gate() : s_(std::make_shared<Shared>()) {
        LogFileSave::setBeforeWrite([s = s_] {
            std::unique_lock lock(s->m);
            ++s->reached;
            s->changed.notify_all();
            s->changed.wait_for(lock, std::chrono::seconds(20), [&s] { return s->open; });
        });
    }
    ~Gate() {
        release();
        LogFileSave::setBeforeWrite({});
    }
    void release() {
        std::lock_guard lock(s_->m);
        s_->open = true;
        s_->changed.notify_all();
    }
    bool reached() {
        std::unique_lock lock(s_->m);
        return s_->changed.wait_for(lock, std::chrono::seconds(20),
                                    [this] { return s_->reached > 0; });
    }

  private:
    struct Shared {
        std::mutex m;
        std::condition_variable changed;
        int reached = 0;
        bool open = false;
    };
    std::shared_ptr<Shared> s_;
};

const std::string inHeader = "***************** Midi In ***********************\n";
const std::string outHeader = "***************** Midi Out ***********************\n";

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

TEST_F(PortsWindow, SaveWritesTheLogsAsTheyWereAtThePressWhileTheWindowGoesOn) {
    midiio& w = window();
    const std::string path = folder.file("midiio.txt");
    writeFile(path, "the old log\n");
    // Rows over several of the store's blocks, a few long ones in blocks of their own, and
    // some dropped, so the note is part of what is saved.
    std::vector<std::string> in;
    for (int i = 0; i < 3500; ++i) {
        in.push_back("in " + std::to_string(i) + std::string(i % 500 == 7 ? 40000 : 600, '.'));
        w.insertInputRow(in.back());
    }
    w.inLog().setRowCap(3000);
    w.outLog().insertTop("out 1");
    w.outLog().append("out bottom");
    w.outLog().insertTop("out 2");
    std::string expected = inHeader + "(500 older rows dropped)\n";
    for (int i = 3499; i >= 500; --i)
        expected += in[static_cast<std::size_t>(i)] + "\n";
    expected += outHeader + "out 2\nout 1\nout bottom\n";

    Gate gate;
    w.PushButton1->click();
    ASSERT_TRUE(gate.reached());
    EXPECT_TRUE(w.saving());
    EXPECT_FALSE(w.PushButton1->isEnabled()) << "one save at a time";
    EXPECT_EQ(readFile(path), "the old log\n");
    // A long save shows how far it has come, and the event loop turns meanwhile.
    ASSERT_TRUE(testsupport::waitFor([&] { return w.PushButton1->text() == "Saving... 0%"; }));

    // Meanwhile rows come and go: new ones at both ends, old ones dropped, then everything
    // cleared and the freed memory written over by new rows.
    for (int i = 0; i < 100; ++i)
        w.insertInputRow("new " + std::to_string(i) + std::string(600, '+'));
    w.outLog().append("new bottom");
    w.kclear->click();
    for (int i = 0; i < 3000; ++i)
        w.insertInputRow("after clear " + std::to_string(i) + std::string(600, '-'));

    gate.release();
    ASSERT_TRUE(testsupport::waitFor([&] { return !w.saving(); }, 20000));
    EXPECT_EQ(readFile(path), expected);
    EXPECT_EQ(namesIn(folder.path()), QStringList{"midiio.txt"});
    EXPECT_TRUE(w.PushButton1->isEnabled());
    EXPECT_EQ(w.PushButton1->text(), "Save to midiio.txt");
    EXPECT_TRUE(desktop.messages.empty());
    EXPECT_EQ(w.inLog().count(), 3000) << "saving leaves the logs as they are";
}

TEST_F(PortsWindow, ClosingTheWindowDuringASaveLetsItEndWhole) {
    midiio& w = window();
    const std::string path = folder.file("midiio.txt");
    writeFile(path, "the old log\n");
    std::string expected = inHeader;
    std::vector<std::string> rows;
    for (int i = 0; i < 4000; ++i) {
        rows.push_back("in " + std::to_string(i) + std::string(1000, '.'));
        w.insertInputRow(rows.back());
    }
    for (auto r = rows.rbegin(); r != rows.rend(); ++r)
        expected += *r + "\n";
    expected += outHeader;
    // Each write waits a little, so the save is still going when the window closes.
    LogFileSave::setBeforeWrite([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    w.PushButton1->click();
    EXPECT_TRUE(w.saving());
    w.closeWindow();
    LogFileSave::setBeforeWrite({});
    EXPECT_FALSE(midiio::isOpen());
    EXPECT_EQ(readFile(path), expected);
    EXPECT_EQ(namesIn(folder.path()), QStringList{"midiio.txt"});
    EXPECT_TRUE(desktop.messages.empty());
}

TEST(LogFileSave, ASaveGivenUpOrLeftWritingLeavesTheOldFileAndNothingElse) {
    // What quitting does with a save that cannot end in time: it gives the save up, and when
    // even that cannot be waited for (a disk that does not answer), it leaves the thread to
    // stop on its own.
    for (const bool waitForIt : {true, false}) {
        SCOPED_TRACE(waitForIt ? "given up" : "left writing");
        testsupport::TempProgramFolder folder;
        const std::string path = folder.file("midiio.txt");
        writeFile(path, "the old log\n");
        TrafficLog log("Input Events");
        for (int i = 0; i < 1000; ++i)
            log.insertTop("row " + std::to_string(i) + std::string(500, '.'));
        Gate gate;
        auto save = std::make_unique<LogFileSave>(
            path, std::vector<LogFileSave::Section>{{inHeader, log.snapshot()}});
        ASSERT_TRUE(gate.reached());
        EXPECT_FALSE(save->wait(std::chrono::milliseconds(50)));
        if (waitForIt) {
            save->giveUp();
            gate.release();
            ASSERT_TRUE(save->wait(std::chrono::seconds(20)));
            EXPECT_EQ(save->outcome(), LogFileSave::Outcome::GivenUp);
            EXPECT_EQ(save->failure(), "");
        }
        save.reset(); // does not wait for a thread that is still writing
        gate.release();
        log.clear();
        EXPECT_TRUE(testsupport::waitFor(
            [&] { return namesIn(folder.path()) == QStringList{"midiio.txt"}; }, 20000))
            << namesIn(folder.path()).join(", ").toStdString();
        EXPECT_EQ(readFile(path), "the old log\n");
    }
}
