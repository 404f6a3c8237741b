#include "platform/midikit/device/jack/jackidentity.h"

namespace midikit::jack {

namespace {

// Worker: the ports connected to an output's peer port other than ours, by port (a second copy
// of the program is another sender, whatever its client is called).
std::vector<std::string> sendersBeside(jack_client_t* c, const JackPort& p) {
    std::vector<std::string> others;
    if (const char** names = jack_port_get_all_connections(c, p.peer)) {
        for (const char** n = names; *n; ++n)
            if (jack_port_t* port = jack_port_by_name(c, *n); !port || !jack_port_is_mine(c, port))
                others.emplace_back(*n);
        jack_free(names);
    }
    return others;
}

} // namespace

uint64_t Session::identityOf(jack_port_t* port) {
    std::lock_guard lock(regMutex);
    auto [at, added] = registrations.try_emplace(port, 0);
    if (added) {
        at->second = ++registered;
        alive.insert(at->second);
    }
    return (serial << kIdentityShift) | (at->second ? at->second : ++registered);
}

bool Session::identityAlive(uint64_t identity) {
    if (identity >> kIdentityShift != serial) return false;
    std::lock_guard lock(regMutex);
    return alive.count(identity & ((uint64_t(1) << kIdentityShift) - 1)) != 0;
}

void check(Session& s, JackPort& p) {
    if (p.detached.load() || s.active[p.index].load() != &p) return;
    const uint64_t changes = s.changes.load(std::memory_order_acquire);
    waitCycle(s, Clock::now() + s.cycleWait);
    // Once the server has gone libjack takes the client's memory away: no call may touch it.
    if (!usable(s)) return;
    if (!s.identityAlive(p.identity.load())) p.peerGone.store(true);
    if (!p.input) {
        std::vector<std::string> others = sendersBeside(s.client.load(), p);
        std::lock_guard lock(p.othersMutex);
        p.others.swap(others);
    }
    const int links = jack_port_connected(p.port);
    p.links.store(links);
    p.liveFrom.store(s.gate.load());
    p.checked.store(changes, std::memory_order_release);
}

} // namespace midikit::jack
