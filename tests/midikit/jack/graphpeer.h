#pragma once
// A plain JACK client of a test's own, for what a user or another program does to the graph
// (cutting connections, running slow, freewheeling) and for looking at it: who is connected
// to a port, and whether a port is registered.
#include <jack/jack.h>
#include <string>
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

} // namespace jacktest
