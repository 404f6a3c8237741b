// The firmware download: the chosen file goes to the box in blocks of up to 28 bytes, one
// block per trigger ("Select File" or the box's acknowledgement), then an empty end block once
// the box has acknowledged every block.
// The file is read whole when it is chosen: the box gets exactly the bytes it held then.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "platform/desktop.h"
#include "platform/regularfile.h"
#include "protocol/kelsr.h"
#include "protocol/midisr.h"
#include "protocol/windowapi.h"

namespace midisr {
namespace {

constexpr std::size_t blockbytes = 28;

// Reads the file at path into image, or says why it cannot be the firmware image.
std::optional<std::string> readimage(const std::string& path, std::vector<uint8_t>& image) {
    image.clear();
    platform::RegularFileReader file(path);
    if (!file.isOpen()) return "Couldn't open the firmware file " + path + ": " + file.why();
    const std::string toolarge = "The firmware file " + path + " is larger than 16 MiB.";
    if (file.size() > maxImageBytes) return toolarge;

    // The size may change while we read (a file being written): read to the end, but never
    // more than one byte beyond the limit.
    image.reserve(file.size());
    uint8_t buf[64 * 1024];
    for (;;) {
        const std::size_t want = std::min(sizeof buf, maxImageBytes + 1 - image.size());
        const ssize_t got = file.read(buf, want);
        if (got < 0) {
            const int err = errno;
            std::vector<uint8_t>().swap(image);
            return "Couldn't read the firmware file " + path + ": " + std::strerror(err);
        }
        if (got == 0) break;
        image.insert(image.end(), buf, buf + got);
        if (image.size() > maxImageBytes) {
            std::vector<uint8_t>().swap(image);
            return toolarge;
        }
    }
    return std::nullopt;
}

// A fresh 40-byte block holding command 04 and the given bytes where midi8bit packs them.
MemoryBlock fwblock(const uint8_t* bytes, std::size_t n) {
    MemoryBlock block(40);
    block[3] = 0x04;
    block[4] = static_cast<uint8_t>(n);
    for (std::size_t i = 0; i < n; ++i)
        block[5 + i + i / 7] = bytes[i];
    return block;
}

void endDownload(Module& m) {
    std::vector<uint8_t>().swap(m.image);
    m.imagepos = 0;
    m.fwrefused = false;
    m.fwunacked = 0;
    m.fwstalled = false;
    m.downfw = false;
    ++m.fwrun;
}

void moved(Module& m) {
    m.fwprogress = std::chrono::steady_clock::now();
    m.fwstalled = false;
}

// "Reset" and the download box as the engine's state has them: "Reset" is offered whenever the
// download cannot go on by itself (a refused block, a stall), so the user can always give it
// up. Never makes a main window: the download may outlive the one it was started from.
void showstate(const Module& m) {
    if (!quorel::mainIsOpen()) return;
    quorel::MainWindowApi& w = quorel::mainwin();
    const bool stuck = m.downfw && (m.fwrefused || m.fwstalled);
    w.setDownloadStalled(stuck);
    w.setKResetEnabled(!m.downfw || stuck);
}

} // namespace

void initdownfware() {
    Module& m = state();
    m.sentlen = 0;
    const std::optional<std::string> chosen = kelsr::openbinfile();
    // The chooser ran the event loop: a window closed meanwhile shows no download.
    if (!chosen || !quorel::mainIsOpen()) {
        m.downfw = false;
        return;
    }
    std::error_code ec;
    std::string path = std::filesystem::absolute(*chosen, ec).string();
    if (ec) path = *chosen;
    if (const auto why = readimage(path, m.image)) {
        endDownload(m);
        platform::desktop().messageBox(*why);
        return;
    }
    quorel::MainWindowApi& w = quorel::mainwin();
    w.descClear();
    w.descAddRow(path);
    w.descAddRow(std::filesystem::path(path).filename().string());
    m.imagepos = 0;
    m.fwrefused = false;
    m.fwunacked = 0;
    m.fwstalled = false;
    m.downfw = true;
    ++m.fwrun;
    moved(m);
}

void binsend() {
    Module& m = state();
    if (!m.downfw) return;
    // A refusal shows a modal box, whose event loop may deliver another acknowledgement; that
    // trigger must not send a block behind the back of the one still being handled.
    if (m.fwsending) return;

    const std::size_t n = std::min(blockbytes, m.image.size() - m.imagepos);
    // The end block tells the box that the image is whole. Whole is what the box acknowledged,
    // block by block: a block lost on the way, or sent on without waiting, holds it back until
    // the acknowledgements have caught up.
    if (n == 0 && m.fwunacked > 0) {
        showstate(m);
        return;
    }
    m.fwsending = true;
    const uint32_t run = m.fwrun;
    MemoryBlock block = fwblock(m.image.data() + m.imagepos, n);
    // A refused block is not counted and goes again on the next trigger.
    const bool sent = midi8bitsent(block);
    m.fwsending = false;
    // The send may have shown a modal box, which ran the event loop: look at the download
    // again rather than trust what was read before it.
    if (m.fwrun != run || !m.downfw) return;
    if (!sent) {
        m.fwrefused = true;
    } else if (n == 0) {
        endDownload(m);
    } else {
        m.fwrefused = false;
        moved(m);
        ++m.fwunacked;
        m.imagepos += n;
        m.sentlen += static_cast<int32_t>(n);
        if (quorel::mainIsOpen()) quorel::mainwin().setDCount(std::to_string(m.sentlen));
    }
    showstate(m);
}

void binacknowledged() {
    Module& m = state();
    if (!m.downfw) return;
    if (m.fwunacked > 0) --m.fwunacked;
    moved(m);
    binsend();
}

void abandondownload() {
    Module& m = state();
    endDownload(m);
    showstate(m);
}

bool fwwatch(std::chrono::steady_clock::time_point now) {
    Module& m = state();
    if (!m.downfw) return false;
    if (!m.fwstalled && now - m.fwprogress >= fwstallafter) {
        m.fwstalled = true;
        showstate(m);
    }
    return true;
}

} // namespace midisr
