#include "platform/midikit/device/jack/jackdevices.h"

#include <jack/midiport.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/midikit/core/corekit.h"

namespace midikit::jack {

namespace {
constexpr uint32_t kLongFlag = 0x80000000u;

void quiet(const char*) {}

// Opening a client against no server prints a paragraph; a probe should not.
jack_client_t* openQuietly(const char* name) {
    auto saved = jack_error_callback;
    jack_set_error_function(quiet);
    jack_status_t status{};
    jack_client_t* c = jack_client_open(name, JackNoStartServer, &status);
    jack_set_error_function(saved);
    return c;
}
} // namespace

bool serverRunning() {
    jack_client_t* c = openQuietly("quorelprobe");
    if (!c) return false;
    jack_client_close(c);
    return true;
}

JackDevices::JackDevices(std::string clientName) : name_(std::move(clientName)) {}

JackDevices::~JackDevices() {
    if (client_) {
        jack_deactivate(client_);
        jack_client_close(client_);
    }
}

bool JackDevices::ensureClient() {
    if (client_) return !dead_.load();
    client_ = openQuietly(name_.c_str());
    if (!client_) return false;
    rate_ = jack_get_sample_rate(client_);
    jack_set_process_callback(client_, &JackDevices::process, this);
    jack_on_shutdown(client_, &JackDevices::shutdown, this);
    if (jack_activate(client_) != 0) {
        jack_client_close(client_);
        client_ = nullptr;
        return false;
    }
    return true;
}

std::string JackDevices::clientName() const { return client_ ? jack_get_client_name(client_) : std::string(); }
uint32_t JackDevices::periodFrames() const { return client_ ? jack_get_buffer_size(client_) : 0; }
uint32_t JackDevices::sampleRate() const { return rate_; }

void JackDevices::shutdown(void* arg) { static_cast<JackDevices*>(arg)->dead_.store(true); }

int JackDevices::process(jack_nframes_t nframes, void* arg) {
    auto* self = static_cast<JackDevices*>(arg);
    jack_nframes_t now = jack_last_frame_time(self->client_);
    for (auto& a : self->active_)
        if (DeviceSlot* slot = a.load(std::memory_order_acquire)) self->processSlot(*slot, nframes, now);
    self->cycles_.fetch_add(1, std::memory_order_release);
    return 0;
}

void JackDevices::processSlot(DeviceSlot& slot, jack_nframes_t nframes, jack_nframes_t frameTime) {
    auto* port = static_cast<jack_port_t*>(slot.backend);
    void* buf = jack_port_get_buffer(port, nframes);
    if (slot.input) {
        jack_nframes_t n = jack_midi_get_event_count(buf);
        for (jack_nframes_t i = 0; i < n; ++i) {
            jack_midi_event_t ev;
            if (jack_midi_event_get(&ev, buf, i) != 0) continue;
            uint64_t ms = (uint64_t(frameTime) + ev.time) * 1000u / rate_;
            produce(slot, static_cast<uint32_t>(ms), ev.buffer, ev.size);
        }
        return;
    }
    jack_midi_clear_buffer(buf);
    bool wrote = false;
    for (;;) {
        uint32_t head = 0;
        if (!slot.outRing.peek(&head, sizeof head)) break;
        const uint32_t len = head & ~kLongFlag;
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
            // Rewrite the header so the rest goes next period (the consumer owns these bytes).
            uint32_t rest = static_cast<uint32_t>(len - piece) | (head & kLongFlag);
            slot.outRing.skip(piece);
            // The header now sits 'piece' bytes later: write it over the bytes just sent.
            // peek/skip only move the read position, so restore the header in place.
            slot.outRing.poke(&rest, sizeof rest);
            break;
        }
        slot.outRing.skip(sizeof head + len);
        if (head & kLongFlag) {
            RecordHeader h{0, 0, kRecordSent};
            slot.inRing.write(&h, sizeof h);
        }
    }
}

void JackDevices::waitCycles() {
    // A slot taken off the active list may still be in use by the cycle that runs now.
    const uint64_t start = cycles_.load(std::memory_order_acquire);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!dead_.load() && cycles_.load(std::memory_order_acquire) < start + 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int32_t JackDevices::list(std::vector<std::string>& inputs, std::vector<std::string>& outputs) {
    inputs.clear();
    outputs.clear();
    if (!ensureClient()) return kDevNoService;
    const std::string own = clientName() + ":";
    auto collect = [&](unsigned long flags, std::vector<std::string>& into) {
        const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
        if (!ports) return;
        for (const char** p = ports; *p; ++p)
            if (std::strncmp(*p, own.c_str(), own.size()) != 0) into.emplace_back(*p);
        jack_free(ports);
    };
    collect(JackPortIsOutput, inputs);
    collect(JackPortIsInput, outputs);
    return 0;
}

int32_t JackDevices::connect(DeviceSlot& slot) {
    if (!ensureClient()) return kDevNoService;
    std::size_t index = kMaxDevices;
    for (std::size_t i = 0; i < kMaxDevices; ++i)
        if (!active_[i].load()) {
            index = i;
            break;
        }
    if (index == kMaxDevices) return kDevNoService;
    jack_port_t* peer = jack_port_by_name(client_, slot.peer.c_str());
    if (!peer) return kDevBadDeviceId;
    std::string portName = (slot.input ? "in_" : "out_") + std::to_string(++serial_);
    jack_port_t* port = jack_port_register(client_, portName.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                           slot.input ? JackPortIsInput : JackPortIsOutput, 0);
    if (!port) return kDevNoService;
    slot.backend = port;
    active_[index].store(&slot, std::memory_order_release);
    const char* ours = jack_port_name(port);
    int rc = slot.input ? jack_connect(client_, slot.peer.c_str(), ours) : jack_connect(client_, ours, slot.peer.c_str());
    if (rc != 0 && rc != EEXIST) {
        disconnect(slot);
        return kDevBadDeviceId;
    }
    // The server switches to the new graph at a cycle boundary; data sent before that would be
    // lost, so the open is done once the connection is live.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!jack_port_connected_to(port, slot.peer.c_str())) {
        if (dead_.load() || std::chrono::steady_clock::now() > deadline) {
            disconnect(slot);
            return kDevBadDeviceId;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

void JackDevices::disconnect(DeviceSlot& slot) {
    bool found = false;
    for (auto& a : active_) {
        DeviceSlot* expected = &slot;
        if (a.compare_exchange_strong(expected, nullptr)) found = true;
    }
    if (found) waitCycles();
    if (slot.backend && client_ && !dead_.load()) jack_port_unregister(client_, static_cast<jack_port_t*>(slot.backend));
    slot.backend = nullptr;
}

int32_t JackDevices::queueSend(DeviceSlot& slot, std::span<const uint8_t> bytes, bool longData) {
    if (dead_.load() || !client_) return kDevNoService;
    auto* port = static_cast<jack_port_t*>(slot.backend);
    if (!port) return kDevNotOpen;
    if (!jack_port_by_name(client_, slot.peer.c_str()) || jack_port_connected(port) == 0) return kDevPeerGone;
    uint32_t head = static_cast<uint32_t>(bytes.size()) | (longData ? kLongFlag : 0u);
    if (!slot.outRing.write2(&head, sizeof head, bytes.data(), bytes.size())) return kDevQueueFull;
    return 0;
}

} // namespace midikit::jack
