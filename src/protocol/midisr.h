#pragma once
// The protocol module: every message sent to the box, the handling of every message
// received from it, and the firmware download engine. Runs on the UI thread only.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/memoryblock.h"
#include "protocol/windowapi.h"

namespace midisr {

using platform::MemoryBlock;

// The module's variables, in one place so tests can reset them.
struct Module {
    bool update = true;  // while true, setconfig sends nothing
    bool downfw = false; // a firmware download is running
    int32_t sentlen = 0; // firmware bytes sent in the current download
    // The firmware file as it was when chosen, and how much of it the box has got. Blocks
    // come from this copy, so a file changed or cut while it goes out cannot reach the box
    // spliced or short.
    std::vector<uint8_t> image;
    std::size_t imagepos = 0;
    uint8_t midiidbyte = 0x7F;                  // device ID of every message sent
    uint8_t midistd = 0x20;                     // time-code type bits added to the locate hours
    std::optional<MemoryBlock> sysxmb;          // reassembly buffer; none before init()
    int32_t sysxlen = 0;                        // bytes collected in sysxmb
    int32_t qff = 0, qfs = 0, qfm = 0, qfh = 0; // quarter-frame pieces

    // Receive-path working state.
    bool sysxdrop = false; // the split message outgrew sysxmb: drop it up to the next opening
    MemoryBlock rxcopy;    // a complete received message, copied so it can be unpacked

    // The ports window refused the last firmware block; it goes again on the next trigger,
    // and meanwhile "Reset" is offered so the user can give the download up.
    bool fwrefused = false;
    bool fwsending = false; // binsend is on the stack (a modal refusal can nest a trigger)
    // Data blocks of this download that went out and were not acknowledged yet: the end block
    // waits until the box has acknowledged them all.
    int32_t fwunacked = 0;
    // Where the service runs in process cycles: the numbers of the long messages that carried
    // those blocks (PortsWindowApi::longsSent), oldest first; 0 for one not numbered.
    std::deque<uint64_t> fwsent;
    // How many of those may have been answered into a gap of the input, on a road whose sends
    // are delivered: they were out (or went while the input was closed) when it had one.
    int32_t fwexposed = 0;
    uint64_t fwgaps = 0; // the input's gap count at the last look
    // When a block last went out or an acknowledgement last came; the download is stalled
    // once nothing moved for fwstallafter, and "Reset" is offered meanwhile.
    std::chrono::steady_clock::time_point fwprogress{};
    bool fwstalled = false;
    uint32_t fwrun = 0; // changes whenever a download starts or ends
    std::string fwpath; // the image's file, for what the user is told
    // The port the download goes to (LinkFacts::output), 0 until a block went to one; no block
    // of it goes anywhere else.
    uint64_t fwport = 0;
    // The road's counters as the first block went: what grew since can have lost or repeated
    // a block or an answer.
    quorel::LinkFacts fwbase;
    // The last download ended without its end block.
    bool fwunfinished = false;
    // The download's clock; steady_clock when empty (tests put in their own).
    std::function<std::chrono::steady_clock::time_point()> fwclock;
    // Every block is answered and the end block waits for the service to tell all it has to
    // tell of the road up to now (PortsWindowApi::roadSettled).
    bool fwsettling = false;
};

Module& state();
// Back to the values of program start (tests).
void reset();

// Senders: each builds one message and hands it to the ports window's outlong.
void cmd7e(uint8_t cmd);
void rqconfig(uint8_t cmd, uint8_t start);
void setconfig(uint8_t type, uint8_t offset, uint8_t value);
void midi8bit(MemoryBlock& block);
// midi8bit, answering whether the ports window sent the message (outlong's answer); false
// also when the block could not be completed. The firmware download needs the answer.
bool midi8bitsent(MemoryBlock& block);
void midicmd1(int32_t code);
void midilocate(const std::string& text);
// Whether midilocate would send a locate to text rather than refuse it (a field that does not
// fit the message).
bool locatefits(const std::string& text);
// The box's whole configuration and its revision: blocks 5, 6 (in three pieces) and 12, then
// the revision, whose reply comes last.
void rqallconfig();

// 7-bit packing of the box's private messages.
void h82m7(MemoryBlock& block, int32_t first, int32_t count);
void m7h8(MemoryBlock& block, int32_t count, int32_t source, int32_t destination);
void m72h8(MemoryBlock& block);

// The MIDI Machine Control track bitmap (destination indexes 6 to 15) from a 9-pin array.
void p2midi(const MemoryBlock& source, MemoryBlock& destination);

// Receive path: one CoreMIDI packet, one Windows short message (3 bytes) or one Windows
// system-exclusive string at a time. Received blocks are read only; parsesysx unpacks a
// private reply in place, so it gets the reassembly buffer or a copy of the message.
void init();
void parsemidimb3(const MemoryBlock& block);
void parsemidi(const MemoryBlock& block);
void parsemidistr(const std::string& data);
void parsesyscommon(const MemoryBlock& block);
void sysxstart(const MemoryBlock& block);
void sysxdata(const MemoryBlock& block);
// count: the message's length in the block (the block may be the larger reassembly buffer).
void parsesysx(MemoryBlock& block, int32_t count);
void parseMTC(uint8_t b);

// Firmware download engine. initdownfware lets the user choose the file and reads it whole;
// binsend ("Select File" while a download runs) sends the next block (or the end block) and
// does nothing unless downfw is true. The end block follows only once the box has acknowledged
// every data block, one answer each, and nothing on the way could have lost or repeated one.
// A download that cannot end so ends without it, and the user is told why.
void initdownfware();
void binsend();
// The box acknowledged a block (the receive path, while downfw is true): counts it and sends
// the next block.
void binacknowledged();
// Gives a running download up without its end block: the box never takes what it got for a
// whole image. The engine is idle afterwards.
void abandondownload();
// A running download in which nothing moved (no block out, no acknowledgement in) for this long
// is stalled: the download box says so and "Reset" is offered until the download moves again.
inline constexpr std::chrono::milliseconds fwstallafter{3000};
// The download's clock (Module::fwclock).
std::chrono::steady_clock::time_point fwnow();
// Looks at the download at time now (the main window's watch calls it while a download runs);
// false once no download runs.
bool fwwatch(std::chrono::steady_clock::time_point now);
// Largest firmware file taken: far beyond any image, it keeps a wrong choice (a disk image)
// from filling memory.
inline constexpr std::size_t maxImageBytes = 16u << 20;

} // namespace midisr
