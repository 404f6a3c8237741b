// The CoreMIDI-style back-end of the ports window: listing, opening, sending, and the input
// port that hands every received packet to the protocol core.
#include <QComboBox>
#include <QPointer>
#include <algorithm>
#include <cstring>
#include <exception>

#include "controls/kelkey.h"
#include "midiports/midiio.h"
#include "midiports/trafficlog.h"
#include "platform/desktop.h"
#include "protocol/midisr.h"

using namespace midikit;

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

std::string midiio::cfstring(const std::shared_ptr<CFStringKit>& s) {
    if (!s) return {};
    try {
        return s->Str();
    } catch (const std::exception&) {
        return {};
    }
}

namespace {

// The window's client: the service's notifications go to the window that made it.
class mymacmidiclient final : public MidiClientKit {
  public:
    explicit mymacmidiclient(midiio& window) : window_(&window) {}
    void Event_Notify(const MidiNotificationKit& n) override {
        if (window_) window_->macnotify(n);
    }

  private:
    QPointer<midiio> window_;
};

// A port list's row for the endpoint, without its device.
std::string portrow(const std::shared_ptr<MidiEndpointKit>& e) {
    return midiio::cfstring(e->StringProperty(kMIDIPropertyModel)) + ":" +
           midiio::cfstring(e->StringProperty(kMIDIPropertyName));
}

// "Input: M:N went away", or "... disconnected" when only the program's connection went, as
// the devices of the other back-end say it.
std::string goneRow(bool input, bool connectionOnly, const std::shared_ptr<MidiEndpointKit>& e) {
    return (input ? "Input: " : "Output: ") + portrow(e) +
           (connectionOnly ? " disconnected" : " went away");
}

// Whether a port list holds an endpoint of the same model and name.
bool listedByName(const std::shared_ptr<MidiEndpointKit>& e,
                  const std::vector<std::shared_ptr<MidiEndpointKit>>& list) {
    auto text = [](const std::shared_ptr<MidiEndpointKit>& x, PropertyKey key) {
        return midiio::cfstring(x->StringProperty(key));
    };
    return std::any_of(list.begin(), list.end(), [&](const auto& x) {
        return text(x, kMIDIPropertyName) == text(e, kMIDIPropertyName) &&
               text(x, kMIDIPropertyModel) == text(e, kMIDIPropertyModel);
    });
}

} // namespace

void midiio::macrefreshmidi() {
    macclient = std::make_shared<mymacmidiclient>(*this);
    macclient->Init(NewCFStringKit("CoreMIDI"));
    if (macclient->Handle() == 0) {
        platform::desktop().messageBox("Couldn't create a MIDI Client...");
        requestQuit(1);
        // Nothing can be listed without a client; the program is on its way out.
        return;
    }
    macoutport = std::make_shared<MidiPortKit>();
    macclient->CreateOutputPort(NewCFStringKit("outport"), macoutport);
    if (macclient->Lasterror() != 0)
        platform::desktop().messageBox("MidiClient Init failed: " +
                                       std::to_string(macclient->Lasterror()));
    // The client before this one went with its subscription; sends to the open output go
    // through the new port, which a device hears only once it has subscribed. The destination
    // is found by name: if it went meanwhile, the output closes rather than reach whatever took
    // its place.
    else if (maccurrentdest && moutopen->lit) {
        macoutport->ConnectDestination(maccurrentdest);
        if (const int32_t error = macoutport->Lasterror())
            macoutputgone(goneRow(false, error != kCoreUnknownEndpoint, maccurrentdest));
    }
    macsetupdestinations();
    macinport = std::make_shared<mymacmidiport>();
    macclient->CreateInputPort(NewCFStringKit("inport"), macinport);
    if (macclient->Lasterror() != 0)
        platform::desktop().messageBox("MidiClient Init failed: " +
                                       std::to_string(macclient->Lasterror()));
    macsetupsources();
    // The client that heard of it is gone: a lit input whose source is no longer listed went
    // meanwhile.
    if (minopen->lit && maccurrentsource && !listedByName(maccurrentsource, macrealsources))
        macinputgone(goneRow(true, false, maccurrentsource));
}

namespace {

// One port list and its endpoint array, rebuilt together so row i names element i.
template <typename Get>
void fillPortList(midiio& w, QComboBox* list, std::vector<std::shared_ptr<MidiEndpointKit>>& array,
                  int32_t count, Get get) {
    array.clear();
    list->clear();
    for (int32_t i = 0; i < count; ++i) {
        auto endpoint = get(i);
        if (!endpoint) continue;
        const std::string name = midiio::cfstring(endpoint->StringProperty(kMIDIPropertyName));
        const std::string model = midiio::cfstring(endpoint->StringProperty(kMIDIPropertyModel));
        const std::string devices = w.macgetdevicenames(endpoint);
        std::string row = model + ":" + name;
        if (!devices.empty()) row += ":" + devices;
        list->addItem(QString::fromStdString(row));
        array.push_back(std::move(endpoint));
    }
    list->setCurrentIndex(array.empty() ? -1 : 0);
}

} // namespace

void midiio::macsetupdestinations() {
    const int32_t n = macclient->NumberOfDestinations();
    fillPortList(*this, MidiOut, macrealDestinations, n,
                 [this](int32_t i) { return macclient->GetDestination(i); });
}

void midiio::macsetupsources() {
    const int32_t n = macclient->NumberOfSources();
    fillPortList(*this, midiin, macrealsources, n,
                 [this](int32_t i) { return macclient->GetSource(i); });
}

std::string midiio::macgetdevicenames(const std::shared_ptr<MidiEndpointKit>& endpoint) {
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

void midiio::macminopen() {
    if (minopen->lit)
        minopen->setlit(false);
    else if (chosenRow(midiin) == -1)
        platform::desktop().messageBox("Please select an input device.");
    else
        minopen->setlit(macopenmidiin());
    midiin->setEnabled(!minopen->lit);
}

bool midiio::macopenmidiin() {
    const int32_t i = chosenRow(midiin);
    if (i < 0 || static_cast<std::size_t>(i) >= macrealsources.size()) {
        maccurrentsource = nullptr;
        midiin->setEnabled(true);
        return false;
    }
    const auto source = macrealsources[static_cast<std::size_t>(i)];
    int32_t error = kCoreBadPort;
    if (macinport) {
        macinport->ConnectSource(source);
        error = macinport->Lasterror();
    }
    inLog_->insertTop("inport.connectSource " + std::to_string(error));
    // Only a source that is connected opens the input; a failed connect leaves it closed.
    maccurrentsource = error == 0 ? source : nullptr;
    return maccurrentsource != nullptr;
}

void midiio::macmoutopen() {
    if (moutopen->lit) {
        moutopen->setlit(false);
        if (macoutport && maccurrentdest) macoutport->DisconnectDestination(maccurrentdest);
        maccurrentdest = nullptr;
    } else if (chosenRow(MidiOut) == -1) {
        platform::desktop().messageBox("Please select an output device.");
    } else {
        moutopen->setlit(macopenmidiout(chosenRow(MidiOut)));
    }
    MidiOut->setEnabled(!moutopen->lit);
}

bool midiio::macopenmidiout(int32_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= macrealDestinations.size()) {
        maccurrentdest = nullptr;
        MidiOut->setEnabled(true);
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
    outLog_->insertTop("outport.connectSource " + std::to_string(error));
    // Sends that no device would hear leave the output closed.
    maccurrentdest = error == 0 ? destination : nullptr;
    return maccurrentdest != nullptr;
}

bool midiio::macoutlong(const MidiMessageBlock& block) {
    if (!moutopen->lit) {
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

void midiio::macoutshort(const MidiMessageBlock& block) {
    auto packet = std::make_shared<MidiPacketKit>(block);
    MidiPacketListKit list;
    if (!list.FillList({packet})) platform::desktop().messageBox("packs bad");
    if (moutopen->lit && macclient) {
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

void midiio::macmidierror(int32_t kind, int32_t error) {
    std::string text = std::to_string(error);
    if (kind == 0)
        text += error == 1 ? ": Output In Use" : ": Output unknown";
    else
        text += error == 4 ? ": Input In Use" : ": Input unknown";
    platform::desktop().messageBox(text);
}

void midiio::macnotify(const MidiNotificationKit& n) {
    if (n.kind == MidiNotificationKit::ServiceLost) {
        std::string row = "MIDI server went away";
        if (n.error) row += std::string(" (") + std::strerror(-n.error) + ")";
        inLog_->append(row);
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
    if (minopen->lit && names(maccurrentsource, macinport))
        macinputgone(goneRow(true, connectionOnly, maccurrentsource));
    if (moutopen->lit && names(maccurrentdest, macoutport))
        macoutputgone(goneRow(false, connectionOnly, maccurrentdest));
}

void midiio::macinputgone(const std::string& why) {
    if (!minopen->lit) return;
    if (!why.empty()) inLog_->append(why);
    inLog_->append("Input: Closed");
    minopen->setlit(false);
    midiin->setEnabled(true);
}

void midiio::macoutputgone(const std::string& why) {
    if (!moutopen->lit) return;
    if (!why.empty()) outLog_->append(why);
    outLog_->append("Output: Close");
    moutopen->setlit(false);
    // The port forgets the destination, as a closed output's does.
    if (macoutport && maccurrentdest) macoutport->DisconnectDestination(maccurrentdest);
    maccurrentdest = nullptr;
    MidiOut->setEnabled(true);
}

void midiio::macsendrefused(int32_t error) {
    if ((error == kCoreNoConnection || error == kCoreUnknownEndpoint) && maccurrentdest)
        macoutputgone(goneRow(false, error == kCoreNoConnection, maccurrentdest));
}
