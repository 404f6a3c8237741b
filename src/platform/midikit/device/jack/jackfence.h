#pragma once
// The worker's waits for the server's news: a fence that hears back from the server through a
// port of ours (run for the download by JackDevices::settle, in jackfence.cpp), the news of a
// graph the worker changed, and a port's leaving.

#include <cstdint>

#include "platform/midikit/device/jack/jacksession.h"

namespace midikit::jack {

// Worker: until everything the server told before a cycle that began after this call has been
// taken in by the notification thread. The server tells a client in the order it handles what
// it is asked and what happened in its cycles, but what comes in at one moment it handles in
// an order of its own: so the request to hear back from is made twice, the second only once
// the first was heard of. A port of ours registered and unregistered is that request; other
// programs see it come and go. A notification that does not come within the bound is counted
// in `untold`, for the download to know it cannot vouch for the cycles it waited for.
void fence(Session& s);

// Worker, after a change of the graph it asked for (`before`: `reorders` as it asked), and a
// cycle on the new graph: until this client has handled what the server tells of that graph.
// jackd's libjack walks the client's list of ports for a latency callback on its notification
// thread, unguarded, while a port registered or unregistered on this thread changes that list:
// a port that goes right after a disconnection would meet the walk. PipeWire's libjack does
// neither, so there is nothing to wait for.
void awaitGraphNews(const Session& s, uint64_t before, Clock::time_point deadline);

// Worker: an output of ours leaves the graph before it goes: its connections are cut, then a
// cycle runs on the graph without them and the server's news of that graph is handled.
void disconnectOutput(const Session& s, const JackPort& p);

// Worker: a port out of the process callback's reach and off the graph goes, and the next
// change of the graph waits for a cycle that runs without it, or the deadline: changes jackd
// takes into one graph together (the unregistration with the next open's registrations and
// connections) now and then cost another program's message to the box in that cycle, seen
// beside stress-ng.
void unregister(const Session& s, jack_client_t* c, jack_port_t* port, Clock::time_point deadline);

} // namespace midikit::jack
