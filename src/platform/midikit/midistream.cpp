/*
 * Cuts MIDI chunks into pieces in one pass per chunk. Each byte is handled by the current state:
 * joining system-exclusive bytes into sysex_ across chunks, or discarding data after a loss or a
 * stray byte. interrupt() closes a join silently, and end() closes it with a SysexCut.
 * RecordTracker judges records without storing their bytes, so a reader can count drops and see
 * gaps.
 */
#include "platform/midikit/midistream.h"

#include "platform/midikit/core/corekit.h"

namespace midikit {

void MidiStream::read(std::span<const uint8_t> chunk, ChunkStamp stamp, Sink sink) {
    const auto piece = [&](StreamPiece::Kind kind, std::size_t from, std::size_t to) {
        sink({kind, chunk.subspan(from, to - from), stamp});
    };
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        const uint8_t b = chunk[i];
        // Real-time bytes pass through without touching the joining or discarding state, so a
        // system-exclusive message being joined continues past them.
        if (b >= 0xF8) {
            piece(StreamPiece::Message, i, i + 1);
            continue;
        }
        if (joining_) {
            if (b < 0x80) {
                // One byte stays free for F7. If kMaxSysex were 8, then once seven bytes are held
                // the next data byte fails the check and the message becomes TooLong.
                if (sysex_.size() + 1 >= kMaxSysex) { // no room left for the F7
                    joining_ = false;
                    discarding_ = true;
                    sysex_.clear();
                    sink({StreamPiece::TooLong, {}, sysexStamp_});
                } else {
                    sysex_.push_back(b);
                }
                continue;
            }
            // Any other non-real-time status byte ends the join. F7 completes it; anything else
            // cuts it and is then read as itself below.
            joining_ = false;
            if (b == 0xF7) {
                sysex_.push_back(b);
                sink({StreamPiece::Sysex, sysex_, sysexStamp_});
                sysex_.clear();
                continue;
            }
            sink({StreamPiece::SysexCut, sysex_, sysexStamp_});
            sysex_.clear();
        }
        if (discarding_) {
            if (b < 0x80) continue;
            discarding_ = false;
            if (b == 0xF7) continue; // the end of the message whose rest was dropped
        }
        if (b == 0xF0) {
            joining_ = true;
            sysexStamp_ = stamp;
            sysex_.assign(1, b);
            continue;
        }
        if (b < 0x80 || b == 0xF7) {
            // A stray piece takes the rest of the chunk. After a stray data byte the following
            // data bytes are discarded, but after F7 they are not; later status bytes in the chunk
            // still parse.
            piece(StreamPiece::Stray, i, chunk.size());
            discarding_ = b != 0xF7;
            continue;
        }
        // Takes data bytes up to the expected length, stopping at the chunk's end or a status
        // byte. 90 3C 7F gives one Message; 90 3C F8 gives Incomplete 90 3C, then Message F8.
        const std::size_t from = i, want = from + messageLength(b);
        while (i + 1 < want && i + 1 < chunk.size() && chunk[i + 1] < 0x80)
            ++i;
        piece(i + 1 == want ? StreamPiece::Message : StreamPiece::Incomplete, from, i + 1);
    }
}

bool MidiStream::interrupt() {
    // discarding_ is set even when no join was under way, so data bytes up to the next status byte
    // are dropped either way.
    const bool was = joining_;
    joining_ = false;
    sysex_.clear();
    discarding_ = true;
    return was;
}

void MidiStream::end(Sink sink) {
    if (!joining_) return;
    joining_ = false;
    sink({StreamPiece::SysexCut, sysex_, sysexStamp_});
    sysex_.clear();
}

// A record counts as system-exclusive when it starts with F0, or with a data byte while one is
// open. The first drop of such a message gives Message and later drops give None, through
// damaged_; any other dropped record gives Event. A kept record clears gap_, and a closing F7
// resets the state.
RecordTracker::Loss RecordTracker::record(std::span<const uint8_t> bytes, bool kept) {
    if (bytes.empty()) return Loss::None;
    const uint8_t first = bytes.front();
    const bool sysexPart = first == 0xF0 || (first < 0x80 && inSysex_);
    if (first == 0xF0) {
        inSysex_ = true;
        damaged_ = false;
    } else if (first >= 0x80 && first < 0xF8) {
        inSysex_ = false;
    }
    Loss loss = Loss::None;
    if (kept) {
        gap_ = false;
    } else if (sysexPart) {
        if (!damaged_) loss = Loss::Message;
        damaged_ = true;
        gap_ = true;
    } else {
        loss = Loss::Event;
    }
    if (sysexPart && bytes.back() == 0xF7) {
        inSysex_ = false;
        damaged_ = false;
    }
    return loss;
}

} // namespace midikit
