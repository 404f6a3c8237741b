#pragma once
// The kit's reading of a MIDI byte stream, for every back-end. A back-end hands over what it
// received in chunks (an event, a packet, a record of a ring); MidiStream turns them into
// messages and says what it could not use:
//
// - a status byte takes messageLength(status) bytes, the status included, from its own chunk:
//   a short message never runs on into the next chunk, and there is no running status (neither
//   the sequencer's decoded events nor JACK's events use it);
// - a system-exclusive message runs from F0 to F7 across any number of chunks and is kept to
//   kMaxSysex bytes in all;
// - a real-time byte (F8-FF) is a message of its own wherever it falls; inside a
//   system-exclusive message it comes out before the message, and inside a short message it
//   cuts that message short;
// - a data byte or F7 with no message to belong to is stray; the data bytes after a stray data
//   byte, up to the next status byte, go with it without a piece of their own.
//
// Nothing here counts: each user says what a piece that reaches nobody means to it (a loss
// counter, an error event). Not thread-safe: one stream belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace midikit {

// Bytes a message with this status byte has, the status included: 1 for F0 and F7, which frame
// a system-exclusive message of any length, for real-time bytes and for undefined ones.
constexpr std::size_t messageLength(uint8_t status) noexcept {
    if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 2 : 3;
    if (status == 0xF1 || status == 0xF3) return 2;
    return status == 0xF2 ? 3 : 1;
}

// What a back-end tells of a chunk, handed back with each piece that began in it.
struct ChunkStamp {
    uint32_t time = 0; // milliseconds, as the back-end counts them
    // Where the back-end runs in process cycles (JACK): the first frame of the cycle that read
    // the chunk.
    std::optional<uint32_t> cycle;
};

// One thing the stream made of its input. The bytes are valid during the call that hands the
// piece over.
struct StreamPiece {
    enum Kind {
        Message,    // a whole short message or a real-time byte
        Sysex,      // a whole system-exclusive message, F0 to F7
        Incomplete, // a short message cut short: the bytes it got
        SysexCut,   // a system-exclusive message cut short by a status byte, or by finish():
                    // the bytes it got
        TooLong,    // a system-exclusive message that outgrew kMaxSysex: dropped whole (no
                    // bytes), and the rest of it up to F7 with it
        Stray,      // a data byte or F7 with no message to belong to; the bytes run from it to
                    // the end of its chunk, as a report may want to show what followed
    } kind;
    std::span<const uint8_t> bytes;
    ChunkStamp stamp; // the stamp of the chunk the message began in
};

class MidiStream {
  public:
    // Reads one chunk; `take(const StreamPiece&)` is called for each piece, in stream order.
    template <class Take> void feed(std::span<const uint8_t> chunk, ChunkStamp stamp, Take&& take) {
        read(chunk, stamp, sinkOf(take));
    }
    // Bytes were lost before what comes next: a system-exclusive message being joined is dropped
    // without a piece, and the data bytes that follow, up to the next status byte, with it.
    // Whether a message was being joined.
    bool interrupt();
    // The stream ends here: a system-exclusive message being joined comes out as SysexCut.
    template <class Take> void finish(Take&& take) { end(sinkOf(take)); }
    // Whether a system-exclusive message has begun and not yet ended.
    bool joining() const { return joining_; }

  private:
    struct Sink {
        void* target;
        void (*call)(void*, const StreamPiece&);
        void operator()(const StreamPiece& piece) const { call(target, piece); }
    };
    template <class Take> static Sink sinkOf(Take& take) {
        return {const_cast<void*>(static_cast<const void*>(&take)),
                [](void* t, const StreamPiece& piece) {
                    (*static_cast<std::remove_reference_t<Take>*>(t))(piece);
                }};
    }
    void read(std::span<const uint8_t> chunk, ChunkStamp stamp, Sink sink);
    void end(Sink sink);

    std::vector<uint8_t> sysex_;
    ChunkStamp sysexStamp_;
    bool joining_ = false;
    bool discarding_ = false;
};

// The receiving thread's view of a stream cut into records (what it got in one piece), for
// when a record must be dropped (its ring is full): judged by each record's first and last byte
// only, it tells a record that carries part of a system-exclusive message from a short one, so
// a lost message is counted once however many of its records go, and marks the next record
// kept after such a drop so the reader drops the rest of that message too (MidiStream's
// interrupt). Never allocates, locks or blocks.
class RecordTracker {
  public:
    enum class Loss { None, Message, Event };
    // Whether records of a system-exclusive message were dropped since the last record kept.
    bool gap() const { return gap_; }
    // Every record, in order, once it has been kept or dropped: what the drop of a record is to
    // be counted as (None for a record kept, and for a further piece of a message already
    // counted).
    Loss record(std::span<const uint8_t> bytes, bool kept);

  private:
    bool inSysex_ = false, damaged_ = false, gap_ = false;
};

} // namespace midikit
