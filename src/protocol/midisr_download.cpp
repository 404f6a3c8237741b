// The firmware download: the chosen file goes to the box in blocks of up to 28 bytes, one
// block per trigger ("Select File" or the box's acknowledgement), then an empty end block.
// The file is read whole when it is chosen: the box gets exactly the bytes it held then.

#include <algorithm>
#include <cerrno>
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
    m.downfw = false;
}

} // namespace

void initdownfware() {
    Module& m = state();
    m.sentlen = 0;
    const std::optional<std::string> chosen = kelsr::openbinfile();
    if (!chosen) {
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
    m.downfw = true;
}

void binsend() {
    Module& m = state();
    if (!m.downfw) return;
    // A refusal shows a modal box, whose event loop may deliver another acknowledgement; that
    // trigger must not send a block behind the back of the one still being handled.
    if (m.fwsending) return;
    m.fwsending = true;

    const std::size_t n = std::min(blockbytes, m.image.size() - m.imagepos);
    MemoryBlock block = fwblock(m.image.data() + m.imagepos, n);
    // A refused block is not counted and goes again on the next trigger; the end block only
    // ever follows the last data block the box got.
    const bool sent = midi8bitsent(block);
    quorel::MainWindowApi& w = quorel::mainwin();
    if (!sent) {
        // The output may be gone for good: the user must be able to give the download up.
        if (!m.fwrefused) w.setKResetEnabled(true);
        m.fwrefused = true;
    } else if (n == 0) {
        endDownload(m);
        w.setKResetEnabled(true);
    } else {
        if (m.fwrefused) w.setKResetEnabled(false);
        m.fwrefused = false;
        m.imagepos += n;
        m.sentlen += static_cast<int32_t>(n);
        w.setDCount(std::to_string(m.sentlen));
    }
    m.fwsending = false;
}

void abandondownload() {
    endDownload(state());
}

} // namespace midisr
