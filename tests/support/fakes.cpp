/*
 * Helpers behind the fakes header: a hex parser and formatter, a packer for the box's private
 * replies, a desktop fake that answers file choosers from a queue, a temporary program folder, and
 * the window hooks that point the protocol core at the fake windows. FakeWindows is the piece the
 * protocol tests build on. It resets the protocol state, then points each window accessor at its
 * own member fakes, and on leaving it clears the hooks before resetting again. Because of this, no
 * test sees another's buffer or windows.
 */
#include "support/fakes.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>

#include "protocol/config.h"
#include "protocol/midisr.h"

namespace testsupport {

// Digits accumulate into a byte: two digits complete it, and any other character ends a pending
// one. "F0 7" gives F0 07, "F07E" gives F0 7E, and "ABC" gives AB 0C.
Bytes hex(const std::string& text) {
    Bytes out;
    unsigned v = 0;
    int digits = 0;
    for (char c : text) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (d < 0) {
            if (digits) out.push_back(static_cast<uint8_t>(v));
            v = 0;
            digits = 0;
            continue;
        }
        v = v * 16 + static_cast<unsigned>(d);
        if (++digits == 2) {
            out.push_back(static_cast<uint8_t>(v));
            v = 0;
            digits = 0;
        }
    }
    if (digits) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// Uppercase pairs with a single space between them and none at the end; the buffer holds two
// digits and the terminator.
std::string toHex(std::span<const uint8_t> bytes) {
    std::string s;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        if (!s.empty()) s += ' ';
        s += buf;
    }
    return s;
}

// The count byte is the number of unpacked data bytes. Within a group, each byte's bit 7 is
// shifted into the flag in turn, so the first byte ends on the highest bit used: {0x81, 0x02}
// gives 01 02 and flag 2, and {0xC5} gives 45 and flag 1.
Bytes sysex7e(uint8_t cmd, const Bytes& data) {
    Bytes m{0xF0, 0x7E, 0x7F, cmd, static_cast<uint8_t>(data.size())};
    for (std::size_t g = 0; g < data.size(); g += 7) {
        const std::size_t r = std::min<std::size_t>(7, data.size() - g);
        uint8_t flag = 0;
        for (std::size_t j = 0; j < r; ++j) {
            m.push_back(data[g + j] & 0x7F);
            flag = static_cast<uint8_t>(flag << 1 | data[g + j] >> 7);
        }
        m.push_back(flag);
    }
    m.push_back(0xF7);
    return m;
}

FakeDesktop::FakeDesktop() { platform::setDesktop(this); }
FakeDesktop::~FakeDesktop() { platform::setDesktop(nullptr); }

std::optional<std::string> FakeDesktop::chooseOpenFile(const platform::FileChooserRequest& r) {
    // The request is recorded even when no answer is queued; in that case nullopt is returned.
    choosers.push_back(r);
    if (answers.empty())
        return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
}

bool FakeDesktop::openWithDefaultApplication(const std::string& path) {
    // Every path is recorded and reported as opened.
    opened.push_back(path);
    return true;
}

// dir_ is built before this body runs, so path() already names the temporary folder.
TempProgramFolder::TempProgramFolder() { platform::setProgramFolder(path()); }
TempProgramFolder::~TempProgramFolder() { platform::setProgramFolder({}); }

std::string TempProgramFolder::file(const std::string& name) const {
    return dir_.filePath(QString::fromStdString(name)).toStdString();
}

FakeWindows::FakeWindows() {
    // The reset comes before the hooks, so state from earlier code cannot reach the new fakes.
    midisr::reset();
    quorel::WindowHooks h;
    // Each call of the accessor is counted in portsCreated, and the same member fake is returned
    // every time.
    h.midiio = [this]() -> quorel::PortsWindowApi& {
        ++portsCreated;
        return ports;
    };
    // The fake windows always report open, and their close and thread-kill hooks do nothing.
    h.midiioIsOpen = [] { return true; };
    h.midiioKillThread = [] {};
    h.midiioClose = [] {};
    h.main = [this]() -> quorel::MainWindowApi& { return main; };
    h.mainIsOpen = [] { return true; };
    h.mainClose = [] {};
    quorel::setWindowHooks(std::move(h));
}

FakeWindows::~FakeWindows() {
    // The hooks are cleared before the reset, so resetting never reaches the fakes being
    // destroyed.
    quorel::setWindowHooks({});
    midisr::reset();
}

std::string outputFolder() {
    // The environment variable wins when set; otherwise the folder fixed at build time is used.
    // mkpath creates any missing parent folders.
    QString dir = qEnvironmentVariable("QUOREL_TEST_OUTPUT");
    if (dir.isEmpty())
        dir = QStringLiteral(QUOREL_TEST_OUTPUT_DIR);
    QDir().mkpath(dir);
    return dir.toStdString();
}

} // namespace testsupport
