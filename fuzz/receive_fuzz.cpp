// Arbitrary traffic from the box into the receive path, with firmware downloads running now
// and then. The input is a list of records: an operation byte, a length byte, that many bytes.
//   op % 6 == 0  a CoreMIDI packet (parsemidimb3)
//   op % 6 == 1  a Windows short message (parsemidi)
//   op % 6 == 2  a Windows system-exclusive string (parsemidistr)
//   op % 6 == 3  "Select File": start a download of a small image, or send the next block
//   op % 6 == 4  the output opens or closes (outlong's answer)
//   op % 6 == 5  init() again

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include "platform/desktop.h"
#include "protocol/midisr.h"
#include "protocol/windowapi.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void checkhex(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            fail("log line holds a control character");
}

// Port window that checks every message the receive path sends, and keeps the last log row and
// timecode text it was given.
class Ports final : public quorel::PortsWindowApi {
public:
    bool outlong(const platform::MemoryBlock& block) override {
        // A sent block must be one whole system-exclusive message: at least six bytes, starting
        // with F0 and ending with F7. A five-byte F0 … F7 block fails here.
        if (block.size() < 6 || block[0] != 0xF0 || block[block.size() - 1] != 0xF7)
            fail("outlong got something that is not one system-exclusive message");
        for (std::size_t i = 1; i + 1 < block.size(); ++i)
            if (block[i] & 0x80)
                fail("a byte inside a sent message has bit 7 set");
        // Toggled by operation 4, so the receive path sees the output both accepting and refusing
        // messages.
        return open;
    }
    bool inputLogVisible() const override { return true; }
    void insertInputRow(const std::string& text) override {
        checkhex(text);
        last = text;
    }
    void setMtcText(const std::string& text) override {
        // Timecode text must be one or two characters; an empty string fails.
        if (text.empty() || text.size() > 2)
            fail("mtc text");
        mtc = text;
    }
    bool open = true;
    std::string last, mtc;
};

// Each mirror on its own heap block, so a write past index 32 hits a redzone.
class Main final : public quorel::MainWindowApi {
public:
    // Position text must be exactly eleven characters, for example "00:00:00:00".
    void updpoz(const std::string& text) override {
        if (text.size() != 11)
            fail("position text is not 11 characters");
    }
    void updconf() override {}
    quorel::ConfigMirror& Uconfig() override { return *u; }
    quorel::ConfigMirror& iconfig() override { return *i; }
    quorel::ConfigMirror& mconfig() override { return *m; }
    void setCorerev(const std::string& text) override { checkhex(text); }
    void setMainrev(const std::string& text) override { checkhex(text); }
    void gpinDisplay(uint8_t) override {}
    void descClear() override {}
    void descAddRow(const std::string&) override {}
    void setDCount(const std::string&) override {}
    void setKResetEnabled(bool) override {}
    std::unique_ptr<quorel::ConfigMirror> u = std::make_unique<quorel::ConfigMirror>(),
                                          i = std::make_unique<quorel::ConfigMirror>(),
                                          m = std::make_unique<quorel::ConfigMirror>();
};

class Desktop final : public platform::Desktop {
public:
    void messageBox(const std::string&) override {}
    std::optional<std::string> chooseOpenFile(const platform::FileChooserRequest&) override {
        return image;
    }
    bool openWithDefaultApplication(const std::string&) override { return false; }
    std::string image;
};

// Built once per process. It writes a 100-byte image to a temporary file, returns that path from
// every file chooser, and routes both window hooks to these objects.
struct World {
    Ports ports;
    Main main;
    Desktop desktop;
    World() {
        char path[] = "/tmp/quorel-fuzz-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0)
            fail("no temporary image");
        unsigned char bytes[100];
        // Each byte is k*37+200 cut to eight bits: k=0 gives 200, k=1 gives 237, and k=2 gives
        // 274-256=18.
        for (int k = 0; k < 100; ++k)
            bytes[k] = static_cast<unsigned char>(k * 37 + 200);
        if (write(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes))
            fail("temporary image not written");
        close(fd);
        // path now holds the name that mkstemp filled in for the XXXXXX part.
        desktop.image = path;
        platform::setDesktop(&desktop);
        quorel::WindowHooks h;
        h.midiio = [this]() -> quorel::PortsWindowApi& { return ports; };
        h.main = [this]() -> quorel::MainWindowApi& { return main; };
        quorel::setWindowHooks(std::move(h));
    }
    // The temporary image is removed when static destruction runs at process exit.
    ~World() { std::remove(desktop.image.c_str()); }
};

World& world() {
    // A function-local static is built on the first input and reused by every later one.
    static World w;
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    // reset followed by init, plus opening the output again, gives each input the same starting
    // state whatever the previous input left behind.
    midisr::reset();
    midisr::init();
    w.ports.open = true;

    std::size_t pos = 0;
    // A record needs at least its operation and length bytes, so a single trailing byte is
    // ignored.
    while (pos + 2 <= size) {
        const uint8_t op = data[pos];
        // The length is clamped to the bytes left. With size 5, pos 0 and a length byte of 9, len
        // is 5-0-2=3 and pos moves to 5, ending the loop.
        const std::size_t len = std::min<std::size_t>(data[pos + 1], size - pos - 2);
        const uint8_t* p = data + pos + 2;
        pos += 2 + len;
        switch (op % 6) {
        case 0: midisr::parsemidimb3(platform::MemoryBlock({p, len})); break;
        case 1: midisr::parsemidi(platform::MemoryBlock({p, len})); break;
        case 2: midisr::parsemidistr(std::string(reinterpret_cast<const char*>(p), len)); break;
        case 3:
            // A download is started only when none is running. If initdownfware set downfw, the
            // first block goes out in the same record.
            if (!midisr::state().downfw)
                midisr::initdownfware();
            if (midisr::state().downfw)
                midisr::binsend();
            break;
        case 4: w.ports.open = !w.ports.open; break;
        case 5: midisr::init(); break;
        }
        const midisr::Module& m = midisr::state();
        // Checked after every record: the reassembly buffer must exist, and its count must lie
        // between 0 and the buffer's size.
        if (!m.sysxmb || m.sysxlen < 0 || static_cast<std::size_t>(m.sysxlen) > m.sysxmb->size())
            fail("reassembly count outside its buffer");
        // No more than the 100 bytes of the image written in World may be counted as sent.
        if (m.sentlen < 0 || m.sentlen > 100)
            fail("more firmware bytes counted than the image holds");
    }
    return 0;
}
