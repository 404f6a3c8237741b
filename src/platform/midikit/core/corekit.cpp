/*
 * Wraps a CoreSession in the kit's MIDI objects. A client opens its session from the core service.
 * Ports created on that session route incoming packets back through deliver into Event_Read.
 * Connects, sends and lookups pass through to the session, and each failure is stored in
 * lasterror_. Endpoint lists are cached per client and re-read by the Number calls. A process-wide
 * list of weak session pointers lets a system-exclusive request whose own client has closed go out
 * through the newest client still open.
 */
#include "platform/midikit/core/corekit.h"

#include "platform/midikit/core/coreservice.h"
#include "platform/midikit/kit.h"

namespace midikit {

namespace {
// Every client opened by this process, newest last; a system-exclusive send to a destination
// listed by a client that has since been replaced goes from the newest one still open.
std::vector<std::weak_ptr<CoreSession>>& clients() {
    // A function-local static built on first call; its weak pointers never keep a closed or
    // released session alive.
    static std::vector<std::weak_ptr<CoreSession>> list;
    return list;
}

std::shared_ptr<CoreSession> newestOpenClient() {
    auto& list = clients();
    // Pruning drops every entry whose session is gone or closed, so the back is the newest open
    // one: [A closed, B open, C released] becomes [B] and B is returned.
    std::erase_if(list, [](const auto& w) {
        auto s = w.lock();
        return !s || !s->isOpen();
    });
    return list.empty() ? nullptr : list.back().lock();
}
} // namespace

std::shared_ptr<CFStringKit> NewCFStringKit(std::string_view text) {
    return std::make_shared<CFStringKit>(std::string(text));
}

MidiObjectKit::MidiObjectKit(std::shared_ptr<CoreSession> session, ObjectInfo info)
    : session_(std::move(session)), info_(std::move(info)) {}

MidiObjectKit::~MidiObjectKit() = default;

// Only Name and Model are string properties; any other key, or one whose value is unset, gives
// null.
std::shared_ptr<CFStringKit> MidiObjectKit::StringProperty(PropertyKey key) const {
    const std::optional<std::string>* v = nullptr;
    if (key == PropertyKey::Name) v = &info_.name;
    if (key == PropertyKey::Model) v = &info_.model;
    if (!v || !*v) return nullptr;
    return std::make_shared<CFStringKit>(**v);
}

std::shared_ptr<CFBinaryDataKit> MidiObjectKit::BinaryProperty(PropertyKey key) const {
    // ConnectionUniqueID is the only binary property, and it is null while the ids are unset.
    if (key != PropertyKey::ConnectionUniqueID || !info_.connectionIds) return nullptr;
    return std::make_shared<CFBinaryDataKit>(*info_.connectionIds);
}

std::shared_ptr<MidiPacketKit> MidiPacketListKit::Item(int32_t i) const {
    // An out-of-range index, including any index into an empty list, gives null.
    if (i < 0 || i >= Count()) return nullptr;
    return packets_[static_cast<std::size_t>(i)];
}

// All or nothing: one null or empty packet rejects the whole list and leaves the earlier packets
// in place.
bool MidiPacketListKit::FillList(const std::vector<std::shared_ptr<MidiPacketKit>>& packets) {
    for (const auto& p : packets)
        if (!p || p->DataMemory().empty()) return false;
    packets_ = packets;
    return true;
}

// The check shared by connects and disconnects. The port needs a session and a nonzero ref, else
// kCoreBadPort; the endpoint needs a nonzero handle, else kCoreBadParam. lasterror_ is touched
// only on failure.
bool MidiPortKit::ready(const std::shared_ptr<MidiEndpointKit>& endpoint) {
    if (!session_ || !info_.ref) {
        lasterror_ = kCoreBadPort;
        return false;
    }
    if (!endpoint || !endpoint->Handle()) {
        lasterror_ = kCoreBadParam;
        return false;
    }
    return true;
}

// The session looks the endpoint up again on the given side and its stored ref is overwritten with
// the one found. A failed lookup reads as kCoreUnknownEndpoint while the session is open and
// kCoreNoClient once it has closed.
bool MidiPortKit::locate(const std::shared_ptr<MidiEndpointKit>& endpoint, bool source) {
    if (!ready(endpoint)) return false;
    const auto now = session_->locate(endpoint->info_, source);
    if (!now) {
        lasterror_ = session_->isOpen() ? kCoreUnknownEndpoint : kCoreNoClient;
        return false;
    }
    endpoint->info_.ref = now->ref;
    return true;
}

void MidiPortKit::ConnectSource(const std::shared_ptr<MidiEndpointKit>& source) {
    if (locate(source, true)) lasterror_ = session_->connectSource(info_.ref, source->Handle());
}

void MidiPortKit::ConnectDestination(const std::shared_ptr<MidiEndpointKit>& destination) {
    if (locate(destination, false))
        lasterror_ = session_->connectDestination(info_.ref, destination->Handle());
}

// Disconnects skip the fresh lookup that connects make and use the endpoint's handle as it stands.
void MidiPortKit::DisconnectSource(const std::shared_ptr<MidiEndpointKit>& source) {
    if (ready(source)) lasterror_ = session_->disconnectSource(info_.ref, source->Handle());
}

void MidiPortKit::DisconnectDestination(const std::shared_ptr<MidiEndpointKit>& destination) {
    if (ready(destination))
        lasterror_ = session_->disconnectDestination(info_.ref, destination->Handle());
}

uint64_t
MidiPortKit::DestinationIdentity(const std::shared_ptr<MidiEndpointKit>& destination) const {
    // 0 stands for no identity here, and IdentityWentAway answers false for it.
    if (!session_ || !info_.ref || !destination || !destination->Handle()) return 0;
    return session_->identity(info_.ref, destination->Handle());
}

std::vector<std::shared_ptr<MidiEndpointKit>>
MidiPortKit::OtherWriters(const std::shared_ptr<MidiEndpointKit>& destination) const {
    std::vector<std::shared_ptr<MidiEndpointKit>> out;
    if (!session_ || !info_.ref || !destination || !destination->Handle()) return out;
    for (auto& info : session_->otherWriters(destination->Handle()))
        out.push_back(std::make_shared<MidiEndpointKit>(session_, std::move(info)));
    return out;
}

// Does nothing by default; an override receives each batch that deliver builds.
void MidiPortKit::Event_Read(const std::shared_ptr<MidiEndpointKit>&, const MidiPacketListKit&) {}

void MidiPortKit::deliver(uint32_t source, std::vector<std::vector<uint8_t>> packets) {
    std::vector<std::shared_ptr<MidiPacketKit>> items;
    items.reserve(packets.size());
    // Empty packets are dropped first because FillList would reject the whole list over one of
    // them; a batch of only empty packets still arrives, as an empty list.
    for (auto& p : packets)
        if (!p.empty())
            items.push_back(std::make_shared<MidiPacketKit>(
                platform::MemoryBlock(std::span<const uint8_t>(p))));
    MidiPacketListKit list;
    list.FillList(items);
    ObjectInfo info;
    info.ref = source;
    // The source is wrapped in a fresh endpoint that carries only its ref, with no name or model.
    auto src = std::make_shared<MidiEndpointKit>(session_, std::move(info));
    Event_Read(src, list);
}

MidiClientKit::~MidiClientKit() {
    if (session_) session_->close();
}

// Any earlier session is closed and dropped first, so a failed Init leaves the client with none;
// the error is the service's code, or kCoreNoClient when it gave none or there is no service.
void MidiClientKit::Init(const std::shared_ptr<CFStringKit>& name) {
    if (session_) session_->close();
    session_.reset();
    info_ = ObjectInfo{};
    int32_t err = 0;
    auto service = coreService();
    auto session = service ? service->openClient(name ? name->Str() : std::string(), err) : nullptr;
    if (!session || !session->handle()) {
        lasterror_ = err ? err : kCoreNoClient;
        return;
    }
    session_ = std::move(session);
    // The session ends before this object does (its destructor closes it), and a closed session
    // raises nothing.
    session_->setNoticeHandler([this](const CoreNotice& n) {
        // Starts as ServiceLost and changes only for the two known kinds, so any other notice kind
        // reaches Event_Notify as ServiceLost.
        MidiNotificationKit note{MidiNotificationKit::ServiceLost, n.endpoint, n.port, n.error};
        if (n.kind == CoreNotice::EndpointGone) note.kind = MidiNotificationKit::EndpointRemoved;
        if (n.kind == CoreNotice::ConnectionGone)
            note.kind = MidiNotificationKit::ConnectionRemoved;
        Event_Notify(note);
    });
    // Registered for the system-exclusive fallback in newestOpenClient.
    clients().push_back(session_);
    info_.ref = session_->handle();
    info_.name = name ? name->Str() : std::string();
    lasterror_ = 0;
}

void MidiClientKit::createPort(const std::shared_ptr<CFStringKit>& name,
                               const std::shared_ptr<MidiPortKit>& port, bool input) {
    if (!session_) {
        lasterror_ = kCoreNoClient;
        return;
    }
    if (!port) {
        lasterror_ = kCoreBadParam;
        return;
    }
    PacketHandler onRead;
    // Output ports get an empty handler. The input handler holds the port weakly, so packets
    // arriving after the port is released are dropped and the session never keeps the port alive.
    if (input) {
        std::weak_ptr<MidiPortKit> weak = port;
        onRead = [weak](uint32_t source, Packets packets) {
            if (auto p = weak.lock()) p->deliver(source, std::move(packets));
        };
    }
    int32_t err = 0;
    std::string text = name ? name->Str() : std::string();
    uint32_t ref = session_->createPort(text, input, std::move(onRead), err);
    // The port is reset and bound to this session even when creation fails; its ref is then 0, so
    // ready later reports kCoreBadPort for it.
    port->session_ = session_;
    port->info_ = ObjectInfo{};
    port->info_.ref = ref;
    port->info_.name = text;
    // A zero ref takes the session's error, or kCoreBadPort when the session gave none; the client
    // copies the port's result.
    port->lasterror_ = ref ? 0 : (err ? err : kCoreBadPort);
    lasterror_ = port->lasterror_;
}

void MidiClientKit::CreateOutputPort(const std::shared_ptr<CFStringKit>& name,
                                     const std::shared_ptr<MidiPortKit>& port) {
    createPort(name, port, false);
}

void MidiClientKit::CreateInputPort(const std::shared_ptr<CFStringKit>& name,
                                    const std::shared_ptr<MidiPortKit>& port) {
    createPort(name, port, true);
}

// Each call re-reads the session's list. GetDestination lists only when nothing has been listed
// yet, so its indices refer to the latest listing.
int32_t MidiClientKit::NumberOfDestinations() {
    destinations_ = session_ ? session_->endpoints(false) : std::vector<ObjectInfo>{};
    destinationsListed_ = true;
    return static_cast<int32_t>(destinations_.size());
}

int32_t MidiClientKit::NumberOfSources() {
    sources_ = session_ ? session_->endpoints(true) : std::vector<ObjectInfo>{};
    sourcesListed_ = true;
    return static_cast<int32_t>(sources_.size());
}

std::shared_ptr<MidiEndpointKit> MidiClientKit::GetDestination(int32_t i) {
    if (!destinationsListed_) NumberOfDestinations();
    if (i < 0 || i >= static_cast<int32_t>(destinations_.size())) return nullptr;
    return std::make_shared<MidiEndpointKit>(session_, destinations_[static_cast<std::size_t>(i)]);
}

std::shared_ptr<MidiEndpointKit> MidiClientKit::GetSource(int32_t i) {
    if (!sourcesListed_) NumberOfSources();
    if (i < 0 || i >= static_cast<int32_t>(sources_.size())) return nullptr;
    return std::make_shared<MidiEndpointKit>(session_, sources_[static_cast<std::size_t>(i)]);
}

std::shared_ptr<MidiObjectKit> MidiClientKit::FindObjectByUniqueID(int32_t id) {
    if (!session_ || id == 0) return nullptr;
    auto info = session_->findObject(id);
    if (!info) return nullptr;
    return std::make_shared<MidiObjectKit>(session_, std::move(*info));
}

void MidiClientKit::Send(const std::shared_ptr<MidiPortKit>& port,
                         const std::shared_ptr<MidiEndpointKit>& destination,
                         const MidiPacketListKit& packets) {
    if (!session_) {
        lasterror_ = kCoreNoClient;
        return;
    }
    if (!port || !port->Handle() || !destination || !destination->Handle()) {
        lasterror_ = kCoreBadParam;
        return;
    }
    // The port may come from a newer client than the destination: ports and endpoints name
    // service-wide objects, so the port's own client does the sending.
    auto session = port->session_ ? port->session_ : session_;
    lasterror_ = 0;
    // Packets go one at a time and sending carries on past failures; lasterror_ keeps the first
    // error, so if packets 2 and 4 fail with different codes, packet 2's code stays.
    for (int32_t i = 0; i < packets.Count(); ++i) {
        // Item cannot be null here, since i stays within Count.
        const auto& block = packets.Item(i)->DataMemory();
        int32_t err = session->send(port->Handle(), destination->info_, block.bytes());
        if (err && !lasterror_) lasterror_ = err;
    }
}

// The loss counters belong to the core service and not to this client; 0 when there is no service.
int32_t MidiClientKit::DataLost() const {
    auto service = coreService();
    return service ? service->losses()->data.load() : 0;
}

int32_t MidiClientKit::EventsLost() const {
    auto service = coreService();
    return service ? service->losses()->events.load() : 0;
}

uint64_t MidiClientKit::InputGaps() const {
    auto service = coreService();
    return service ? service->losses()->gaps.load() : 0;
}

// A client without a session reports every nonzero identity as gone.
bool MidiClientKit::IdentityWentAway(uint64_t identity) const {
    if (identity == 0) return false;
    // Another client's identities are not this one's to vouch for.
    return !session_ || session_->wentAway(identity);
}

void MIDISysexSendRequestKit::Send() {
    // Length must be positive and within Data; only after that is it checked against kMaxSysex,
    // which gives kCoreTooLong.
    if (!Destination || !Destination->session_ || !Destination->Handle() || Length <= 0 ||
        static_cast<std::size_t>(Length) > Data.size()) {
        lasterror_ = kCoreBadParam;
        return;
    }
    if (static_cast<std::size_t>(Length) > kMaxSysex) {
        lasterror_ = kCoreTooLong;
        return;
    }
    // A closed destination session falls back to the newest open client, whichever client listed
    // the destination.
    auto session = Destination->session_->isOpen() ? Destination->session_ : newestOpenClient();
    if (!session) {
        lasterror_ = kCoreNoClient;
        return;
    }
    // Port 0 is passed because this request has no port of its own; only the first Length bytes of
    // Data are sent.
    lasterror_ =
        session->send(0, Destination->info_, Data.bytes().first(static_cast<std::size_t>(Length)));
}

} // namespace midikit
