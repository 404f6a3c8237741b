// The firmware download: the chosen file goes to the box in blocks of up to 28 bytes, one
// block per trigger ("Select File" or the box's acknowledgement), then an empty end block once
// the box has acknowledged every block.
// The file is read whole when it is chosen: the box gets exactly the bytes it held then.
//
// The end block tells the box to take what it got as the image, and the protocol has no block
// numbers: a block lost, or one the box got twice, shifts the rest of the image. So the end
// block goes only when the program can vouch for the image: every block went to the one port
// the download started on, no other program was connected to it, the box answered each exactly
// once, and nothing on the way (a loss the service counted; on jackd a program that ran late)
// could have lost or repeated a message unseen. A download that cannot end so ends without it,
// and the user is told why. Over JACK a send only queues the block, so a block or answer that
// went missing is lost for good: a download stalled on one ends at once.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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

// The road to the box now. Never makes a ports window: without one nothing can be sent.
quorel::LinkFacts road() {
    return quorel::midiioIsOpen() ? quorel::midiio().link() : quorel::LinkFacts{};
}

// The other programs connected to the box's port: whatever they send there, the box takes into
// the image as well. Never makes a ports window.
std::vector<std::string> othersenders() {
    return quorel::midiioIsOpen() ? quorel::midiio().otherSenders() : std::vector<std::string>{};
}

bool wentaway(uint64_t port) {
    return port && quorel::midiioIsOpen() && quorel::midiio().portWentAway(port);
}

bool servicewent(uint64_t port) {
    return port && quorel::midiioIsOpen() && quorel::midiio().serviceWentAway(port);
}

// How much a counter grew since base; one that went back belongs to a new client, and all of
// it is new.
int64_t grown(int64_t now, int64_t base) {
    return now >= base ? now - base : now;
}

std::string counted(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += i + 1 == parts.size() ? " and " : ", ";
        out += parts[i];
    }
    return out;
}

const char* const againText = " The end block was not sent, so the box has not taken the image. "
                              "Press \"Reset\", then \"Enable\", then \"Select File\" to download "
                              "the file again.";

// A download's own state as before its first block; a new run.
void clearRun(Module& m) {
    m.imagepos = 0;
    m.fwrefused = false;
    m.fwunacked = 0;
    m.fwsent.clear();
    m.fwexposed = 0;
    m.fwstalled = false;
    m.fwsettling = false;
    m.fwport = 0;
    ++m.fwrun;
}

void endDownload(Module& m) {
    std::vector<uint8_t>().swap(m.image);
    clearRun(m);
    m.downfw = false;
}

void moved(Module& m) {
    m.fwprogress = fwnow();
    m.fwstalled = false;
}

// "Reset" and the download box as the engine's state has them: "Reset" is offered whenever the
// download cannot go on by itself (a refused block, a stall), so the user can always give it
// up. Never makes a main window: the download may outlive the one it was started from.
void showstate(const Module& m) {
    if (!quorel::mainIsOpen()) return;
    quorel::MainWindowApi& w = quorel::mainwin();
    const bool stuck = m.downfw && (m.fwrefused || m.fwstalled);
    w.setDownloadShown(stuck                         ? quorel::DownloadShown::Stalled
                       : !m.downfw && m.fwunfinished ? quorel::DownloadShown::Unfinished
                                                     : quorel::DownloadShown::Plain);
    w.setKResetEnabled(!m.downfw || stuck);
}

// Ends the running download without its end block and tells the user why. "Select File" goes
// off: the box still sits in its loader with part of an image, and only "Reset" and "Enable"
// start it afresh.
void endUnfinished(Module& m, const std::string& why) {
    const std::string text = "The download of " + m.fwpath + " " + why;
    endDownload(m);
    m.fwunfinished = true;
    showstate(m);
    if (quorel::mainIsOpen()) quorel::mainwin().setFirmwareEnabled(false);
    platform::desktop().messageBox(text);
}

// What a jackd user can do about a program that runs late.
const char* const jackdAdvice = " If jackd runs in its default (asynchronous) mode, start it with "
                                "-S (synchronous mode): a program that runs late then holds the "
                                "server up instead of losing or repeating messages.";

// Ends the download when the road to the box no longer lets it end whole: its port went or the
// output now reaches another one, another program is connected to the box's port, or something
// was seen that can lose or repeat a message (`answer`: what was wrong with an
// acknowledgement). True when it ended.
bool roadbroken(Module& m, const quorel::LinkFacts& f, const char* answer = nullptr) {
    if (m.fwport && wentaway(m.fwport)) {
        endUnfinished(m, std::string(servicewent(m.fwport)
                                         ? "ended: the MIDI server it went through went away (it "
                                           "stopped, was restarted or stopped answering), and "
                                           "what the box got cannot be vouched for."
                                         : "ended: the port it was going to went away, and a box "
                                           "that comes back has lost what it got.") +
                             againText);
        return true;
    }
    if (m.fwport && f.output && f.output != m.fwport) {
        endUnfinished(m, std::string("ended: the MIDI output was opened on another port, which "
                                     "never got the start of the image.") +
                             againText);
        return true;
    }
    if (const std::vector<std::string> others = othersenders(); !others.empty()) {
        const bool one = others.size() == 1;
        endUnfinished(m, "was stopped: " + joined(others) + (one ? " is" : " are") +
                             " connected to the box's port too, and what " + (one ? "it" : "they") +
                             " sent there may have been taken into the image." + againText);
        return true;
    }
    std::vector<std::string> seen;
    if (answer) seen.emplace_back(answer);
    // On jackd a program that runs late can lose a message or have one read twice, unseen by
    // either program. PipeWire never repeats one, and one it loses shows as an answer that does
    // not come; the sequencer loses none that Info does not count.
    const bool jackd = f.road == quorel::Road::Jackd;
    if (jackd) {
        if (const int64_t n = grown(f.xruns, m.fwbase.xruns))
            seen.push_back("the MIDI server reported " + counted(n, "xrun", "xruns") +
                           " in which a program was late");
        if (const int64_t n = grown(f.lateCycles, m.fwbase.lateCycles))
            seen.push_back("the program's MIDI client was late for " +
                           counted(n, "cycle", "cycles"));
        if (const int64_t n = grown(f.periodChanges, m.fwbase.periodChanges))
            seen.push_back("the MIDI server's period changed" +
                           std::string(n == 1 ? "" : " " + std::to_string(n) + " times"));
        if (grown(f.untold, m.fwbase.untold))
            seen.push_back("the MIDI server did not tell in time whether a program was late");
    }
    std::vector<std::string> lost;
    if (const int64_t n = grown(f.dataLost, m.fwbase.dataLost))
        lost.push_back(counted(n, "data block", "data blocks") + " lost");
    if (const int64_t n = grown(f.eventsLost, m.fwbase.eventsLost))
        lost.push_back(counted(n, "event", "events") + " lost");
    const bool onlyInfo = seen.empty();
    if (!lost.empty()) seen.push_back("Info counted " + joined(lost));
    if (seen.empty()) return false;
    std::string why = "was stopped: " + joined(seen) +
                      " during the download, so a block or its answer may have been lost or "
                      "repeated on the way." +
                      againText;
    // Info's losses are the program's own; the rest is a program running late on jackd.
    if (jackd && !onlyInfo) why += jackdAdvice;
    endUnfinished(m, why);
    return true;
}

// JACK's servers: a send only queues the message for a cycle to come.
bool overjack(quorel::Road road) {
    return road == quorel::Road::Jackd || road == quorel::Road::PipeWire;
}

// How many blocks have gone out, and the number of the oldest one still unanswered (from 1).
std::size_t blocksout(const Module& m) {
    return (m.imagepos + blockbytes - 1) / blockbytes;
}

// Over JACK a send only queues the block: once the oldest unanswered block has been handed to
// the box's port and the input has heard the stall time of the server's cycles since, without
// its answer, the block or its answer is lost for good (or the box does not answer), and
// nothing the program can send makes up for it. While it still waits in the queue (the
// output's connection cut, say), the input is closed or the server stands still (a busy
// machine), it may yet go through.
bool answerlost(const Module& m, const quorel::LinkFacts& f) {
    if (!overjack(f.road)) return false;
    if (m.fwunacked <= 0 || m.fwrefused || m.fwsent.empty() || !quorel::midiioIsOpen())
        return false;
    return quorel::midiio().listenedFor(m.fwsent.front(), fwstallafter);
}

void endAnswerLost(Module& m, const quorel::LinkFacts& f) {
    const std::size_t oldest = blocksout(m) - static_cast<std::size_t>(m.fwunacked) + 1;
    const std::size_t all = (m.image.size() + blockbytes - 1) / blockbytes;
    std::string why = "cannot end whole: block " + std::to_string(oldest) + " of " +
                      std::to_string(all) +
                      " went to the box's port, and no acknowledgement came back for it within " +
                      std::to_string(fwstallafter.count() / 1000) +
                      " seconds of the MIDI server's time. Over JACK a block or an answer lost "
                      "on the way cannot be sent again." +
                      againText;
    if (f.road == quorel::Road::PipeWire)
        why += " PipeWire's JACK server loses a MIDI message between programs now and then; a "
               "larger quantum makes that rarer.";
    else if (grown(f.xruns, m.fwbase.xruns) || grown(f.lateCycles, m.fwbase.lateCycles))
        why += jackdAdvice;
    endUnfinished(m, why);
}

// The road now. Every send looks first, so when the input had a gap since the last look, the
// blocks still unanswered all went before it: where a send that succeeded was delivered, each
// of them surely reached the box, and its answer may have fallen into the gap.
quorel::LinkFacts look(Module& m) {
    const quorel::LinkFacts f = road();
    if (f.inputGaps != m.fwgaps) {
        m.fwgaps = f.inputGaps;
        if (f.road == quorel::Road::Sequencer) m.fwexposed = m.fwunacked;
    }
    return f;
}

// Whether the answer being handled was read no later than the cycle the oldest unanswered
// block was handed over in, or before that block was handed over at all. The box reads a block
// in that cycle at the earliest, and we read its answer in a later one; a repeated answer comes
// one cycle after the first, where the block sent in answer to that went no earlier.
bool tooearly(const Module& m) {
    if (m.fwsent.empty() || !m.fwsent.front() || !quorel::midiioIsOpen()) return false;
    const quorel::PortsWindowApi& ports = quorel::midiio();
    const std::optional<uint32_t> heard = ports.heardIn();
    if (!heard) return false;
    const std::optional<uint32_t> handed = ports.handedOver(m.fwsent.front());
    return !handed || static_cast<int32_t>(*heard - *handed) <= 0;
}

// Sends the next block, or the end block once every block is answered.
void sendnext(Module& m) {
    // A refusal shows a modal box, whose event loop may deliver another acknowledgement; that
    // trigger must not send a block behind the back of the one still being handled.
    if (!m.downfw || m.fwsending) return;
    const quorel::LinkFacts f = look(m);
    // Until a block has gone, nothing seen on the road can have touched the image.
    if (m.imagepos == 0) m.fwbase = f;
    if (roadbroken(m, f)) return;

    const std::size_t n = std::min(blockbytes, m.image.size() - m.imagepos);
    // A block lost on the way, or sent on without waiting, holds the end block back until the
    // acknowledgements have caught up.
    if (n == 0 && m.fwunacked > 0) {
        showstate(m);
        return;
    }
    // The service may tell of the last cycles some time after them (JACK's xruns come on a
    // thread of their own): the end block waits until everything up to the last answer has
    // been told, and looks again. The watch comes back meanwhile.
    if (n == 0) {
        m.fwsettling = !quorel::midiioIsOpen() || !quorel::midiio().roadSettled();
        if (m.fwsettling || roadbroken(m, look(m))) return;
    }
    if (!m.fwport) m.fwport = f.output;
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
        m.fwunfinished = false;
    } else {
        m.fwrefused = false;
        moved(m);
        ++m.fwunacked;
        m.fwsent.push_back(quorel::midiioIsOpen() ? quorel::midiio().longsSent() : 0);
        // Its answer cannot be heard while the input is closed.
        if (f.road == quorel::Road::Sequencer && !f.inputOpen) ++m.fwexposed;
        m.imagepos += n;
        m.sentlen += static_cast<int32_t>(n);
        if (quorel::mainIsOpen()) quorel::mainwin().setDCount(std::to_string(m.sentlen));
    }
    showstate(m);
}

} // namespace

std::chrono::steady_clock::time_point fwnow() {
    const Module& m = state();
    return m.fwclock ? m.fwclock() : std::chrono::steady_clock::now();
}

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
    // Another sender's messages would reach the box among the blocks.
    if (const std::vector<std::string> others = othersenders(); !others.empty()) {
        endDownload(m);
        const bool one = others.size() == 1;
        platform::desktop().messageBox(
            "The download of " + path + " was not started: " + joined(others) +
            (one ? " is" : " are") + " connected to the box's port too, and what " +
            (one ? "it sends" : "they send") + " there would be taken into the image. Disconnect " +
            (one ? "it" : "them") +
            " from the box, then press \"Enable\" and \"Select File\" again.");
        return;
    }
    quorel::MainWindowApi& w = quorel::mainwin();
    w.descClear();
    w.descAddRow(path);
    w.descAddRow(std::filesystem::path(path).filename().string());
    clearRun(m);
    m.fwpath = path;
    m.fwbase = road();
    m.fwgaps = m.fwbase.inputGaps;
    m.fwunfinished = false;
    m.downfw = true;
    moved(m);
}

void binsend() {
    Module& m = state();
    if (!m.downfw || m.fwsending) return;
    // No nudge over JACK: a send only queues, so a block sent on makes up for no block or answer
    // lost, and it would hide which block's answer is missing. A refused block goes again.
    if (m.imagepos > 0 && !m.fwrefused && overjack(road().road)) {
        showstate(m);
        return;
    }
    // A press on a stalled download: answers that fell into a gap of the input, for blocks
    // that surely reached the box, will not come; those blocks count as answered.
    if (m.fwstalled) {
        look(m);
        m.fwunacked -= m.fwexposed;
        m.fwsent.erase(m.fwsent.begin(), m.fwsent.begin() + m.fwexposed);
        m.fwexposed = 0;
    }
    sendnext(m);
}

void binacknowledged() {
    Module& m = state();
    if (!m.downfw) return;
    moved(m);
    const quorel::LinkFacts f = look(m);
    // An answer with no block waiting for one: some message was repeated (or one from an
    // earlier download came late), and the count can no longer be trusted.
    if (m.fwunacked == 0) {
        roadbroken(m, f, "the box acknowledged more blocks than were sent");
        return;
    }
    // Likewise one that came too early for the oldest block still unanswered: it is another's,
    // read twice or late, and counting it would cover for a block or answer lost.
    if (tooearly(m)) {
        roadbroken(m, f, "an acknowledgement came before its block could have reached the box");
        return;
    }
    // Which block it answers is not known, only that one fewer is unanswered.
    --m.fwunacked;
    m.fwsent.pop_front();
    m.fwexposed = std::min(m.fwexposed, m.fwunacked);
    sendnext(m);
}

void abandondownload() {
    Module& m = state();
    if (m.downfw) {
        endDownload(m);
        m.fwunfinished = true;
    }
    showstate(m);
}

bool fwwatch(std::chrono::steady_clock::time_point now) {
    Module& m = state();
    if (!m.downfw) return false;
    if (m.fwsettling) {
        sendnext(m);
        if (!m.downfw) return false;
    }
    const quorel::LinkFacts f = look(m);
    if (roadbroken(m, f)) return false;
    if (now - m.fwprogress >= fwstallafter) {
        // The server's time since the block went may still fall short of the stall time (a
        // busy machine, a server that stood still): looked at again at every turn.
        if (answerlost(m, f)) {
            endAnswerLost(m, f);
            return false;
        }
        if (!m.fwstalled) {
            m.fwstalled = true;
            showstate(m);
        }
    }
    return true;
}

} // namespace midisr
