/*
 * Stands in for the box in tests: receive cuts incoming bytes into messages and hands them to
 * handle, which applies private 7E commands to three 33-byte blocks and counters and answers in
 * 7-bit packing, while MMC play starts a timer that sends quarter-frame time code. The loopback
 * classes wire it to virtual ports.
 */
#include "boxsim/box.h"

#include "platform/midikit/core/loopback/loopbackcore.h"
#include "platform/midikit/device/loopback/loopbackdevices.h"

namespace boxsim {

// After each group of up to seven bytes comes a flag of their bit 7s, first byte highest: {0x81,
// 0x02} packs to 01 02 02.
Bytes pack7(std::span<const uint8_t> data) {
    Bytes out;
    for (std::size_t first = 0; first < data.size(); first += 7) {
        std::size_t r = std::min<std::size_t>(7, data.size() - first);
        uint8_t flag = 0;
        for (std::size_t j = 0; j < r; ++j) {
            uint8_t b = data[first + j];
            out.push_back(b & 0x7F);
            if (b & 0x80) flag |= uint8_t(1u << (r - 1 - j));
        }
        out.push_back(flag);
    }
    return out;
}

// Reverses pack7 for n bytes; the last group holds n % 7 of them when that is not zero.
Bytes unpack7(std::span<const uint8_t> packed, std::size_t n) {
    Bytes out;
    std::size_t at = 0;
    while (out.size() < n) {
        std::size_t r = std::min<std::size_t>(7, n - out.size());
        if (at + r >= packed.size()) break; // truncated: what is whole
        uint8_t flag = packed[at + r];
        for (std::size_t j = 0; j < r; ++j)
            out.push_back(uint8_t((packed[at + j] & 0x7F) | (((flag >> (r - 1 - j)) & 1) << 7)));
        at += r + 1;
    }
    return out;
}

// Device ID 7F, unpacked count at index 4, packed groups from index 5, as carried() and m72h8 read
// them.
Bytes sysex7e(uint8_t cmd, std::span<const uint8_t> data) {
    Bytes m{0xF0, 0x7E, 0x7F, cmd, uint8_t(data.size())};
    Bytes p = pack7(data);
    m.insert(m.end(), p.begin(), p.end());
    m.push_back(0xF7);
    return m;
}

Box::Box() {
    for (int b = 0; b < 3; ++b)
        for (int i = 0; i < 33; ++i) blocks_[b][i] = uint8_t((b * 33 + i) % 5);
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(10); // four quarter frames a frame at 25 fps
    QObject::connect(&timer_, &QTimer::timeout, [this] { quarterFrame(); });
}

Box::~Box() = default;

// 5 and 6 pick the first two blocks; any other number, 12 as handle7e calls it, the third.
std::array<uint8_t, 33>& Box::block(int number) { return blocks_[number == 5 ? 0 : number == 6 ? 1 : 2]; }

void Box::out(Bytes msg) {
    if (answer && send) send(msg);
}

void Box::receive(std::span<const uint8_t> bytes) {
    // Lengths with the status byte, by status nibble 8 to F: 0xC3 gives len[4] = 2, one data byte.
    static constexpr int len[8] = {3, 3, 3, 3, 2, 2, 3, 0};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        uint8_t b = bytes[i];
        // Realtime bytes stand alone, even inside a system-exclusive message.
        if (b >= 0xF8) {
            received.push_back({b});
            continue;
        }
        if (inSysex_) {
            if (b < 0x80 || b == 0xF7) {
                partial_.push_back(b);
                if (b == 0xF7) {
                    inSysex_ = false;
                    received.push_back(partial_);
                    handle(partial_);
                }
                continue;
            }
            inSysex_ = false; // cut short: dropped, as a box would
        }
        if (b == 0xF0) {
            inSysex_ = true;
            partial_.assign(1, b);
            continue;
        }
        if (b < 0x80) continue;
        // F2 takes two data bytes, F1 and F3 one, the other system bytes none; data bytes come
        // only from this call.
        int n = b < 0xF0 ? len[(b >> 4) & 7] : (b == 0xF2 ? 3 : (b == 0xF1 || b == 0xF3) ? 2 : 1);
        Bytes msg{b};
        while (int(msg.size()) < n && i + 1 < bytes.size() && bytes[i + 1] < 0x80) msg.push_back(bytes[++i]);
        received.push_back(msg);
        handle(msg);
    }
}

void Box::handle(const Bytes& m) {
    // F0, the sub-ID, the device ID, the command, a count or sub-command, and F7 at the least.
    if (m.size() < 6 || m[0] != 0xF0) return;
    if (m[1] == 0x7E) handle7e(m);
    else if (m[1] == 0x7F && m[3] == 0x06) handleMmc(m);
}

// The count at index 4 says how many bytes to unpack from between it and the closing F7.
void Box::handle7e(const Bytes& m) {
    const uint8_t cmd = m[3], n = m[4];
    Bytes d = unpack7(std::span<const uint8_t>(m).subspan(5, m.size() - 6), n);
    switch (cmd) {
    case 0x03: ++resets; break;
    // Blocks are numbered from 0; number withholdAck gets no ack, number repeatAck gets two, the
    // second through sendAgain when set.
    case 0x04: {
        firmware.push_back(d);
        const int number = firmwareBlocks_++;
        if (number == withholdAck) break;
        const Bytes ack{0xF0, 0x7E, 0x7F, 0x7F, 0x00, 0xF7};
        // With timer_ as context, the delayed ack never fires after the Box is gone.
        if (ackDelayMs > 0)
            QTimer::singleShot(ackDelayMs, &timer_, [this, ack] { out(ack); });
        else
            out(ack);
        if (number == repeatAck) sendAgain ? sendAgain(ack) : out(ack);
        break;
    }
    case 0x05:
    case 0x06:
    case 0x0C:
        // Offset then value; an offset of 33 or more is ignored.
        if (d.size() >= 2 && d[0] < 33) block(cmd)[d[0]] = d[1];
        break;
    case 0x07: ++commits; break;
    case 0x09: ++enables; break;
    case 0x0A:
        if (!d.empty()) gpout = d[0];
        break;
    case 0x11: out(sysex7e(0x21, revision)); break;
    case 0x14: out(sysex7e(0x24, Bytes{gpin})); break;
    case 0x15:
    case 0x16:
    // 15, 16 and 1C answer on 25, 26 and 2C from blocks 5, 6 and 12: 16 from offset 16 gives 1 +
    // 17 = 18 data bytes.
    case 0x1C: {
        // The entries from the first offset asked for to the end of the block.
        uint8_t first = d.empty() ? 0 : d[0];
        if (first >= 33) break;
        Bytes reply{first};
        auto& blk = block(cmd - 0x10);
        reply.insert(reply.end(), blk.begin() + first, blk.end());
        out(sysex7e(uint8_t(cmd + 0x10), reply));
        break;
    }
    default: break;
    }
}

void Box::handleMmc(const Bytes& m) {
    switch (m[4]) {
    case 0x02:
        // Play restarts at piece 0; stop and pause keep the position.
        piece_ = 0;
        timer_.start();
        break;
    case 0x01:
    case 0x09: timer_.stop(); break;
    case 0x44:
        if (m.size() >= 13) {
            // At 25 fps, 01:00:00:00 gives 90000 frames; only the hour byte's low five bits count.
            frames_ = ((((m[7] & 0x1F) * 60 + m[8]) * 60 + m[9]) * 25) + m[10];
            const int f = frames_;
            // 0x20 in the hour byte are rate bits that the receive side masks off with 0x1F.
            out({0xF0, 0x7F, 0x7F, 0x01, 0x01, uint8_t(0x20 | (f / 90000 % 24)), uint8_t(f / 1500 % 60),
                 uint8_t(f / 25 % 60), uint8_t(f % 25), 0xF7});
        }
        break;
    default: break;
    }
}

// Low then high nibbles of frames, seconds, minutes and hours; when fr is 12, piece 0 sends 0C and
// piece 1 sends 10.
void Box::quarterFrame() {
    const int f = frames_;
    const int hr = f / 90000 % 24, mn = f / 1500 % 60, sc = f / 25 % 60, fr = f % 25;
    int v = 0;
    switch (piece_) {
    case 0: v = fr & 0x0F; break;
    case 1: v = fr >> 4; break;
    case 2: v = sc & 0x0F; break;
    case 3: v = sc >> 4; break;
    case 4: v = mn & 0x0F; break;
    case 5: v = mn >> 4; break;
    case 6: v = hr & 0x0F; break;
    case 7: v = (hr >> 4) | 0x02; break; // rate bits: 25 fps
    }
    out({0xF1, uint8_t((piece_ << 4) | v)});
    if (++piece_ == 8) {
        piece_ = 0;
        frames_ += 2; // eight quarter frames span two frames
    }
}

// The box is captured by reference and must outlive the destination; through the weak pointer,
// sends do nothing once the source is gone.
CoreLoopbackBox::CoreLoopbackBox(Box& box, midikit::loopback::LoopbackCore& core, const std::string& name,
                                 const std::string& model)
    : source(core.addSource(name, model)), destination(core.addDestination(name, model)) {
    destination->onReceive = [&box](const Bytes& b) { box.receive(b); };
    std::weak_ptr<midikit::loopback::VirtualSource> src = source;
    box.send = [src](const Bytes& b) {
        if (auto s = src.lock()) s->send(b);
    };
}

// The output named :in feeds the box; the input named :out carries its replies.
DeviceLoopbackBox::DeviceLoopbackBox(Box& box, midikit::loopback::LoopbackDevices& devices, const std::string& name)
    : input(devices.addInput(name + ":out")), output(devices.addOutput(name + ":in")) {
    output->onReceive = [&box](const Bytes& b) { box.receive(b); };
    std::weak_ptr<midikit::loopback::VirtualInputDevice> in = input;
    box.send = [in](const Bytes& b) {
        if (auto d = in.lock()) d->send(b);
    };
}

} // namespace boxsim
