// The CoreMIDI-style back-end of the ports window: listing, opening, sending, and the input
// port that hands every received packet to the protocol core.
#include <QComboBox>
#include <QPointer>
#include <algorithm>
#include <cstring>
#include <exception>

#include "midiports/macmidi.h"
#include "midiports/trafficlog.h"
#include "platform/desktop.h"
#include "platform/quitsignals.h"
#include "protocol/midisr.h"

using namespace midikit;
using midiports::CorePorts;
using midiports::Port;

void mymacmidiport::Event_Read(const std::shared_ptr<MidiEndpointKit>&,
                               const MidiPacketListKit& packets) {
    // The protocol core may reach the windows while it parses; keep this port alive meanwhile.
    const auto self = shared_from_this();
    const int32_t n = packets.Count();
    for (int32_t i = 0; i < n; ++i) {
        const auto packet = packets.Item(i);
        // The core reads the first byte of every block it is given; a packet without bytes
        // carries nothing to parse.
        if (!packet || packet->DataMemory().empty()) continue;
        midisr::parsemidimb3(packet->DataMemory());
    }
}

std::string CorePorts::cfstring(const std::shared_ptr<CFStringKit>& s) {
    if (!s) return {};
    try {
        return s->Str();
    } catch (const std::exception&) {
        return {};
    }
}

namespace {

// The back-end's client: the service's notifications go to the back-end that made it.
class mymacmidiclient final : public MidiClientKit {
  public:
    explicit mymacmidiclient(CorePorts& owner) : owner_(&owner) {}
    void Event_Notify(const MidiNotificationKit& n) override {
        if (owner_) owner_->macnotify(n);
    }

  private:
    QPointer<CorePorts> owner_;
};

// A port list's row for the endpoint, without its device.
std::string portrow(const std::shared_ptr<MidiEndpointKit>& e) {
    return CorePorts::cfstring(e->StringProperty(kMIDIPropertyModel)) + ":" +
           CorePorts::cfstring(e->StringProperty(kMIDIPropertyName));
}

// "Input: M:N went away", or "... disconnected" when only the program's connection went, as
// the devices of the other back-end say it.
std::string goneRow(bool input, bool connectionOnly, const std::shared_ptr<MidiEndpointKit>& e) {
    return (input ? "Input: " : "Output: ") + portrow(e) +
           (connectionOnly ? " disconnected" : " went away");
}

} // namespace

void CorePorts::macrefreshmidi() {
    // A client that still hears the service is kept, with its ports and their connections: the
    // open input hears its source throughout (a new client's port would be connected only after
    // the old one's connection went, and what the box sent in between would be lost), the
    // output keeps its subscription, and a port renamed meanwhile is still the port they hold.
    if (macclient && macclient->Handle() && !macservicelost && macinport && macinport->Handle() &&
        macoutport && macoutport->Handle()) {
        // Only the open input's source stays connected, as on a new port.
        const bool open = isOpen(Port::Input) && maccurrentsource;
        for (const auto& source : macinsources)
            if (!open || source->Handle() != maccurrentsource->Handle())
                macinport->DisconnectSource(source);
        macinsources.clear();
        if (open) macinsources.push_back(maccurrentsource);
        macsetupdestinations();
        macsetupsources();
        macshowheld();
        return;
    }
    // Held for the whole listing: a failure's message box runs the event loop, and the window
    // may close (or list anew) meanwhile; what follows a box goes on only with this client.
    const auto client = std::make_shared<mymacmidiclient>(*this);
    macclient = client;
    macservicelost = false;
    macinsources.clear();
    client->Init(NewCFStringKit("CoreMIDI"));
    if (client->Handle() == 0) {
        platform::desktop().messageBox("Couldn't create a MIDI Client...");
        platform::requestQuit(1);
        // Nothing can be listed without a client; the program is on its way out.
        return;
    }
    const auto stillOurs = [this, &client] { return macclient == client; };
    macoutport = std::make_shared<MidiPortKit>();
    client->CreateOutputPort(NewCFStringKit("outport"), macoutport);
    if (const int32_t error = client->Lasterror()) {
        platform::desktop().messageBox("MidiClient Init failed: " + std::to_string(error));
        if (!stillOurs()) return;
    }
    // The client before this one went with its subscription; sends to the open output go
    // through the new port, which a device hears only once it has subscribed. The destination
    // is found by name: if it went meanwhile, the output closes rather than reach whatever took
    // its place.
    else if (maccurrentdest && isOpen(Port::Output)) {
        macoutport->ConnectDestination(maccurrentdest);
        if (const int32_t error = macoutport->Lasterror())
            macoutputgone(goneRow(false, error != kCoreUnknownEndpoint, maccurrentdest));
    }
    macsetupdestinations();
    macinport = std::make_shared<mymacmidiport>();
    client->CreateInputPort(NewCFStringKit("inport"), macinport);
    if (const int32_t error = client->Lasterror()) {
        platform::desktop().messageBox("MidiClient Init failed: " + std::to_string(error));
        if (!stillOurs()) return;
    }
    macsetupsources();
    // The old client's connection went with it: the lit input's source is connected to the new
    // port, found by name, and what it sent in between was not heard.
    if (isOpen(Port::Input) && maccurrentsource) {
        ++macinputgaps;
        macinport->ConnectSource(maccurrentsource);
        if (macinport->Lasterror())
            macinputgone(goneRow(true, false, maccurrentsource));
        else
            macinsources.push_back(maccurrentsource);
    }
    macshowheld();
}

void CorePorts::macshowheld() {
    // By its address: while a side is open, its connection holds the port there, whatever names
    // it has taken since.
    const auto show = [](QComboBox* list, const std::vector<Endpoint>& listed,
                         const Endpoint& held) {
        const auto at = std::find_if(listed.begin(), listed.end(), [&](const Endpoint& e) {
            return e->Handle() == held->Handle();
        });
        list->setCurrentIndex(at == listed.end() ? -1 : static_cast<int>(at - listed.begin()));
    };
    if (isOpen(Port::Input) && maccurrentsource)
        show(view_.inputs, macrealsources, maccurrentsource);
    if (isOpen(Port::Output) && maccurrentdest)
        show(view_.outputs, macrealDestinations, maccurrentdest);
}

namespace {

// One port list and its endpoint array, rebuilt together so row i names element i.
template <typename Get>
void fillPortList(CorePorts& w, QComboBox* list,
                  std::vector<std::shared_ptr<MidiEndpointKit>>& array, int32_t count, Get get) {
    array.clear();
    list->clear();
    for (int32_t i = 0; i < count; ++i) {
        auto endpoint = get(i);
        if (!endpoint) continue;
        const std::string name = CorePorts::cfstring(endpoint->StringProperty(kMIDIPropertyName));
        const std::string model = CorePorts::cfstring(endpoint->StringProperty(kMIDIPropertyModel));
        const std::string devices = w.macgetdevicenames(endpoint);
        std::string row = model + ":" + name;
        if (!devices.empty()) row += ":" + devices;
        list->addItem(QString::fromStdString(row));
        array.push_back(std::move(endpoint));
    }
    list->setCurrentIndex(array.empty() ? -1 : 0);
}

} // namespace

void CorePorts::macsetupdestinations() {
    const int32_t n = macclient->NumberOfDestinations();
    fillPortList(*this, view_.outputs, macrealDestinations, n,
                 [this](int32_t i) { return macclient->GetDestination(i); });
}

void CorePorts::macsetupsources() {
    const int32_t n = macclient->NumberOfSources();
    fillPortList(*this, view_.inputs, macrealsources, n,
                 [this](int32_t i) { return macclient->GetSource(i); });
}

std::string CorePorts::macgetdevicenames(const std::shared_ptr<MidiEndpointKit>& endpoint) {
    if (!endpoint || !macclient) return {};
    const auto data = endpoint->BinaryProperty(kMIDIPropertyConnectionUniqueID);
    if (!data) return {};
    const platform::MemoryBlock mem = data->Mem();
    const std::size_t len =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(0, data->Len())), mem.size());
    // A trailing group of fewer than four bytes is no ID.
    for (std::size_t offset = 0; offset + 4 <= len; offset += 4) {
        int32_t id;
        std::memcpy(&id, mem.data() + offset, sizeof id);
        if (id == 0) continue;
        if (const auto object = macclient->FindObjectByUniqueID(id))
            return cfstring(object->StringProperty(kMIDIPropertyName));
    }
    return {};
}

void CorePorts::open(Port port) {
    QComboBox* list = port == Port::Input ? view_.inputs : view_.outputs;
    if (chosenRow(list) == -1)
        platform::desktop().messageBox(port == Port::Input ? "Please select an input device."
                                                           : "Please select an output device.");
    else
        setOpen(port, port == Port::Input ? macopenmidiin() : macopenmidiout(chosenRow(list)));
    list->setEnabled(!isOpen(port));
}

void CorePorts::close(Port port) {
    if (port == Port::Input && isOpen(port)) ++macinputgaps;
    setOpen(port, false);
    if (port == Port::Output) {
        if (macoutport && maccurrentdest) macoutport->DisconnectDestination(maccurrentdest);
        maccurrentdest = nullptr;
    }
    (port == Port::Input ? view_.inputs : view_.outputs)->setEnabled(true);
}

std::pair<int32_t, int32_t> CorePorts::lost() const {
    if (!macclient) return {0, 0};
    return {macclient->DataLost(), macclient->EventsLost()};
}

quorel::LinkFacts CorePorts::link() const {
    quorel::LinkFacts f;
    f.output = outputIdentity();
    f.inputOpen = isOpen(Port::Input);
    f.inputGaps = inputGaps();
    const auto [data, events] = lost();
    f.dataLost = data;
    f.eventsLost = events;
    // The sequencer hands a message to the port it is addressed to at once, or refuses it.
    f.road = quorel::Road::Sequencer;
    return f;
}

uint64_t CorePorts::outputIdentity() const {
    if (!isOpen(Port::Output) || !macoutport || !maccurrentdest) return 0;
    return macoutport->DestinationIdentity(maccurrentdest);
}

bool CorePorts::portWentAway(uint64_t identity) const {
    return identity != 0 && (!macclient || macclient->IdentityWentAway(identity));
}

std::vector<std::string> CorePorts::otherSenders() const {
    std::vector<std::string> out;
    if (!isOpen(Port::Output) || !macoutport || !maccurrentdest) return out;
    for (const auto& writer : macoutport->OtherWriters(maccurrentdest))
        out.push_back(portrow(writer));
    return out;
}

uint64_t CorePorts::inputGaps() const {
    return macinputgaps + (macclient ? macclient->InputGaps() : 0);
}

void CorePorts::release() {
    macinport.reset();
    macoutport.reset();
    maccurrentsource.reset();
    maccurrentdest.reset();
    macrealsources.clear();
    macrealDestinations.clear();
    macinsources.clear();
    macclient.reset();
}

bool CorePorts::macopenmidiin() {
    const int32_t i = chosenRow(view_.inputs);
    if (i < 0 || static_cast<std::size_t>(i) >= macrealsources.size()) {
        maccurrentsource = nullptr;
        view_.inputs->setEnabled(true);
        return false;
    }
    const auto source = macrealsources[static_cast<std::size_t>(i)];
    int32_t error = kCoreBadPort;
    if (macinport) {
        macinport->ConnectSource(source);
        error = macinport->Lasterror();
    }
    view_.inLog->insertTop("inport.connectSource " + std::to_string(error));
    // Only a source that is connected opens the input; a failed connect leaves it closed.
    maccurrentsource = error == 0 ? source : nullptr;
    if (maccurrentsource && std::none_of(macinsources.begin(), macinsources.end(),
                                         [&](auto& e) { return e->Handle() == source->Handle(); }))
        macinsources.push_back(source);
    return maccurrentsource != nullptr;
}

bool CorePorts::macopenmidiout(int32_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= macrealDestinations.size()) {
        maccurrentdest = nullptr;
        view_.outputs->setEnabled(true);
        return false;
    }
    const auto destination = macrealDestinations[static_cast<std::size_t>(index)];
    // A device's port hears only the ports subscribed to it: the output port subscribes to the
    // destination it sends to, and the row shows how that went.
    int32_t error = kCoreBadPort;
    if (macoutport && macoutport->Handle()) {
        macoutport->ConnectDestination(destination);
        error = macoutport->Lasterror();
    }
    view_.outLog->insertTop("outport.connectSource " + std::to_string(error));
    // Sends that no device would hear leave the output closed.
    maccurrentdest = error == 0 ? destination : nullptr;
    return maccurrentdest != nullptr;
}

bool CorePorts::macoutlong(const MidiMessageBlock& block) {
    if (!isOpen(Port::Output)) {
        platform::desktop().messageBox("Midi Output Not Open");
        return false;
    }
    MIDISysexSendRequestKit request;
    request.Data = block;
    request.Destination = maccurrentdest;
    request.Length = static_cast<int32_t>(block.size());
    request.Send();
    if (request.Lasterror() != 0) {
        macsendrefused(request.Lasterror());
        macmidierror(0, request.Lasterror());
        return false;
    }
    return true;
}

void CorePorts::macoutshort(const MidiMessageBlock& block) {
    auto packet = std::make_shared<MidiPacketKit>(block);
    MidiPacketListKit list;
    if (!list.FillList({packet})) platform::desktop().messageBox("packs bad");
    if (isOpen(Port::Output) && macclient) {
        macclient->Send(macoutport, maccurrentdest, list);
        // A message the service refused is told, as a refused long one is.
        if (const int32_t error = macclient->Lasterror()) {
            macsendrefused(error);
            macmidierror(0, error);
        }
    } else {
        platform::desktop().messageBox("Midi Output Not Open");
    }
}

void CorePorts::macmidierror(int32_t kind, int32_t error) {
    std::string text = std::to_string(error);
    if (kind == 0)
        text += error == 1 ? ": Output In Use" : ": Output unknown";
    else
        text += error == 4 ? ": Input In Use" : ": Input unknown";
    platform::desktop().messageBox(text);
}

void CorePorts::macnotify(const MidiNotificationKit& n) {
    if (n.kind == MidiNotificationKit::ServiceLost) {
        macservicelost = true;
        std::string row = "MIDI server went away";
        if (n.error) row += std::string(" (") + std::strerror(-n.error) + ")";
        view_.inLog->append(row);
        macinputgone({});
        macoutputgone({});
        return;
    }
    const bool connectionOnly = n.kind == MidiNotificationKit::ConnectionRemoved;
    // The source stays the one of the last open while the lamp is off, so only a lit lamp
    // closes; a connection counts only when it is the port's own.
    auto names = [&](const std::shared_ptr<MidiEndpointKit>& e,
                     const std::shared_ptr<MidiPortKit>& port) {
        return e && e->Handle() == n.endpoint &&
               (!connectionOnly || (port && port->Handle() == n.port));
    };
    if (isOpen(Port::Input) && names(maccurrentsource, macinport))
        macinputgone(goneRow(true, connectionOnly, maccurrentsource));
    if (isOpen(Port::Output) && names(maccurrentdest, macoutport))
        macoutputgone(goneRow(false, connectionOnly, maccurrentdest));
}

void CorePorts::macinputgone(const std::string& why) {
    if (!isOpen(Port::Input)) return;
    ++macinputgaps;
    if (!why.empty()) view_.inLog->append(why);
    view_.inLog->append("Input: Closed");
    setOpen(Port::Input, false);
    view_.inputs->setEnabled(true);
}

void CorePorts::macoutputgone(const std::string& why) {
    if (!isOpen(Port::Output)) return;
    if (!why.empty()) view_.outLog->append(why);
    view_.outLog->append("Output: Close");
    setOpen(Port::Output, false);
    // The port forgets the destination, as a closed output's does.
    if (macoutport && maccurrentdest) macoutport->DisconnectDestination(maccurrentdest);
    maccurrentdest = nullptr;
    view_.outputs->setEnabled(true);
}

void CorePorts::macsendrefused(int32_t error) {
    if ((error == kCoreNoConnection || error == kCoreUnknownEndpoint) && maccurrentdest)
        macoutputgone(goneRow(false, error == kCoreNoConnection, maccurrentdest));
}
