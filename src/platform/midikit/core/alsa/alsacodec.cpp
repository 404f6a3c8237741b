/*
 * Translates between ALSA sequencer events and raw MIDI bytes, and joins one source's decoded
 * bytes into packets. decodeEvent turns one incoming event into the bytes of its message. The
 * input side passes those bytes to a SysexJoiner for each input port and source; its MidiStream
 * splits or joins them into packets and reports what it had to drop. encodeMessages goes the other
 * way for a send, turning a buffer of whole messages into events in order. A joiner keeps state
 * between calls, so each source's bytes must reach the same joiner in arrival order.
 */
#include "platform/midikit/core/alsa/alsacodec.h"

namespace midikit::alsa {

std::vector<uint8_t> decodeEvent(const snd_seq_event_t& ev) {
    // Note events take their channel from the note layout and the rest from the control layout.
    // Both are masked to 0–15 so that a wider value cannot spill into the status byte's high
    // nibble.
    const auto ch = static_cast<uint8_t>(ev.data.note.channel & 0x0F);
    const auto cch = static_cast<uint8_t>(ev.data.control.channel & 0x0F);
    // MIDI data bytes are seven bits wide, so b7 keeps only the low seven bits: 200 becomes 72.
    auto b7 = [](int v) { return static_cast<uint8_t>(v & 0x7F); };
    switch (ev.type) {
    case SND_SEQ_EVENT_NOTEON:
        return {uint8_t(0x90 | ch), b7(ev.data.note.note), b7(ev.data.note.velocity)};
    case SND_SEQ_EVENT_NOTEOFF:
        return {uint8_t(0x80 | ch), b7(ev.data.note.note), b7(ev.data.note.velocity)};
    case SND_SEQ_EVENT_KEYPRESS:
        return {uint8_t(0xA0 | ch), b7(ev.data.note.note), b7(ev.data.note.velocity)};
    case SND_SEQ_EVENT_CONTROLLER:
        return {uint8_t(0xB0 | cch), b7(int(ev.data.control.param)), b7(ev.data.control.value)};
    case SND_SEQ_EVENT_CONTROL14:
        // A 14-bit controller below 32 becomes two controller messages: the high seven bits on the
        // controller itself, the low seven on controller + 32. For example, channel 0, param 7 and
        // value 1000 give B0 07 07 B0 27 68.
        if (ev.data.control.param < 32)
            return {uint8_t(0xB0 | cch),
                    b7(int(ev.data.control.param)),
                    b7(ev.data.control.value >> 7),
                    uint8_t(0xB0 | cch),
                    b7(int(ev.data.control.param) + 32),
                    b7(ev.data.control.value)};
        // Controllers of 32 and above have no partner number, so only the low seven bits of the
        // value are sent.
        return {uint8_t(0xB0 | cch), b7(int(ev.data.control.param)), b7(ev.data.control.value)};
    case SND_SEQ_EVENT_PGMCHANGE:
        return {uint8_t(0xC0 | cch), b7(ev.data.control.value)};
    case SND_SEQ_EVENT_CHANPRESS:
        return {uint8_t(0xD0 | cch), b7(ev.data.control.value)};
    case SND_SEQ_EVENT_PITCHBEND: {
        // ALSA's bend is signed around zero and MIDI's is unsigned around 8192. The value is
        // clamped to 0–16383 and sent low seven bits first: -1 gives 8191, so E0 7F 3F.
        int v = ev.data.control.value + 8192;
        v = v < 0 ? 0 : (v > 16383 ? 16383 : v);
        return {uint8_t(0xE0 | cch), b7(v), b7(v >> 7)};
    }
    case SND_SEQ_EVENT_QFRAME:
        return {0xF1, b7(ev.data.control.value)};
    case SND_SEQ_EVENT_SONGPOS:
        // The song position is sent low seven bits first, then the next seven.
        return {0xF2, b7(ev.data.control.value), b7(ev.data.control.value >> 7)};
    case SND_SEQ_EVENT_SONGSEL:
        return {0xF3, b7(ev.data.control.value)};
    case SND_SEQ_EVENT_TUNE_REQUEST:
        return {0xF6};
    case SND_SEQ_EVENT_CLOCK:
        return {0xF8};
    case SND_SEQ_EVENT_START:
        return {0xFA};
    case SND_SEQ_EVENT_CONTINUE:
        return {0xFB};
    case SND_SEQ_EVENT_STOP:
        return {0xFC};
    case SND_SEQ_EVENT_SENSING:
        return {0xFE};
    case SND_SEQ_EVENT_RESET:
        return {0xFF};
    case SND_SEQ_EVENT_SYSEX: {
        // Only a variable-length event carries its bytes at ext.ptr. Any other, or one without a
        // pointer, yields nothing, just as types with no MIDI form do.
        if ((ev.flags & SND_SEQ_EVENT_LENGTH_MASK) != SND_SEQ_EVENT_LENGTH_VARIABLE ||
            !ev.data.ext.ptr)
            return {};
        auto* p = static_cast<const uint8_t*>(ev.data.ext.ptr);
        // The bytes are copied exactly as they are, with no check for F0 or F7: a piece of a long
        // message is joined later by SysexJoiner.
        return {p, p + ev.data.ext.len};
    }
    default:
        return {};
    }
}

// Walks bytes one message at a time, with each length taken from its status byte by messageLength.
// On false, the events made so far stay appended to events.
bool encodeMessages(std::span<const uint8_t> bytes, std::vector<snd_seq_event_t>& events) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        const uint8_t s = bytes[i];
        // A system-exclusive message takes everything from F0 to the end as one event that points
        // into bytes, so bytes must outlive the events; nothing after it is parsed.
        if (s == 0xF0) {
            snd_seq_ev_set_sysex(&ev, static_cast<unsigned>(bytes.size() - i),
                                 const_cast<uint8_t*>(bytes.data() + i));
            events.push_back(ev);
            return true;
        }
        // A data byte where a status byte is due (there is no running status), or an F7 without
        // F0, fails.
        if (s < 0x80 || s == 0xF7) return false;
        const std::size_t len = messageLength(s);
        // A truncated message fails rather than becoming a partial event: 90 3C at the end needs
        // three bytes but has two.
        if (i + len > bytes.size()) return false;
        const uint8_t d1 = len > 1 ? bytes[i + 1] : 0, d2 = len > 2 ? bytes[i + 2] : 0;
        if ((len > 1 && d1 >= 0x80) || (len > 2 && d2 >= 0x80)) return false;
        const uint8_t ch = s & 0x0F;
        // Channel messages are chosen by their high nibble, system messages by the whole byte.
        switch (s < 0xF0 ? (s & 0xF0) : s) {
        case 0x80:
            snd_seq_ev_set_noteoff(&ev, ch, d1, d2);
            break;
        case 0x90:
            snd_seq_ev_set_noteon(&ev, ch, d1, d2);
            break;
        case 0xA0:
            snd_seq_ev_set_keypress(&ev, ch, d1, d2);
            break;
        case 0xB0:
            snd_seq_ev_set_controller(&ev, ch, d1, d2);
            break;
        case 0xC0:
            snd_seq_ev_set_pgmchange(&ev, ch, d1);
            break;
        case 0xD0:
            snd_seq_ev_set_chanpress(&ev, ch, d1);
            break;
        case 0xE0:
            // MIDI sends the low seven bits first. Recentring gives ALSA's signed value, so 00 40
            // becomes 0.
            snd_seq_ev_set_pitchbend(&ev, ch, ((d2 << 7) | d1) - 8192);
            break;
        case 0xF1:
            ev.type = SND_SEQ_EVENT_QFRAME;
            ev.data.control.value = d1;
            break;
        case 0xF2:
            ev.type = SND_SEQ_EVENT_SONGPOS;
            ev.data.control.value = (d2 << 7) | d1;
            break;
        case 0xF3:
            ev.type = SND_SEQ_EVENT_SONGSEL;
            ev.data.control.value = d1;
            break;
        case 0xF6:
            ev.type = SND_SEQ_EVENT_TUNE_REQUEST;
            break;
        case 0xF8:
            ev.type = SND_SEQ_EVENT_CLOCK;
            break;
        case 0xFA:
            ev.type = SND_SEQ_EVENT_START;
            break;
        case 0xFB:
            ev.type = SND_SEQ_EVENT_CONTINUE;
            break;
        case 0xFC:
            ev.type = SND_SEQ_EVENT_STOP;
            break;
        case 0xFE:
            ev.type = SND_SEQ_EVENT_SENSING;
            break;
        case 0xFF:
            ev.type = SND_SEQ_EVENT_RESET;
            break;
        default:
            return false; // F4, F5, F9, FD: undefined
        }
        events.push_back(ev);
        i += len;
    }
    // Empty bytes also give false, since no event was made.
    return !events.empty();
}

// Whole messages, joined system-exclusive messages and pieces the stream marks Incomplete become
// packets; cut, overlong and stray pieces only raise lost.
void SysexJoiner::take(std::span<const uint8_t> bytes, Packets& out, std::atomic<int32_t>& lost) {
    stream_.feed(bytes, {}, [&](const StreamPiece& piece) {
        switch (piece.kind) {
        case StreamPiece::Message:
        case StreamPiece::Sysex:
        case StreamPiece::Incomplete:
            out.emplace_back(piece.bytes.begin(), piece.bytes.end());
            break;
        case StreamPiece::SysexCut:
        case StreamPiece::TooLong:
        case StreamPiece::Stray:
            ++lost;
            break;
        }
    });
}

void SysexJoiner::overrun(std::atomic<int32_t>& lost) {
    // Pieces of a message whose start went with the overrun are dropped without a count: the
    // overrun itself is counted.
    if (stream_.interrupt()) ++lost;
}

} // namespace midikit::alsa
