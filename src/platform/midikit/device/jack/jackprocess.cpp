// The process callback: the rings to and from the port buffers, the gate, and the count of
// late cycles and period changes.

#include "platform/midikit/device/jack/jackprocess.h"

#include <jack/midiport.h>
#include <jack/statistics.h>

#include <algorithm>
#include <bit>

#include "platform/midikit/device/jack/jacksession.h"

namespace midikit::jack {

uint32_t delayBits(jack_client_t* client) {
    return std::bit_cast<uint32_t>(jack_get_xrun_delayed_usecs(client));
}

namespace {

// The process callback: a cycle that does not start one period after our last one means we
// were woken too late for one or more cycles; on an asynchronous server the others did not
// wait for us, so what we wrote or read then may have been lost or read twice.
// A cycle of ours came late, twice or not at all: the server did not wait for us.
void lateCycle(Session& s) {
    s.lateCycles.fetch_add(1, std::memory_order_relaxed);
    if (!s.asynchronous.exchange(true)) s.xruns.fetch_add(s.xrunsWithheld.exchange(0));
}

void countCycle(Session& s, jack_client_t* client, jack_nframes_t frame, jack_nframes_t nframes) {
    if (s.lastFrames != 0 && nframes != s.lastFrames)
        s.periodChanges.fetch_add(1, std::memory_order_relaxed); // the frames count anew
    else if (s.lastFrames != 0 && frame - s.lastFrame != s.lastFrames)
        lateCycle(s);
    s.lastFrame = frame;
    s.lastFrames = nframes;
    const uint64_t seen = s.driverXruns.load(std::memory_order_relaxed);
    const uint32_t delay = delayBits(client);
    if (static_cast<uint32_t>(seen) != delay)
        s.driverXruns.store(((seen >> 32) + 1) << 32 | delay, std::memory_order_release);
}

// The process callback, at its end: a cycle that began while it ran did not wait for it. On
// an asynchronous server the clients after us in it may have read our ports before we wrote
// them (a synchronous one never begins a cycle before every client has finished the last).
void countOverrun(Session& s, jack_client_t* client) {
    if (s.lastFrames != 0 && jack_last_frame_time(client) != s.lastFrame) lateCycle(s);
}

// The process callback. PipeWire gives a port no buffer in the cycles while it sets the port
// or a new connection up; there is nothing to clear then.
void clearBuffer(jack_port_t* port, jack_nframes_t nframes) {
    if (void* buf = jack_port_get_buffer(port, nframes)) jack_midi_clear_buffer(buf);
}

// The process callback, once the service has let go (or the client is being closed): a port
// buffer keeps its events until its owner clears it, and a peer reads it every cycle, so each
// cycle still empties every output port of ours that may hold what an earlier one handed over.
void clearOutputs(Session& s, jack_nframes_t nframes) {
    for (auto& a : s.active)
        if (JackPort* port = a.load(); port && !port->input) clearBuffer(port->port, nframes);
    if (jack_port_t* prime = s.prime.load()) clearBuffer(prime, nframes);
}

} // namespace

int JackDevices::process(jack_nframes_t nframes, void* arg) {
    auto* s = static_cast<Session*>(arg);
    // The gate's increment and the loads of `owner` and `active` after it are sequentially
    // consistent, as are an unpublisher's store and its load of the gate (unpublish, waitGate):
    // in their single total order, whichever of the two comes later sees the other's write. So
    // either the unpublisher sees the count odd and waits for it to move on, or this pass sees
    // the port taken out. An acquire load here would not do: it may still read the old pointer
    // after the unpublisher read the even count.
    const uint64_t cycle = s->gate.fetch_add(1) + 1;
    JackDevices* self = s->owner.load();
    jack_client_t* client = s->client.load(std::memory_order_acquire);
    if (client) countCycle(*s, client, jack_last_frame_time(client), nframes);
    if (self && client) {
        const jack_nframes_t now = jack_last_frame_time(client);
        const uint32_t rate = s->rate.load(std::memory_order_relaxed);
        const uint64_t changes = s->changes.load(std::memory_order_acquire);
        const bool cycleLinks = s->cycleLinks.load(std::memory_order_relaxed);
        // Outputs first: whatever an input reads in this cycle can be answered with a message
        // handed over only in a later one. So a reply read twice, in consecutive cycles, always
        // meets the message sent in answer to its first reading no earlier than its second.
        for (const bool inputs : {false, true})
            for (auto& a : s->active)
                if (JackPort* port = a.load(); port && port->input == inputs)
                    self->processPort(*port, nframes, now, rate, cycle, changes, cycleLinks);
        if (jack_port_t* prime = s->prime.load()) clearBuffer(prime, nframes);
    } else {
        clearOutputs(*s, nframes);
    }
    if (client) countOverrun(*s, client);
    s->gate.fetch_add(1);
    return 0;
}

void JackDevices::processPort(JackPort& p, jack_nframes_t nframes, jack_nframes_t frameTime,
                              uint32_t rate, uint64_t cycle, uint64_t changes, bool cycleLinks) {
    DeviceSlot& slot = *p.slot;
    void* buf = jack_port_get_buffer(p.port, nframes);
    // None while PipeWire sets the port up: what is queued waits, and nothing was read.
    if (!buf) return;
    if (p.input) {
        if (p.quiet.load()) return;
        jack_nframes_t n = jack_midi_get_event_count(buf);
        for (jack_nframes_t i = 0; i < n; ++i) {
            jack_midi_event_t ev;
            if (jack_midi_event_get(&ev, buf, i) != 0) continue;
            uint64_t ms = (uint64_t(frameTime) + ev.time) * 1000u / rate;
            produce(slot, static_cast<uint32_t>(ms), frameTime, ev.buffer, ev.size);
        }
        if (slot.started.load(std::memory_order_acquire))
            slot.readThrough.store(DeviceSlot::kReadThrough | frameTime, std::memory_order_release);
        return;
    }
    // Every cycle until the port goes: a buffer left alone keeps its events, and the peer would
    // read them again.
    jack_midi_clear_buffer(buf);
    if (p.quiet.load()) return;
    // Nothing is handed to a port that has no connection in this cycle's graph: it waits in
    // the queue. A change of the graph holds everything until the worker has looked again; and
    // where the cycle's own graph can be asked, a cut is seen in its very first cycle, before
    // the notification of it may have come.
    if (p.checked.load(std::memory_order_acquire) != changes || p.links.load() <= 0 ||
        cycle <= p.liveFrom.load() || (cycleLinks && jack_port_connected(p.port) <= 0))
        return;
    bool wrote = false;
    for (;;) {
        OutHeader head = 0;
        if (!slot.outRing.peek(&head, sizeof head)) break;
        const uint32_t len = head & ~kOutLong;
        std::size_t room = jack_midi_max_event_size(buf);
        if (len > room) {
            // Too big for what is left of this period: the next one starts empty. A message
            // larger than an empty buffer could never go whole, so it goes in pieces.
            if (wrote || room == 0) break;
        }
        const std::size_t piece = std::min<std::size_t>(len, room);
        jack_midi_data_t* dst = jack_midi_event_reserve(buf, 0, piece);
        if (!dst) break;
        slot.outRing.peek(dst, piece, sizeof head);
        wrote = true;
        if (piece < len) {
            // The rest goes next period under a header rewritten in place, over the bytes just
            // sent (the consumer owns them).
            OutHeader rest = static_cast<uint32_t>(len - piece) | (head & kOutLong);
            slot.outRing.skip(piece);
            slot.outRing.poke(&rest, sizeof rest);
            break;
        }
        slot.outRing.skip(sizeof head + len);
        if (head & kOutLong) {
            // A record that finds no room is counted, so the hand-overs are told all the same.
            const uint32_t missed = slot.sentMissed.load(std::memory_order_relaxed);
            RecordHeader h{0, missed, kRecordSent | kRecordCycle, frameTime};
            if (!slot.inRing.write(&h, sizeof h)) {
                slot.sentMissedCycle.store(frameTime, std::memory_order_relaxed);
                slot.sentMissed.store(missed + 1, std::memory_order_release);
            }
        }
    }
}

} // namespace midikit::jack
