// Other programs at the box's port during a firmware download, end to end over the kernel's
// sequencer (run inside the test machine): the box takes whatever reaches its port among the
// blocks, so another program that writes there keeps a download from starting, or from its end
// block; one that only reads what the box sends changes nothing. A second copy of the program,
// in a process and folder of its own, is such another program.
#include <QComboBox>
#include <QGroupBox>
#include <QProcess>
#include <QPushButton>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boxsim/box.h"
#include "controls/kelkey.h"
#include "e2e/alsa/alsaprogram.h"
#include "e2e/programrun.h"
#include "mainwindow/mainwin.h"
#include "midiports/midiio.h"
#include "platform/midikit/kit.h"
#include "protocol/midisr.h"
#include "support/fakes.h"
#include "support/firmwareimage.h"
#include "support/seqpeer.h"
#include "support/sequencer.h"

#ifndef QUOREL_SECOND_COPY_PROGRAM
#error "QUOREL_SECOND_COPY_PROGRAM names the second copy's program"
#endif

namespace {

using testsupport::Bytes;

using alsae2e::fenced;
using alsae2e::gotEndBlock;
using alsae2e::joined;
using alsae2e::openBoth;
using alsae2e::RawBox;
using alsae2e::reaches;
using alsae2e::until;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct OtherPort {
    const char* name;
    bool writes; // subscribed to write to the box's port, else only to read what the box sends
    bool early;  // subscribed before "Select File", else after the box got 20 blocks
};

void PrintTo(const OtherPort& p, std::ostream* os) {
    *os << p.name;
}

class DownloadOverAlsaOtherPort : public ::testing::TestWithParam<OtherPort> {};

} // namespace

TEST_P(DownloadOverAlsaOtherPort, AWriterToTheBoxKeepsTheDownloadFromItsEndBlockAndIsNamed) {
    QUOREL_NEEDS_SEQUENCER();
    const OtherPort p = GetParam();
    midikit::reset();
    RawBox raw;
    ASSERT_TRUE(raw.open()) << raw.error;
    boxsim::Box& box = raw.box;
    e2e::ProgramRun program;
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    openBoth(ports, RawBox::row);
    const uint32_t device = ports.currentDestination()->Handle();
    testsupport::SeqPeer other("quorel-other");
    ASSERT_TRUE(other.ok());
    const auto join = [&] {
        return p.writes ? other.subscribe(other.ref(), device)
                        : other.subscribe(device, other.ref());
    };

    const std::string imagePath = program.folder.file("image.bin");
    const Bytes image = testsupport::writeFirmwareImage(imagePath, 4 * 1024, 23);
    ASSERT_FALSE(image.empty());
    program.desktop.answers.push_back(imagePath);
    if (p.early) {
        ASSERT_EQ(join(), 0);
    }
    w.Download->click();
    w.Firmware->click();
    if (!p.early) {
        ASSERT_TRUE(reaches(box, 20)) << "stalled after " << box.firmware.size() << " blocks";
        ASSERT_EQ(join(), 0);
        // What another copy of the program downloading to the box would send there.
        if (p.writes) {
            ASSERT_GT(other.send(device, boxsim::sysex7e(0x04, Bytes(28, 0x55))), 0);
        }
    }
    ASSERT_TRUE(until([&] { return !midisr::state().downfw; }, 120000))
        << "did not end: the box got " << box.firmware.size() << " blocks";
    ASSERT_TRUE(fenced(box));

    if (!p.writes) {
        // Nothing that reaches the box: the download ends whole, and nothing is said.
        EXPECT_TRUE(gotEndBlock(box));
        EXPECT_TRUE(joined(box) == image) << "the image arrived changed";
        EXPECT_TRUE(program.desktop.messages.empty()) << program.desktop.messages.front();
        w.close();
        return;
    }
    EXPECT_FALSE(gotEndBlock(box)) << "the box took an image with another program's data in it";
    ASSERT_EQ(program.desktop.messages.size(), 1u);
    const std::string& told = program.desktop.messages.front();
    EXPECT_TRUE(contains(told, imagePath)) << told;
    EXPECT_TRUE(contains(told, "quorel-other:port is connected to the box's port too")) << told;
    if (p.early) {
        EXPECT_TRUE(box.firmware.empty()) << "no block goes: " << box.firmware.size();
        EXPECT_TRUE(contains(told, "was not started")) << told;
    } else {
        EXPECT_TRUE(contains(told, "to download the file again")) << told;
        EXPECT_EQ(w.dlbox->title().toStdString(), "Download not finished");
    }
    w.close();
}

INSTANTIATE_TEST_SUITE_P(, DownloadOverAlsaOtherPort,
                         ::testing::Values(OtherPort{"AWriterBeforeSelectFile", true, true},
                                           OtherPort{"AWriterSendingSysexMidDownload", true, false},
                                           OtherPort{"AReaderOfTheBoxBeforeSelectFile", false,
                                                     true},
                                           OtherPort{"AReaderOfTheBoxMidDownload", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// A second copy of the program (tests/e2e/alsa/copy): its own process and program folder.
class SecondCopy {
  public:
    SecondCopy(const std::string& row, const std::string& image) {
        proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&proc_, &QProcess::readyReadStandardOutput, [this] {
            while (proc_.canReadLine())
                lines.push_back(proc_.readLine().trimmed().toStdString());
        });
        proc_.start(QStringLiteral(QUOREL_SECOND_COPY_PROGRAM),
                    {QString::fromStdString(row), QString::fromStdString(image)});
    }
    ~SecondCopy() { quit(); }
    SecondCopy(const SecondCopy&) = delete;
    SecondCopy& operator=(const SecondCopy&) = delete;

    // Whether it said a line that begins with prefix; its rest in rest.
    bool said(const std::string& prefix, std::string* rest = nullptr) const {
        for (const auto& line : lines)
            if (line.starts_with(prefix)) {
                if (rest) *rest = line.substr(prefix.size());
                return true;
            }
        return false;
    }
    // Closes its standard input, which quits it as File > Quit does.
    bool quit() {
        if (proc_.state() == QProcess::NotRunning) return true;
        proc_.closeWriteChannel();
        if (proc_.waitForFinished(20000)) return proc_.exitCode() == 0;
        proc_.kill();
        proc_.waitForFinished(3000);
        return false;
    }

    std::vector<std::string> lines;

  private:
    QProcess proc_;
};

} // namespace

TEST(DownloadOverAlsa, ASecondCopyOfTheProgramAtTheSameBoxStopsTheFirstsDownloadAndStartsNone) {
    QUOREL_NEEDS_SEQUENCER();
    midikit::reset();
    RawBox raw;
    ASSERT_TRUE(raw.open()) << raw.error;
    boxsim::Box& box = raw.box;
    // The box holds the first copy's download at its 20th block, whose acknowledgement it keeps.
    constexpr std::size_t heldAt = 20;
    box.withholdAck = heldAt - 1;
    e2e::ProgramRun program;
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    openBoth(ports, RawBox::row);
    const std::string firstImage = program.folder.file("first.bin");
    ASSERT_FALSE(testsupport::writeFirmwareImage(firstImage, 4 * 1024, 29).empty());
    program.desktop.answers.push_back(firstImage);
    w.Download->click();
    w.Firmware->click();
    ASSERT_TRUE(until([&] { return box.firmware.size() == heldAt; }, 60000))
        << "the box got " << box.firmware.size() << " blocks";

    // The user starts a second copy in another folder, opens both ports on the same box and
    // downloads another image to it.
    testsupport::TempProgramFolder elsewhere;
    const std::string secondImage = elsewhere.file("second.bin");
    ASSERT_FALSE(testsupport::writeFirmwareImage(secondImage, 4 * 1024, 31).empty());
    SecondCopy second(RawBox::row, secondImage);
    ASSERT_TRUE(until([&] { return second.said("STARTED") || second.said("FAILED"); }, 60000))
        << (second.lines.empty() ? "nothing said" : second.lines.back());
    ASSERT_FALSE(second.said("FAILED")) << second.lines.back();
    std::string secondTold;
    ASSERT_TRUE(until([&] { return second.said("TOLD ", &secondTold); }, 20000))
        << "the second copy told nothing";
    ASSERT_TRUE(until([&] { return !program.desktop.messages.empty(); }, 20000))
        << "the first copy told nothing";
    ASSERT_TRUE(second.quit());
    ASSERT_TRUE(fenced(box));

    // Neither download goes on, and each copy names the other's port (the program's own names).
    EXPECT_FALSE(midisr::state().downfw) << testing::PrintToString(program.desktop.messages)
                                         << " / " << testing::PrintToString(second.lines);
    EXPECT_EQ(box.firmware.size(), heldAt) << "the second copy's blocks reached the box";
    EXPECT_FALSE(gotEndBlock(box));
    const std::string& firstTold = program.desktop.messages.front();
    EXPECT_TRUE(contains(firstTold, "was stopped: CoreMIDI:outport is connected to the box's "
                                    "port too"))
        << firstTold;
    EXPECT_TRUE(contains(secondTold, "was not started: CoreMIDI:outport is connected to the box's "
                                     "port too"))
        << secondTold;
    EXPECT_TRUE(contains(secondTold, secondImage)) << secondTold;
    w.close();
}
