// The kit's reading of a MIDI byte stream, as every back-end feeds it: chunks in, messages and
// what could not be used out; and the receiving thread's count of dropped records.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "platform/midikit/core/corekit.h"
#include "platform/midikit/midistream.h"
#include "support/coreclient.h"
#include "support/fakes.h"

using midikit::kMaxSysex;
using midikit::MidiStream;
using midikit::RecordTracker;
using midikit::StreamPiece;
using testsupport::Bytes;
using testsupport::hex;

namespace {

// The two calls a step can make on the stream besides feeding it: Interrupt goes to interrupt(),
// Finish to finish().
enum class Op { Interrupt, Finish };
// A chunk (its stamp is its place among the chunks) or a call on the stream.
using Step = std::variant<Bytes, Op>;

// Renders a piece as its kind, its bytes in hex if there are at most 8, else their count and last
// byte, then "@" and its stamp's time. For example, a 16384-byte system-exclusive message at the
// first chunk gives "Sysex [16384 bytes, F7 last] @0".
std::string describe(const StreamPiece& piece) {
    // Indexed by piece.kind, so the names must keep the order of the kinds they name.
    static const char* const kinds[] = {"Message",  "Sysex",   "Incomplete",
                                        "SysexCut", "TooLong", "Stray"};
    std::string s = kinds[piece.kind];
    if (!piece.bytes.empty())
        s += piece.bytes.size() <= 8 ? " " + testsupport::toHex(piece.bytes)
                                     : " [" + std::to_string(piece.bytes.size()) + " bytes, " +
                                           testsupport::toHex(piece.bytes.last(1)) + " last]";
    return s + " @" + std::to_string(piece.stamp.time);
}

// Feeds the steps to one new stream and collects, in order, each piece it hands out and a line for
// each interrupt, so a case compares one list of strings.
std::vector<std::string> run(const std::vector<Step>& steps) {
    MidiStream stream;
    std::vector<std::string> out;
    auto take = [&](const StreamPiece& piece) { out.push_back(describe(piece)); };
    // Only chunks take a stamp, so an Op between chunks does not shift later stamps: with "F0 01",
    // Interrupt, "02 F7", "C0 05", the last chunk is @2.
    uint32_t stamp = 0;
    for (const auto& step : steps) {
        if (const auto* chunk = std::get_if<Bytes>(&step))
            stream.feed(*chunk, {stamp++, {}}, take);
        else if (std::get<Op>(step) == Op::Finish)
            stream.finish(take);
        else
            out.push_back(stream.interrupt() ? "interrupt: a message dropped" : "interrupt");
    }
    return out;
}

// Clamps the end to the buffer, so the last slice of a run may be shorter. The start must not pass
// the end of the buffer.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + long(from), b.begin() + long(std::min(to, b.size())));
}

// Takes its argument by value and appends a note-on, so a case can show the stream reads a whole
// message right after what it dropped.
Bytes withNote(Bytes b) {
    b.insert(b.end(), {0x90, 0x3C, 0x40});
    return b;
}

} // namespace

// Each case runs on its own stream, and its expected pieces are in describe's format. Real-time
// bytes come out as they are read, before the message they interrupt, and a stray run is reported
// each time a byte before it is judged on its own.
TEST(MidiStream, TurnsChunksIntoMessagesAndSaysWhatItCouldNotUse) {
    using testsupport::sysexOf;
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"every status byte takes its own length",
         {hex("80 01 02 90 03 04 A0 05 06 B0 07 08 C0 09 D0 0A E0 0B 0C"),
          hex("F1 0D F2 0E 0F F3 10 F6 F4 F5")},
         {"Message 80 01 02 @0", "Message 90 03 04 @0", "Message A0 05 06 @0",
          "Message B0 07 08 @0", "Message C0 09 @0", "Message D0 0A @0", "Message E0 0B 0C @0",
          "Message F1 0D @1", "Message F2 0E 0F @1", "Message F3 10 @1", "Message F6 @1",
          "Message F4 @1", "Message F5 @1"}},
        {"an empty chunk gives nothing", {Bytes{}}, {}},
        {"a short message does not run on into the next chunk",
         {hex("90 3C"), hex("7F")},
         {"Incomplete 90 3C @0", "Stray 7F @1"}},
        {"a status byte cuts a short message short",
         {hex("90 3C B0 07 40")},
         {"Incomplete 90 3C @0", "Message B0 07 40 @0"}},
        {"so does a real-time byte, and the rest is stray",
         {hex("90 3C F8 7F 90 3C 7F")},
         {"Incomplete 90 3C @0", "Message F8 @0", "Stray 7F 90 3C 7F @0", "Message 90 3C 7F @0"}},
        {"data bytes beyond a message's length are stray, up to the next status byte",
         {hex("B0 07 40 41 7F"), hex("01"), hex("C0 05")},
         {"Message B0 07 40 @0", "Stray 41 7F @0", "Message C0 05 @2"}},
        {"a stray F7 leaves the bytes after it to be judged on their own",
         {hex("F7 05 C0 05")},
         {"Stray F7 05 C0 05 @0", "Stray 05 C0 05 @0", "Message C0 05 @0"}},
        {"a system-exclusive message runs across chunks and keeps its first chunk's stamp",
         {hex("F0 01"), hex("02"), hex("03 F7")},
         {"Sysex F0 01 02 03 F7 @0"}},
        {"real-time bytes inside one come out first, on their own",
         {hex("F0 01 F8 02"), hex("FE 03 F7")},
         {"Message F8 @0", "Message FE @1", "Sysex F0 01 02 03 F7 @0"}},
        {"two whole ones and an empty one in a chunk",
         {hex("F0 01 F7 F0 02 F7 F0 F7")},
         {"Sysex F0 01 F7 @0", "Sysex F0 02 F7 @0", "Sysex F0 F7 @0"}},
        {"one cut short by a status byte",
         {hex("F0 01 02"), hex("90 3C 7F")},
         {"SysexCut F0 01 02 @0", "Message 90 3C 7F @1"}},
        {"a new start cuts the old one short",
         {hex("F0 01"), hex("F0 02 F7")},
         {"SysexCut F0 01 @0", "Sysex F0 02 F7 @1"}},
        {"the end of the stream cuts one short, once",
         {hex("F0 01"), Op::Finish, Op::Finish},
         {"SysexCut F0 01 @0"}},
        {"the end of the stream between messages gives nothing",
         {hex("90 3C 7F"), Op::Finish},
         {"Message 90 3C 7F @0"}},
        {"a loss drops the message being joined and what remains of it",
         {hex("F0 01"), Op::Interrupt, hex("02 F7"), hex("C0 05")},
         {"interrupt: a message dropped", "Message C0 05 @2"}},
        {"a loss between messages drops the data bytes that follow it, and an F7",
         {hex("90 3C 7F"), Op::Interrupt, hex("01 02"), hex("F8 03 F7 C0 05")},
         {"Message 90 3C 7F @0", "interrupt", "Message F8 @2", "Message C0 05 @2"}},
        {"the longest the kit takes", {sysexOf(kMaxSysex)}, {"Sysex [16384 bytes, F7 last] @0"}},
        {"the longest, in the sequencer's 256-byte pieces",
         [] {
             // Built in an immediately invoked lambda so the case table stays one constant. A
             // 16384-byte message in 256-byte pieces gives 64 chunks, and the whole message keeps
             // the first chunk's stamp, @0.
             const Bytes whole = sysexOf(kMaxSysex);
             std::vector<Step> steps;
             for (std::size_t at = 0; at < whole.size(); at += 256)
                 steps.emplace_back(slice(whole, at, at + 256));
             return steps;
         }(),
         {"Sysex [16384 bytes, F7 last] @0"}},
        {"one byte longer is dropped whole, with its rest",
         {withNote(sysexOf(kMaxSysex + 1)), hex("C0 05")},
         {"TooLong @0", "Message 90 3C 40 @0", "Message C0 05 @1"}},
        {"one that outgrows the bound across chunks",
         {slice(sysexOf(kMaxSysex + 100), 0, kMaxSysex + 50), hex("01 02 F7 F0 03 F7")},
         {"TooLong @0", "Sysex F0 03 F7 @1"}},
    };
    // The case's description is printed only on a mismatch, to tell which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(run(c.steps), c.pieces) << c.what;
}

// Feeds records to a tracker, each either kept or dropped, and checks after each one what the drop
// counted as and whether a gap is marked. A system-exclusive message counts once however many of
// its records go.
TEST(RecordTracker, CountsADroppedMessageOnceAndMarksTheGapAfterIt) {
    struct Record {
        const char* bytes;
        bool kept;
        const char* outcome; // what the drop counts as ("-", "message", "event"), then " gap"
    };
    struct Case {
        const char* what;
        std::vector<Record> records;
    };
    const Case cases[] = {
        {"short records",
         {{"90 3C 7F", true, "-"}, {"90 3C 7F", false, "event"}, {"F8", false, "event"}}},
        {"the middle of a system-exclusive message",
         {{"F0 01", true, "-"},
          {"02", false, "message gap"},
          {"03", false, "- gap"},
          {"04 F7", true, "-"},
          {"90 3C 7F", false, "event"}}},
        {"its start, then its end",
         {{"F0 01", false, "message gap"}, {"02 F7", false, "- gap"}, {"C0 05", true, "-"}}},
        {"each whole message counts",
         {{"F0 01 F7", false, "message gap"}, {"F0 02 F7", false, "message gap"}}},
        {"a message that ends in a dropped record counts the next one anew",
         {{"F0 01", false, "message gap"},
          {"02 F7", false, "- gap"},
          {"F0 03", false, "message gap"}}},
        {"a status byte ends the message, a real-time byte does not",
         {{"F0 01", true, "-"},
          {"F8", false, "event"},
          {"02", false, "message gap"},
          {"B0 07 40", false, "event gap"},
          {"05", false, "event gap"}}},
        {"an empty record changes nothing",
         {{"F0 01", true, "-"}, {"", false, "-"}, {"02", false, "message gap"}}},
    };
    // A new tracker per case, so an open message or gap from one case cannot carry into the next.
    for (const auto& c : cases) {
        RecordTracker tracker;
        for (const auto& r : c.records) {
            const Bytes bytes = hex(r.bytes);
            // In "the middle of a system-exclusive message", the dropped "02" counts a message and
            // opens a gap. The dropped "03" counts nothing more but stays in the gap. The kept "04
            // F7" ends the message and the gap.
            const auto loss = tracker.record(bytes, r.kept);
            // Any loss other than Message or Event reads as "-", which is what every kept record
            // expects.
            std::string outcome = loss == RecordTracker::Loss::Message ? "message"
                                  : loss == RecordTracker::Loss::Event ? "event"
                                                                       : "-";
            // The gap is read after the record, so it shows the tracker's state once that record
            // is taken.
            if (tracker.gap()) outcome += " gap";
            // The case and record are named on a mismatch, since one case checks several records
            // in turn.
            EXPECT_EQ(outcome, r.outcome) << c.what << ", record " << r.bytes;
        }
    }
}
