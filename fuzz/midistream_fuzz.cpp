// The kit's byte-stream reader, the code every received byte passes through on both back-ends.
// Byte 0 picks one of two runs:
//
// even  arbitrary bytes, as records of an operation byte, then for a chunk a length byte and
//       that many bytes:  op % 4 == 0, 1 a chunk;  2 the stream is interrupted;  3 it ends.
//       Every piece must be well formed and lie where it says, every real-time byte must come
//       out, and the receiving thread's record tracker, fed the same chunks, must never count
//       a kept record.
// odd   a stream of whole messages built from the rest of the input (short, real-time, and
//       system-exclusive ones up to one byte past the kit's bound, with real-time bytes inside),
//       cut into chunks anywhere a chunk may end: the reader must give back exactly those
//       messages.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/midikit/core/corekit.h"
#include "platform/midikit/midistream.h"
#include "records.h"

namespace {

using midikit::kMaxSysex;
using midikit::messageLength;
using midikit::MidiStream;
using midikit::RecordTracker;
using midikit::StreamPiece;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

bool dataOnly(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes)
        if (b & 0x80) return false;
    return true;
}

bool within(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void arbitrary(const uint8_t* data, std::size_t size) {
    MidiStream stream;
    RecordTracker tracker;
    std::span<const uint8_t> chunk;
    uint32_t stamp = 0;
    long realtimeIn = 0, realtimeOut = 0;
    auto check = [&](const StreamPiece& p) {
        const auto b = p.bytes;
        if (p.stamp.time > stamp) fail("a stamp from a chunk not yet read");
        switch (p.kind) {
        case StreamPiece::Message:
            if (!within(b, chunk)) fail("a message that is not part of its chunk");
            if (b.empty() || b[0] < 0x80 || b[0] == 0xF0 || b[0] == 0xF7)
                fail("a message without a status byte of its own");
            if (b.size() != messageLength(b[0]) || !dataOnly(b.subspan(1)))
                fail("a message that is not its status byte's length of data");
            realtimeOut += b[0] >= 0xF8;
            break;
        case StreamPiece::Incomplete:
            if (!within(b, chunk)) fail("a cut message that is not part of its chunk");
            if (b.empty() || b[0] < 0x80 || b[0] >= 0xF8 || b[0] == 0xF0 || b[0] == 0xF7 ||
                b.size() >= messageLength(b[0]) || !dataOnly(b.subspan(1)))
                fail("a cut message that is not the start of a short message");
            break;
        case StreamPiece::Sysex:
            if (b.size() < 2 || b.size() > kMaxSysex || b.front() != 0xF0 || b.back() != 0xF7 ||
                !dataOnly(b.subspan(1, b.size() - 2)))
                fail("a system-exclusive message that is not F0, data, F7 within the bound");
            break;
        case StreamPiece::SysexCut:
            if (b.empty() || b.size() >= kMaxSysex || b.front() != 0xF0 || !dataOnly(b.subspan(1)))
                fail("a cut system-exclusive message that is not F0 and data");
            break;
        case StreamPiece::TooLong:
            if (!b.empty()) fail("a dropped message with bytes");
            break;
        case StreamPiece::Stray:
            if (!within(b, chunk) || b.data() + b.size() != chunk.data() + chunk.size())
                fail("a stray byte that does not run to the end of its chunk");
            if (b.empty() || (b[0] >= 0x80 && b[0] != 0xF7)) fail("a stray status byte");
            break;
        }
    };
    FuzzRecords records{data, size, 1};
    while (records.more()) {
        const uint8_t op = records.op();
        switch (op % 4) {
        case 0:
        case 1: {
            const auto read = records.bytes();
            if (!read) break;
            chunk = *read;
            for (uint8_t b : chunk)
                realtimeIn += b >= 0xF8;
            stream.feed(chunk, {++stamp, {}}, check);
            if (chunk.empty()) break; // a receiving thread has no empty records
            const bool kept = op % 4 == 0;
            if (tracker.record(chunk, kept) != RecordTracker::Loss::None && kept)
                fail("a kept record counted as lost");
            if (kept && tracker.gap()) fail("a gap marked after a kept record");
            break;
        }
        case 2:
            stream.interrupt();
            if (stream.joining()) fail("still joining after an interruption");
            break;
        case 3:
            stream.finish(check);
            if (stream.joining()) fail("still joining after the end");
            break;
        }
    }
    if (realtimeIn != realtimeOut) fail("real-time bytes lost or made up");
}

// Takes bytes from the input, zeros once it runs out.
struct Source {
    const uint8_t* data;
    std::size_t size, pos = 0;
    uint8_t next() { return pos < size ? data[pos++] : 0; }
    bool done() const { return pos >= size; }
};

void wholeMessages(const uint8_t* data, std::size_t size) {
    Source in{data, size};
    Bytes stream;
    std::vector<bool> mayCut; // mayCut[i]: a chunk may end before stream[i]
    std::vector<Bytes> want;
    auto put = [&](uint8_t b, bool cut) {
        stream.push_back(b);
        mayCut.push_back(cut);
    };
    while (!in.done() && want.size() < 64) {
        const uint8_t kind = in.next();
        if (kind % 3 == 0) {
            static const uint8_t common[] = {0xF1, 0xF2, 0xF3, 0xF6};
            const uint8_t pick = in.next();
            const uint8_t status =
                pick < 0xC0 ? uint8_t(0x80 | (pick & 0x7F) % 0x70) : common[pick % 4];
            Bytes m{status};
            while (m.size() < messageLength(status))
                m.push_back(in.next() & 0x7F);
            for (std::size_t i = 0; i < m.size(); ++i)
                put(m[i], i == 0);
            want.push_back(m);
        } else if (kind % 3 == 1) {
            const uint8_t rt = uint8_t(0xF8 | (in.next() & 7));
            put(rt, true);
            want.push_back({rt});
        } else {
            // One in sixteen near the bound.
            const uint8_t a = in.next(), b = in.next();
            const std::size_t total =
                a >= 0xF0 ? kMaxSysex - 2 + (b % 4) : 2 + ((std::size_t(a) << 8 | b) % 300);
            const uint8_t every = in.next() | 1, fill = in.next();
            Bytes message{0xF0};
            put(0xF0, true);
            for (std::size_t i = 1; i + 1 < total; ++i) {
                if (i % (std::size_t(every) * 7) == 0) { // a real-time byte inside
                    const uint8_t rt = uint8_t(0xF8 | (i & 7));
                    put(rt, true);
                    want.push_back({rt});
                }
                if (total > kMaxSysex && i + 1 == kMaxSysex) want.emplace_back(); // no room
                const uint8_t d = uint8_t((fill + i * 31) & 0x7F);
                message.push_back(d);
                put(d, true);
            }
            message.push_back(0xF7);
            put(0xF7, true);
            if (total <= kMaxSysex) want.push_back(message);
        }
    }
    std::vector<Bytes> got;
    MidiStream reader;
    auto take = [&](const StreamPiece& p) {
        if (p.kind == StreamPiece::Message || p.kind == StreamPiece::Sysex)
            got.emplace_back(p.bytes.begin(), p.bytes.end());
        else if (p.kind == StreamPiece::TooLong)
            got.emplace_back();
        else
            fail("whole messages read as something else");
    };
    // Chunks end where the input says, among the places a chunk may end; what is left once
    // the input runs out is one chunk.
    std::size_t from = 0;
    for (std::size_t i = 1; i <= stream.size(); ++i) {
        if (i < stream.size() && (!mayCut[i] || in.done() || in.next() % 4)) continue;
        reader.feed(std::span<const uint8_t>(stream).subspan(from, i - from), {}, take);
        from = i;
    }
    if (got != want) fail("whole messages not given back as they were sent");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] % 2 == 0)
        arbitrary(data, size);
    else
        wholeMessages(data + 1, size - 1);
    return 0;
}
