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
    ack();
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
        w.ports.sendsGo = true;
        ack();
        EXPECT_EQ(w.ports.sent.size(), 2u);

        // The next download starts afresh.
        desktop.answers.push_back(image(3, "next.bin"));
        selectFile();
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
    EXPECT_FALSE(w.main.downloadStalled);
    EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(false));
    // Nothing moved for the stall time: the box says so and "Reset" is offered.
    EXPECT_TRUE(midisr::fwwatch(sent + midisr::fwstallafter));
    EXPECT_TRUE(w.main.downloadStalled);
    EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(true));
    // An acknowledgement moves it again.
    ack();
    EXPECT_FALSE(w.main.downloadStalled);
    EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(false));
    EXPECT_EQ(w.main.dcount, "56");

    // The output refuses: stalled at once, and every further press keeps "Reset" offered.
    w.ports.sendsGo = false;
    for (int press = 0; press < 3; ++press) {
        press == 0 ? ack() : selectFile();
        EXPECT_TRUE(w.main.downloadStalled) << press;
        EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(true)) << press;
    }
    EXPECT_EQ(w.main.dcount, "56");
    midisr::abandondownload();
    EXPECT_FALSE(w.main.downloadStalled);
    EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(true));
    EXPECT_FALSE(midisr::fwwatch(sent + std::chrono::hours(1)));
}

TEST_F(Download, TheEndBlockWaitsUntilTheBoxAcknowledgedEveryBlock) {
    // Block 1 gets no acknowledgement (it, or its answer, was lost); the user nudges the next
    // one out and the box answers the rest. What the box then acknowledges decides the end.
    struct Case {
        const char* what;
        bool lateAnswer; // block 1's acknowledgement comes after all
    };
    for (const Case c : {Case{"answered late", true}, Case{"never answered", false}}) {
        SCOPED_TRACE(c.what);
        midisr::reset();
        w.ports.sent.clear();
        desktop.answers.push_back(image(57));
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
        midisr::fwwatch(midisr::state().fwprogress + midisr::fwstallafter);
        EXPECT_TRUE(w.main.downloadStalled);
        EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(true));

        if (c.lateAnswer) {
            ack();
            ASSERT_EQ(w.ports.sent.size(), 4u);
            EXPECT_EQ(w.ports.sent.back(), endblock);
            EXPECT_FALSE(midisr::state().downfw);
            EXPECT_FALSE(w.main.downloadStalled);
        } else {
            midisr::abandondownload();
            ack();
            EXPECT_EQ(w.ports.sent.size(), 3u);
        }
        EXPECT_EQ(w.main.kresetEnabled, std::optional<bool>(true));
    }
}

// A refusal's modal box runs an event loop, which can deliver the next acknowledgement while
// the refused block is still being handled.
class NestingPorts final : public quorel::PortsWindowApi {
  public:
    bool outlong(const platform::MemoryBlock& block) override {
        sent.emplace_back(block.bytes().begin(), block.bytes().end());
        if (sent.size() == 1) midisr::parsemidimb3(platform::MemoryBlock(hex("F0 7E 7F 7F 00 F7")));
        return sent.size() > 1;
    }
    bool inputLogVisible() const override { return false; }
    void insertInputRow(const std::string&) override {}
    void setMtcText(const std::string&) override {}
    std::vector<Bytes> sent;
};

TEST_F(Download, AcknowledgementInsideARefusalSendsNothingMore) {
    NestingPorts ports;
    quorel::WindowHooks h = quorel::windowHooks();
    h.midiio = [&ports]() -> quorel::PortsWindowApi& { return ports; };
    quorel::setWindowHooks(h);
    desktop.answers.push_back(image(60));
    selectFile();
    ASSERT_EQ(ports.sent.size(), 1u);
    ack();
    ASSERT_EQ(ports.sent.size(), 2u);
    EXPECT_EQ(ports.sent[1], fwmessage(slice(0, 28)));
    ack();
    EXPECT_EQ(ports.sent.back(), fwmessage(slice(28, 28)));
    EXPECT_EQ(w.main.dcount, "56");
}

} // namespace
