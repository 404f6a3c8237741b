#pragma once
// CoreMIDI-style MIDI classes: a client with ports, the service's sources and destinations,
// packets and system-exclusive send requests. The service behind them is the core back-end
// installed in midikit::state() (the ALSA sequencer by default, a loopback in tests).
//
// Objects are shared (std::shared_ptr), as the port layer keeps counted references. A client's
// connection to the service lasts as long as the MidiClientKit object: when it goes, its ports,
// connections and subscriptions go too. Every received packet list reaches
// MidiPortKit::Event_Read on the Qt main thread, in arrival order, and what the service announces
// about the endpoints (one went away, a connection was removed) reaches
// MidiClientKit::Event_Notify in the same order. Nothing here waits on the service for long.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/memoryblock.h"

namespace midikit {

class CoreSession;

// The largest system-exclusive message the kit sends; a longer one is refused.
inline constexpr std::size_t kMaxSysex = 16384;

// Error numbers the kit itself gives (back-ends may also pass a negative errno through).
enum CoreError : int32_t {
    kCoreNoError = 0,
    kCoreBadParam = -50,           // a missing or malformed argument
    kCoreNoClient = -10830,        // no service or the client was never made
    kCoreBadPort = -10831,         // the port does not belong to a live client
    kCoreNoConnection = -10833,    // the port's connection to the destination was removed
    kCoreUnknownEndpoint = -10834, // the endpoint no longer exists
    kCoreSendFailed = -10837,      // the service refused the data
    kCoreTooLong = -10840,         // system-exclusive message longer than kMaxSysex
};

enum class PropertyKey { Name, Model, ConnectionUniqueID };
inline constexpr PropertyKey kMIDIPropertyName = PropertyKey::Name;
inline constexpr PropertyKey kMIDIPropertyModel = PropertyKey::Model;
inline constexpr PropertyKey kMIDIPropertyConnectionUniqueID = PropertyKey::ConnectionUniqueID;

class CFStringKit {
  public:
    explicit CFStringKit(std::string text) : text_(std::move(text)) {}
    const std::string& Str() const { return text_; }

  private:
    std::string text_;
};
std::shared_ptr<CFStringKit> NewCFStringKit(std::string_view text);

class CFBinaryDataKit {
  public:
    explicit CFBinaryDataKit(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    int32_t Len() const { return static_cast<int32_t>(bytes_.size()); }
    platform::MemoryBlock Mem() const {
        return platform::MemoryBlock(std::span<const uint8_t>(bytes_));
    }

  private:
    std::vector<uint8_t> bytes_;
};

// What a back-end reports about one object (endpoint, port or device).
struct ObjectInfo {
    uint32_t ref = 0; // the service's reference, never 0 for a real object
    std::optional<std::string> name;
    std::optional<std::string> model;
    // Consecutive 4-byte unique IDs in native byte order (a plain int32 read gives each back).
    std::optional<std::vector<uint8_t>> connectionIds;
};

class MidiObjectKit {
  public:
    MidiObjectKit() = default;
    MidiObjectKit(std::shared_ptr<CoreSession> session, ObjectInfo info);
    virtual ~MidiObjectKit();

    uint32_t Handle() const { return info_.ref; }
    int32_t Lasterror() const { return lasterror_; }
    // nullptr when the object has no such property (or it is not text / not data).
    std::shared_ptr<CFStringKit> StringProperty(PropertyKey key) const;
    std::shared_ptr<CFBinaryDataKit> BinaryProperty(PropertyKey key) const;

  protected:
    std::shared_ptr<CoreSession> session_;
    ObjectInfo info_;
    int32_t lasterror_ = 0;
    friend class MidiClientKit;
    friend class MidiPortKit;
    friend class MIDISysexSendRequestKit;
};

class MidiEndpointKit : public MidiObjectKit {
  public:
    using MidiObjectKit::MidiObjectKit;
};

class MidiPacketKit {
  public:
    MidiPacketKit() = default;
    explicit MidiPacketKit(platform::MemoryBlock data) : data_(std::move(data)) {}
    const platform::MemoryBlock& DataMemory() const { return data_; }
    void setDataMemory(platform::MemoryBlock data) { data_ = std::move(data); }
    // No time stamp means "send at once"; the kit sends everything at once.
    std::optional<uint64_t> TimeStamp;

  private:
    platform::MemoryBlock data_;
};

class MidiPacketListKit {
  public:
    int32_t Count() const { return static_cast<int32_t>(packets_.size()); }
    // nullptr outside 0..Count()-1.
    std::shared_ptr<MidiPacketKit> Item(int32_t i) const;
    // Replaces the list's packets; false (list unchanged) when a packet is missing or a
    // packet has no bytes.
    bool FillList(const std::vector<std::shared_ptr<MidiPacketKit>>& packets);

  private:
    std::vector<std::shared_ptr<MidiPacketKit>> packets_;
};

class MidiPortKit : public MidiObjectKit, public std::enable_shared_from_this<MidiPortKit> {
  public:
    MidiPortKit() = default;
    // From then on the source's data reaches Event_Read; connections pile up. The source is
    // found by its model and name, so one that came back under another reference is connected
    // there (and the endpoint object follows it), and one whose place another program took is
    // not. The port takes only what comes through its connections, whoever else writes to it.
    void ConnectSource(const std::shared_ptr<MidiEndpointKit>& source);
    void DisconnectSource(const std::shared_ptr<MidiEndpointKit>& source);
    // An output port takes the destination as its own until DisconnectDestination or the end
    // of its client: a destination in front of a device hears only such ports (a kernel
    // client opens its device only for a subscriber). Found by name as ConnectSource finds its
    // source; once the connection is removed, sends to it are refused (kCoreNoConnection).
    void ConnectDestination(const std::shared_ptr<MidiEndpointKit>& destination);
    void DisconnectDestination(const std::shared_ptr<MidiEndpointKit>& destination);
    // Which incarnation of the destination this output port's connection reaches: equal while
    // that port lives (also across a disconnect and a connect), different once it went, even
    // for a newcomer of the same names at its reference; 0 without a connection.
    uint64_t DestinationIdentity(const std::shared_ptr<MidiEndpointKit>& destination) const;
    // The other programs' ports that write to the destination too (subscribed to it), each with
    // its name and model; none of this client's. Never waits on the service.
    std::vector<std::shared_ptr<MidiEndpointKit>>
    OtherWriters(const std::shared_ptr<MidiEndpointKit>& destination) const;
    // The Read event: one received packet list, on the Qt main thread, in arrival order.
    virtual void Event_Read(const std::shared_ptr<MidiEndpointKit>& source,
                            const MidiPacketListKit& packets);

  private:
    // Whether this port and the endpoint can be used; else Lasterror says why.
    bool ready(const std::shared_ptr<MidiEndpointKit>& endpoint);
    // The endpoint found by name where the service has it now; false (Lasterror set) when gone.
    bool locate(const std::shared_ptr<MidiEndpointKit>& endpoint, bool source);
    void deliver(uint32_t source, std::vector<std::vector<uint8_t>> packets);
    friend class MidiClientKit;
};

// What the service told a client about the endpoints it uses (CoreMIDI's notifications, as
// far as this kit has them). References compare with Handle() of endpoints and ports.
struct MidiNotificationKit {
    enum Kind {
        EndpointRemoved,   // a source or destination went away
        ConnectionRemoved, // a connection of one of the client's ports was removed
        ServiceLost,       // the client no longer hears the MIDI service; a refresh starts anew
    } kind;
    uint32_t endpoint = 0; // the endpoint that went, or the other side of the connection
    uint32_t port = 0;     // ConnectionRemoved: the client's own port
    int32_t error = 0;     // ServiceLost: the system's error number, 0 when none is known
};

class MidiClientKit : public MidiObjectKit {
  public:
    MidiClientKit() = default;
    ~MidiClientKit() override;
    MidiClientKit(const MidiClientKit&) = delete;
    MidiClientKit& operator=(const MidiClientKit&) = delete;
    // Opens a client of the installed core back-end; afterwards Handle() is 0 exactly when
    // no client exists, and Lasterror() tells why.
    void Init(const std::shared_ptr<CFStringKit>& name);
    void CreateOutputPort(const std::shared_ptr<CFStringKit>& name,
                          const std::shared_ptr<MidiPortKit>& port);
    void CreateInputPort(const std::shared_ptr<CFStringKit>& name,
                         const std::shared_ptr<MidiPortKit>& port);

    // Each count takes a fresh snapshot of the service; Get* index into the last snapshot.
    int32_t NumberOfDestinations();
    int32_t NumberOfSources();
    std::shared_ptr<MidiEndpointKit> GetDestination(int32_t i);
    std::shared_ptr<MidiEndpointKit> GetSource(int32_t i);
    // nullptr for 0 or an ID that names nothing.
    std::shared_ptr<MidiObjectKit> FindObjectByUniqueID(int32_t id);
    // Sends each packet, in order, to the destination; Lasterror() holds the first failure.
    void Send(const std::shared_ptr<MidiPortKit>& port,
              const std::shared_ptr<MidiEndpointKit>& destination,
              const MidiPacketListKit& packets);
    // Received data the service had to drop, over every client of this process: whole
    // system-exclusive messages, and other messages and overruns of a client's input queue.
    int32_t DataLost() const;
    int32_t EventsLost() const;
    // How often an input port of this process may have missed what its sources sent (an
    // overrun, a message dropped for lack of room); it only grows.
    uint64_t InputGaps() const;
    // True once the port of a DestinationIdentity went, or may have gone unheard; false for 0.
    bool IdentityWentAway(uint64_t identity) const;
    // A notification of the service, on the Qt main thread, in order with the received data.
    virtual void Event_Notify(const MidiNotificationKit&) {}

  private:
    void createPort(const std::shared_ptr<CFStringKit>& name,
                    const std::shared_ptr<MidiPortKit>& port, bool input);
    std::vector<ObjectInfo> sources_, destinations_;
    bool sourcesListed_ = false, destinationsListed_ = false;
};

// One system-exclusive send; the data are copied when Send is called, so nothing the caller
// holds needs to outlive it. It goes from the client that listed the destination, or, once that
// client has been replaced, from the newest client that is open.
class MIDISysexSendRequestKit {
  public:
    platform::MemoryBlock Data;
    std::shared_ptr<MidiEndpointKit> Destination;
    int32_t Length = 0;
    void Send();
    int32_t Lasterror() const { return lasterror_; }

  private:
    int32_t lasterror_ = 0;
};

} // namespace midikit
