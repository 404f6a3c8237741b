#pragma once
// A plain JACK client of a test's own, for what a user or another program does to the graph
// (cutting connections, running slow, freewheeling) and for looking at it: who is connected
// to a port, whether a port is registered, and what the graph's notifications told.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jacktest {

struct Peer {
    explicit Peer(const char* name) {
        jack_status_t status{};
        client = jack_client_open(name, JackNoStartServer, &status);
    }
    ~Peer() {
        if (client) jack_client_close(client);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The ports connected to `port` (full names).
    std::vector<std::string> connections(const std::string& port) const {
        std::vector<std::string> out;
        const char** names =
            jack_port_get_all_connections(client, jack_port_by_name(client, port.c_str()));
        for (const char** n = names; n && *n; ++n)
            out.emplace_back(*n);
        if (names) jack_free(names);
        return out;
    }
    bool registered(const std::string& port) const {
        return jack_port_by_name(client, port.c_str()) != nullptr;
    }

    jack_client_t* client = nullptr;
};

// A bare client with a MIDI port of each kind, "NAME:out" and "NAME:in". Each cycle it first
// takes `lag` (a client that takes its time, so the program's thread often acts while the
// cycle runs), then sends a note for each one asked for (a counter in its key number), and
// counts what came in.
struct MidiPeer : Peer {
    MidiPeer(const char* name, std::chrono::microseconds lagPerCycle)
        : Peer(name), lag(lagPerCycle) {
        if (!client) return;
        out = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        in = jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client, &MidiPeer::process, this);
        active = jack_activate(client) == 0;
    }
    ~MidiPeer() {
        if (client) jack_deactivate(client);
    }
    void ask(int n = 1) { asked.fetch_add(n); }

    static int process(jack_nframes_t n, void* arg) {
        auto* self = static_cast<MidiPeer*>(arg);
        if (self->lag.count() > 0) std::this_thread::sleep_for(self->lag);
        void* buf = jack_port_get_buffer(self->out, n);
        jack_midi_clear_buffer(buf);
        while (self->sent.load() < self->asked.load()) {
            jack_midi_data_t* d = jack_midi_event_reserve(buf, 0, 3);
            if (!d) break;
            const int k = self->sent.load();
            d[0] = 0x90;
            d[1] = jack_midi_data_t(k & 0x7F);
            d[2] = 1;
            self->sent.fetch_add(1);
        }
        self->received.fetch_add(int(jack_midi_get_event_count(jack_port_get_buffer(self->in, n))));
        return 0;
    }

    const std::chrono::microseconds lag;
    jack_port_t* out = nullptr;
    jack_port_t* in = nullptr;
    bool active = false;
    std::atomic<int> asked{0}, sent{0}, received{0};
};

// A client that writes down every connection made in the graph ("from>to", full names) and
// every port registered, as the notifications tell it.
struct GraphLog : Peer {
    explicit GraphLog(const char* name) : Peer(name) {
        if (!client) return;
        jack_set_port_connect_callback(client, &GraphLog::connected, this);
        jack_set_port_registration_callback(client, &GraphLog::registeredPort, this);
        active = jack_activate(client) == 0;
    }
    ~GraphLog() {
        if (client) jack_deactivate(client);
    }
    std::vector<std::string> connections() const {
        std::lock_guard lock(m);
        return connects;
    }
    std::vector<std::string> registrations() const {
        std::lock_guard lock(m);
        return registered;
    }

    static void connected(jack_port_id_t a, jack_port_id_t b, int connect, void* arg) {
        auto* self = static_cast<GraphLog*>(arg);
        if (!connect) return;
        const jack_port_t* pa = jack_port_by_id(self->client, a);
        const jack_port_t* pb = jack_port_by_id(self->client, b);
        std::lock_guard lock(self->m);
        self->connects.push_back(std::string(pa ? jack_port_name(pa) : "?") + ">" +
                                 (pb ? jack_port_name(pb) : "?"));
    }
    static void registeredPort(jack_port_id_t id, int on, void* arg) {
        auto* self = static_cast<GraphLog*>(arg);
        const jack_port_t* p = jack_port_by_id(self->client, id);
        if (!on || !p) return;
        std::lock_guard lock(self->m);
        self->registered.emplace_back(jack_port_name(p));
    }

    bool active = false;
    mutable std::mutex m;
    std::vector<std::string> connects, registered;
};

} // namespace jacktest
