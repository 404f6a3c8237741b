// The firmware download: the chosen file goes to the box in blocks of up to 28 bytes, one
// block per trigger ("Select File" or the box's acknowledgement), then an empty end block.
// The file is read as it goes, so an image of any size needs no more than one block of memory.

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/desktop.h"
#include "protocol/kelsr.h"
#include "protocol/midisr.h"
#include "protocol/windowapi.h"

namespace midisr {
namespace {

constexpr int32_t blockbytes = 28;

// Why path cannot be read as a firmware image, or nothing when it opened.
std::optional<std::string> openstream(Module& m, const std::string& path) {
    if (m.stream.is_open()) m.stream.close();
    m.stream.clear();
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return std::string(std::strerror(EISDIR));
    errno = 0;
    m.stream.open(path, std::ios::in | std::ios::binary);
    if (!m.stream.is_open()) {
        const int err = errno;
        return std::string(err ? std::strerror(err) : "it cannot be opened for reading");
    }
    return std::nullopt;
}

bool atend(Module& m) {
    return m.stream.peek() == std::ifstream::traits_type::eof();
}

// A fresh 40-byte block holding command 04 and the given bytes where midi8bit packs them.
MemoryBlock fwblock(const uint8_t* bytes, int32_t n) {
    MemoryBlock block(40);
    block[3] = 0x04;
    block[4] = static_cast<uint8_t>(n);
    for (int32_t i = 0; i < n; ++i)
        block[static_cast<std::size_t>(5 + i + i / 7)] = bytes[i];
    return block;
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
    if (const auto why = openstream(m, path)) {
        m.downfw = false;
        platform::desktop().messageBox("Couldn't open the firmware file " + path + ": " + *why);
        return;
    }
    quorel::MainWindowApi& w = quorel::mainwin();
    w.descClear();
    w.descAddRow(path);
    w.descAddRow(std::filesystem::path(path).filename().string());
    m.fwpending = false;
    m.fwpendlen = 0;
    m.downfw = true;
}

void binsend() {
    Module& m = state();
    if (!m.downfw || !m.stream.is_open()) return;
    // A refusal shows a modal box, whose event loop may deliver another acknowledgement; that
    // trigger must not send a block behind the back of the one still being handled.
    if (m.fwsending) return;
    m.fwsending = true;

    if (!m.fwpending) {
        errno = 0;
        if (!atend(m)) {
            m.stream.read(reinterpret_cast<char*>(m.fwpendbytes.data()), blockbytes);
            m.fwpendlen = static_cast<uint8_t>(m.stream.gcount());
            m.stream.clear(m.stream.rdstate() & ~std::ios::failbit);
            m.fwpending = m.fwpendlen != 0;
        }
        // A read error is no end of file: the end block would make the box take a truncated
        // image for a whole one. The download stops without it, and Reset is offered again.
        if (m.stream.bad()) {
            const int err = errno;
            m.stream.close();
            m.fwpending = false;
            m.downfw = false;
            m.fwsending = false;
            platform::desktop().messageBox(std::string("Couldn't read the firmware file: ") +
                                           (err ? std::strerror(err) : "read error") +
                                           ". The download was stopped.");
            quorel::mainwin().setKResetEnabled(true);
            return;
        }
    }

    if (!m.fwpending) {
        // End block. The download ends only once it went out; a refused one is sent again.
        MemoryBlock block = fwblock(nullptr, 0);
        if (midi8bitsent(block)) {
            m.stream.close();
            m.downfw = false;
            quorel::mainwin().setKResetEnabled(true);
        }
        m.fwsending = false;
        return;
    }

    MemoryBlock block = fwblock(m.fwpendbytes.data(), m.fwpendlen);
    if (midi8bitsent(block)) {
        m.fwpending = false;
        m.sentlen += m.fwpendlen;
        quorel::mainwin().setDCount(std::to_string(m.sentlen));
    }
    m.fwsending = false;
}

} // namespace midisr
