#pragma once
// The CoreMIDI-style back-end of the ports window: one client, an output port that subscribes
// to the chosen destination, an input port connected to the chosen source, and the service's
// notifications, which close what they name.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "midiports/ports.h"
#include "platform/midikit/core/corekit.h"

// The input port: every packet list that reaches it goes to the protocol core, packet by
// packet, whatever the lamps show.
class mymacmidiport : public midikit::MidiPortKit {
  public:
    void Event_Read(const std::shared_ptr<midikit::MidiEndpointKit>& source,
                    const midikit::MidiPacketListKit& packets) override;
};

namespace midiports {

class CorePorts final : public Ports {
  public:
    using MidiMessageBlock = platform::MidiMessageBlock;
    using Endpoint = std::shared_ptr<midikit::MidiEndpointKit>;

    explicit CorePorts(PortsView view) : Ports(std::move(view)) {}

    void refresh() override { macrefreshmidi(); }
    // The open keys: close when the lamp is lit, else open the chosen port (or ask for one).
    void macminopen() { isOpen(Port::Input) ? close(Port::Input) : open(Port::Input); }
    void macmoutopen() { isOpen(Port::Output) ? close(Port::Output) : open(Port::Output); }
    bool outlong(const MidiMessageBlock& block) override { return macoutlong(block); }
    void outshort(const MidiMessageBlock& block) override { macoutshort(block); }
    std::pair<int32_t, int32_t> lost() const override;
    quorel::LinkFacts link() const override;
    // True once the port of that identity went, or may have gone unheard (the service was lost,
    // or its announcements were missed); false for 0.
    bool portWentAway(uint64_t identity) const override;
    // The other programs' ports subscribed to write to the open output's destination, as the
    // port lists name them; none while the output is closed.
    std::vector<std::string> otherSenders() const override;
    void release() override;

    // Which incarnation of a port the open output reaches: equal for opens of one port while it
    // lives (across a close, a reopen and a Refresh), another once that port went, even when a
    // newcomer of the same names holds its address; 0 while the output is closed.
    uint64_t outputIdentity() const;
    // Grows whenever the open input may have missed something its source sent: it closed, its
    // connection was removed, a Refresh could not keep it connected, its queue in the service
    // overran, or received data found no room. Nothing that keeps it hearing counts.
    uint64_t inputGaps() const;

    static std::string cfstring(const std::shared_ptr<midikit::CFStringKit>& s);
    void macrefreshmidi();
    // Each list shows the port its open side holds (no row when that is not listed): pressing
    // the key off and on opens the same port again, never the list's first row.
    void macshowheld();
    void macsetupdestinations();
    void macsetupsources();
    std::string macgetdevicenames(const Endpoint& endpoint);
    bool macopenmidiin();
    bool macopenmidiout(int32_t index);
    // True when the message went to the service without error.
    bool macoutlong(const MidiMessageBlock& block);
    void macoutshort(const MidiMessageBlock& block);
    void macmidierror(int32_t kind, int32_t error);
    // The service's word on the open input's source or the open output's destination (gone, or
    // the program's connection to it removed) or on itself (lost): what it names closes, with a
    // row that says why.
    void macnotify(const midikit::MidiNotificationKit& n);

    const std::shared_ptr<midikit::MidiClientKit>& client() const { return macclient; }
    const Endpoint& currentSource() const { return maccurrentsource; }
    const Endpoint& currentDestination() const { return maccurrentdest; }
    const std::shared_ptr<mymacmidiport>& inputPort() const { return macinport; }

  private:
    void open(Port port);
    void close(Port port);
    // The open input or output closes because its port or the program's connection went: the
    // row why (if any) and the close row at the bottom of its log, then the lamp goes off.
    void macinputgone(const std::string& why);
    void macoutputgone(const std::string& why);
    // A refused send whose destination went or no longer hears the output: the output closes.
    void macsendrefused(int32_t error);

    std::shared_ptr<midikit::MidiClientKit> macclient;
    std::shared_ptr<midikit::MidiPortKit> macoutport;
    std::shared_ptr<mymacmidiport> macinport;
    Endpoint maccurrentsource;
    Endpoint maccurrentdest;
    std::vector<Endpoint> macrealsources;
    std::vector<Endpoint> macrealDestinations;
    // The sources the input port was connected to, the open one among them.
    std::vector<Endpoint> macinsources;
    bool macservicelost = false;
    uint64_t macinputgaps = 0;
};

} // namespace midiports
