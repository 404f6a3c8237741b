#include "platform/midikit/core/alsa/alsasession.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "platform/midikit/core/alsa/alsacodec.h"
#include "platform/midikit/core/alsa/alsacore.h"
#include "platform/midikit/core/alsa/alsahandoff.h"
#include "platform/midikit/core/alsa/alsasubscriptions.h"

namespace midikit::alsa {

namespace {
void quiet(const char*, int, const char*, int, const char*, ...) {}
} // namespace

snd_seq_t* openSeq(int mode) {
    // alsa-lib reports a missing device on stderr; the caller reports it better.
    snd_lib_error_set_handler(quiet);
    snd_seq_t* seq = nullptr;
    int rc = snd_seq_open(&seq, "default", mode, SND_SEQ_NONBLOCK);
    snd_lib_error_set_handler(nullptr);
    return rc < 0 ? nullptr : seq;
}

namespace {

// Cells of a client's input pool: room for the kit's largest message (28 bytes a cell) a few
// times over. The kernel's own default leaves a message of 5600 bytes or more no room. The
// announcements' client gets as many: each announcement takes one.
constexpr int kInputPoolCells = 2000;
constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr int kInputNice = 10;
// How many drains announcements wait for the data that came before them, while more keeps
// coming.
constexpr int kHeldDrains = 4;

// A port of a client, as the sequencer has it now.
struct PortNow {
    std::string name, client;
    unsigned caps = 0;
};

// Port identities, never reused by any client of the process.
std::atomic<uint64_t> lastIdentity{0};

// What only the System client's announce port says; other programs may send events of any
// type anywhere.
bool fromSystem(const snd_seq_event_t& ev) {
    return ev.source.client == SND_SEQ_CLIENT_SYSTEM &&
           ev.source.port == SND_SEQ_PORT_SYSTEM_ANNOUNCE;
}

// Any program may write to a port that takes events, without a connection, and the kernel has
// no per-port say in that, only a client-wide filter of event types. So a session is two
// clients: the one with the ports takes only what comes through its own connections (the
// kernel marks those events with the client's queue), and a second one, which takes nothing
// but announcements, hears the System client; other programs' writes to it are refused before
// they take room in its queue. One thread reads both; what the System client announced goes to
// the main thread behind the data that came before it.
class AlsaSession : public CoreSession, public std::enable_shared_from_this<AlsaSession> {
  public:
    AlsaSession(snd_seq_t* seq, std::shared_ptr<CoreLosses> losses)
        : seq_(seq), losses_(std::move(losses)) {}
    ~AlsaSession() override { close(); }

    // Names both clients, sizes their buffers and input pools, and has the System client
    // announce to the second; 0, or the first failure's error number.
    int init(const std::string& name) {
        int rc = snd_seq_set_client_name(seq_, name.c_str());
        if (rc >= 0) rc = snd_seq_set_input_buffer_size(seq_, kBufferBytes);
        if (rc >= 0) rc = snd_seq_set_output_buffer_size(seq_, kBufferBytes);
        if (rc >= 0) rc = snd_seq_set_client_pool_input(seq_, kInputPoolCells);
        if (rc < 0) return rc;
        client_ = snd_seq_client_id(seq_);
        if (client_ < 0) return client_;
        // The kernel has a few dozen queues for every program together: without one the source's
        // address alone tells what came through a connection.
        queue_ = std::max(-1, snd_seq_alloc_named_queue(seq_, name.c_str()));

        announceSeq_ = openSeq(SND_SEQ_OPEN_INPUT);
        if (!announceSeq_) return -ENOENT;
        rc = snd_seq_set_client_name(announceSeq_, name.c_str());
        if (rc >= 0) rc = snd_seq_set_client_pool_input(announceSeq_, kInputPoolCells);
        for (int t = SND_SEQ_EVENT_CLIENT_START; rc >= 0 && t <= SND_SEQ_EVENT_PORT_UNSUBSCRIBED;
             ++t)
            rc = snd_seq_set_client_event_filter(announceSeq_, t);
        if (rc < 0) return rc;
        announceClient_ = snd_seq_client_id(announceSeq_);
        if (announceClient_ < 0) return announceClient_;
        // Other programs neither list this port nor can disconnect it.
        announce_ = snd_seq_create_simple_port(announceSeq_, "announce",
                                               SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                               SND_SEQ_PORT_TYPE_APPLICATION);
        if (announce_ < 0) return announce_;
        return snd_seq_connect_from(announceSeq_, announce_, SND_SEQ_CLIENT_SYSTEM,
                                    SND_SEQ_PORT_SYSTEM_ANNOUNCE);
    }

    // Starts the input thread. Without it the client hears nothing, neither data nor
    // announcements: that is told as a lost service, so open devices close visibly.
    void start() {
        stop_ = eventfd(0, EFD_CLOEXEC);
        if (stop_ >= 0) kick_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop_ < 0 || kick_ < 0) {
            lose(-errno);
            return;
        }
        try {
            thread_ = std::thread([this, weak = weak_from_this()] { run(weak); });
        } catch (const std::system_error& e) {
            lose(-e.code().value());
        }
    }

    uint32_t handle() const override { return client_ >= 0 ? addressRef(client_, 0) : 0; }
    bool isOpen() const override { return seq_ != nullptr; }
    void setNoticeHandler(NoticeHandler onNotice) override { onNotice_ = std::move(onNotice); }

    void close() override {
        if (!seq_) return;
        // The input thread looks at this between events and at its stop descriptor between
        // drains, so it ends within one drain whatever keeps arriving.
        stopping_ = true;
        if (thread_.joinable()) {
            const uint64_t one = 1;
            while (write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
            }
            thread_.join();
        }
        for (int* fd : {&stop_, &kick_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        handlers_.clear();
        onNotice_ = nullptr;
        connections_.clear();
        toldGone_.clear();
        handoff_.clear();
        {
            std::lock_guard lock(mutex_);
            held_.clear();
            incarnations_.clear();
            subscribedAt_.clear();
            // The kernel ends the clients' ports, connections and subscriptions with them.
            if (announceSeq_) snd_seq_close(announceSeq_);
            announceSeq_ = nullptr;
        }
        {
            std::lock_guard lock(acceptedMutex_);
            accepted_.clear();
        }
        snd_seq_close(seq_);
        seq_ = nullptr;
        outPort_ = -1;
    }

    uint32_t createPort(const std::string& name, bool input, PacketHandler onRead,
                        int32_t& err) override {
        if (!seq_) {
            err = kCoreNoClient;
            return 0;
        }
        unsigned caps = input ? (SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE)
                              : (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
        int port = snd_seq_create_simple_port(seq_, name.c_str(), caps,
                                              SND_SEQ_PORT_TYPE_MIDI_GENERIC |
                                                  SND_SEQ_PORT_TYPE_APPLICATION);
        if (port < 0) {
            err = port;
            return 0;
        }
        if (input)
            handlers_[port] = std::move(onRead);
        else if (outPort_ < 0)
            outPort_ = port;
        return addressRef(client_, port);
    }

    std::vector<ObjectInfo> endpoints(bool sources) override {
        std::vector<ObjectInfo> out;
        if (!seq_) return out;
        snd_seq_client_info_t* cinfo;
        snd_seq_port_info_t* pinfo;
        snd_seq_client_info_alloca(&cinfo);
        snd_seq_port_info_alloca(&pinfo);
        snd_seq_client_info_set_client(cinfo, -1);
        while (snd_seq_query_next_client(seq_, cinfo) >= 0) {
            int c = snd_seq_client_info_get_client(cinfo);
            if (c == SND_SEQ_CLIENT_SYSTEM || c == client_ || c == announceClient_) continue;
            snd_seq_port_info_set_client(pinfo, c);
            snd_seq_port_info_set_port(pinfo, -1);
            while (snd_seq_query_next_port(seq_, pinfo) >= 0) {
                if (!listed(snd_seq_port_info_get_capability(pinfo), sources)) continue;
                ObjectInfo info;
                int p = snd_seq_port_info_get_port(pinfo);
                info.ref = addressRef(c, p);
                info.name = snd_seq_port_info_get_name(pinfo);
                info.model = snd_seq_client_info_get_name(cinfo);
                info.connectionIds = connections(c, p, sources);
                out.push_back(std::move(info));
            }
        }
        return out;
    }

    std::optional<ObjectInfo> locate(const ObjectInfo& endpoint, bool source) override {
        if (!usable()) return std::nullopt;
        if (const auto now = portAt(endpoint.ref);
            now && listed(now->caps, source) && named(*now, endpoint))
            return endpoint;
        for (auto& info : endpoints(source))
            if (info.name == endpoint.name && info.model == endpoint.model) return info;
        return std::nullopt;
    }

    std::optional<ObjectInfo> findObject(int32_t id) override {
        uint32_t ref = static_cast<uint32_t>(id);
        if (!seq_ || (ref & 0xFFFF0000u) != 0x01000000u) return std::nullopt;
        snd_seq_port_info_t* pinfo;
        snd_seq_port_info_alloca(&pinfo);
        if (snd_seq_get_any_port_info(seq_, refClient(ref), refPort(ref), pinfo) < 0)
            return std::nullopt;
        ObjectInfo info;
        info.ref = ref;
        info.name = snd_seq_port_info_get_name(pinfo);
        return info;
    }

    int32_t connectSource(uint32_t inPort, uint32_t source) override {
        if (!usable()) return kCoreNoClient;
        const int port = refPort(inPort);
        // Taken before the first event can come through.
        {
            std::lock_guard lock(acceptedMutex_);
            accepted_.insert({port, source});
        }
        snd_seq_port_subscribe_t* sub;
        snd_seq_port_subscribe_alloca(&sub);
        const snd_seq_addr_t from = addrOf(source), to = addrOf(addressRef(client_, port));
        snd_seq_port_subscribe_set_sender(sub, &from);
        snd_seq_port_subscribe_set_dest(sub, &to);
        if (queue_ >= 0) {
            snd_seq_port_subscribe_set_queue(sub, queue_);
            snd_seq_port_subscribe_set_time_update(sub, 1);
        }
        int rc = snd_seq_subscribe_port(seq_, sub);
        // A source that is connected already stays connected: the input key pressed off and on
        // again with the same source is an open that succeeds, not a refused subscription. One
        // that another program made is replaced by ours, through which the input hears.
        if (rc == -EBUSY && !subscribed(port, source, false)) {
            rc = snd_seq_unsubscribe_port(seq_, sub);
            if (rc == 0 || rc == -ENOENT) rc = snd_seq_subscribe_port(seq_, sub);
        }
        if (rc < 0 && rc != -EBUSY) {
            if (!connected(port, source, false)) {
                std::lock_guard lock(acceptedMutex_);
                accepted_.erase({port, source});
            }
            return rc;
        }
        remember(port, source, false);
        return 0;
    }

    int32_t disconnectSource(uint32_t inPort, uint32_t source) override {
        const int port = refPort(inPort);
        std::erase_if(connections_, [&](const Connection& c) {
            return !c.output && c.port == port && c.other == source;
        });
        forget(port, source);
        {
            std::lock_guard lock(acceptedMutex_);
            accepted_.erase({port, source});
        }
        if (!usable()) return kCoreNoClient;
        return snd_seq_disconnect_from(seq_, port, refClient(source), refPort(source));
    }

    int32_t connectDestination(uint32_t outPort, uint32_t destination) override {
        if (!usable()) return kCoreNoClient;
        const int rc = snd_seq_connect_to(seq_, refPort(outPort), refClient(destination),
                                          refPort(destination));
        if (rc < 0 && rc != -EBUSY) return rc;
        remember(refPort(outPort), destination, true);
        // The System client has announced this very subscription by now: read up to there, the
        // identity is that of the port the subscription reached, whatever went before it.
        catchUp();
        return 0;
    }

    int32_t disconnectDestination(uint32_t outPort, uint32_t destination) override {
        std::erase_if(connections_, [&](const Connection& c) {
            return c.output && c.port == refPort(outPort) && c.other == destination;
        });
        forget(refPort(outPort), destination);
        if (!usable()) return kCoreNoClient;
        return snd_seq_disconnect_to(seq_, refPort(outPort), refClient(destination),
                                     refPort(destination));
    }

    uint64_t identity(uint32_t outPort, uint32_t destination) override {
        if (!usable()) return 0;
        const int port = refPort(outPort);
        std::lock_guard lock(mutex_);
        if (const auto it = subscribedAt_.find({port, destination});
            it != subscribedAt_.end() && alive(it->second))
            return it->second;
        if (!subscribed(port, destination, true)) return 0;
        // Announcements were missed since the subscription was made: the port it reaches is
        // vouched for from now on only.
        return subscribedAt_[{port, destination}] = current(destination);
    }

    bool wentAway(uint64_t identity) override {
        if (identity == 0) return false;
        if (!usable()) return true;
        std::lock_guard lock(mutex_);
        return !alive(identity);
    }

    std::vector<ObjectInfo> otherWriters(uint32_t destination) override {
        std::vector<ObjectInfo> out;
        if (!usable()) return out;
        for (const Subscription& s : subscriptionsOf(seq_, destination, true)) {
            if (ours(s.other)) continue;
            ObjectInfo info;
            info.ref = s.other;
            // One that went since the query is named by its address.
            const auto now = portAt(s.other);
            info.model = now ? now->client : std::to_string(refClient(s.other));
            info.name = now ? now->name : std::to_string(refPort(s.other));
            out.push_back(std::move(info));
        }
        return out;
    }

    int32_t send(uint32_t port, const ObjectInfo& destination,
                 std::span<const uint8_t> bytes) override {
        if (!usable()) return kCoreNoClient;
        int from = port ? refPort(port) : outPort_;
        if (from < 0) return kCoreBadPort;
        if (bytes.empty()) return kCoreBadParam;
        if (bytes.size() > kMaxSysex) return kCoreTooLong;
        if (const int32_t err = reachable(from, destination)) return err;
        std::vector<snd_seq_event_t> events;
        if (!encodeMessages(bytes, events)) return kCoreBadParam;
        for (auto& ev : events) {
            snd_seq_ev_set_source(&ev, from);
            snd_seq_ev_set_dest(&ev, refClient(destination.ref), refPort(destination.ref));
            snd_seq_ev_set_direct(&ev);
            int rc = outputWithRoom(ev);
            if (rc < 0) return rc;
        }
        return 0;
    }

  private:
    // A connection one of our ports made; told is set once its end has been told.
    struct Connection {
        int port;
        uint32_t other;
        bool output;
        bool told = false;
    };
    using PortAndOther = std::pair<int, uint32_t>;

    bool usable() const { return seq_ && !lost_.load(); }

    static bool listed(unsigned caps, bool source) {
        const unsigned want = source ? (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ)
                                     : (SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
        return (caps & want) == want && !(caps & SND_SEQ_PORT_CAP_NO_EXPORT);
    }

    static bool named(const PortNow& now, const ObjectInfo& endpoint) {
        return (!endpoint.name || *endpoint.name == now.name) &&
               (!endpoint.model || *endpoint.model == now.client);
    }

    std::optional<PortNow> portAt(uint32_t ref) {
        snd_seq_port_info_t* pinfo;
        snd_seq_client_info_t* cinfo;
        snd_seq_port_info_alloca(&pinfo);
        snd_seq_client_info_alloca(&cinfo);
        if (snd_seq_get_any_port_info(seq_, refClient(ref), refPort(ref), pinfo) < 0 ||
            snd_seq_get_any_client_info(seq_, refClient(ref), cinfo) < 0)
            return std::nullopt;
        return PortNow{snd_seq_port_info_get_name(pinfo), snd_seq_client_info_get_name(cinfo),
                       snd_seq_port_info_get_capability(pinfo)};
    }

    // Whether the connection carries what it should. An input's must be the one stamped as only
    // ours is (our queue, in ticks): one that another program made in its place (a patchbay that
    // cut it and made it again) carries events that accepted() drops, so the input would be deaf
    // behind a lit lamp. Without a queue of ours only the source's address tells, so ours must be
    // the source's one connection to the port: through a second, everything would come twice.
    bool subscribed(int port, uint32_t other, bool output) {
        if (output) {
            snd_seq_port_subscribe_t* sub;
            snd_seq_port_subscribe_alloca(&sub);
            const snd_seq_addr_t from = addrOf(addressRef(client_, port)), to = addrOf(other);
            snd_seq_port_subscribe_set_sender(sub, &from);
            snd_seq_port_subscribe_set_dest(sub, &to);
            return snd_seq_get_port_subscription(seq_, sub) == 0;
        }
        int count = 0;
        bool stamped = false;
        for (const Subscription& s : subscriptionsOf(seq_, addressRef(client_, port), true)) {
            if (s.other != other) continue;
            ++count;
            stamped = stamped || stampedAsOurs(s.queue, s.flags);
        }
        return queue_ < 0 ? count == 1 : stamped;
    }

    // Our input's subscriptions stamp events with our queue in ticks. The kernel refuses a second
    // subscription stamped alike, but takes one stamped in real time with our queue.
    bool stampedAsOurs(int queue, unsigned flags) const {
        return queue_ >= 0 && queue == queue_ &&
               (flags & (kSubsTimestamp | kSubsTimeReal)) == kSubsTimestamp;
    }

    bool connected(int port, uint32_t other, bool output) const {
        return std::any_of(connections_.begin(), connections_.end(), [&](const Connection& c) {
            return c.port == port && c.other == other && c.output == output;
        });
    }

    // 0 when a send from our port reaches the endpoint the caller means rather than whatever
    // took its address since.
    int32_t reachable(int from, const ObjectInfo& destination) {
        const bool taken = connected(from, destination.ref, true);
        // A subscription ends with either of its ports: while ours lasts, the address is still
        // the port we took.
        if (taken && subscribed(from, destination.ref, true)) return 0;
        const auto now = portAt(destination.ref);
        if (!now || !named(*now, destination)) return kCoreUnknownEndpoint;
        // The port is still there but no longer hears ours: a device would drop the message
        // without a word, so it is refused here.
        return taken ? kCoreNoConnection : 0;
    }

    // A connection let go no longer vouches for the port it reached: one made again may reach
    // a newcomer at that address, with the announcement of it missed.
    void forget(int port, uint32_t other) {
        std::lock_guard lock(mutex_);
        subscribedAt_.erase({port, other});
    }

    void remember(int port, uint32_t other, bool output) {
        for (auto& c : connections_)
            if (c.port == port && c.other == other && c.output == output) {
                c.told = false;
                return;
            }
        connections_.push_back({port, other, output});
    }

    // -EAGAIN: the receiver's queue (or ours) is full. Room comes as it reads; wait for it a
    // little, on the calling thread, rather than drop the message.
    int outputWithRoom(snd_seq_event_t& ev) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendWaitMs);
        std::vector<pollfd> fds(
            static_cast<std::size_t>(std::max(0, snd_seq_poll_descriptors_count(seq_, POLLOUT))));
        snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(fds.size()), POLLOUT);
        for (;;) {
            const int rc = snd_seq_event_output_direct(seq_, &ev);
            if (rc != -EAGAIN) return rc;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return rc;
            // Our own pool shows as POLLOUT; the receiver's does not show at all, so a ready
            // descriptor still gets a short pause before the next try.
            poll(fds.data(), fds.size(), int(left.count()));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The ports subscribed to a port, other than this session's own.
    std::vector<uint8_t> connections(int client, int port, bool source) {
        std::vector<uint8_t> ids;
        for (const Subscription& s : subscriptionsOf(seq_, addressRef(client, port), !source)) {
            if (ours(s.other)) continue;
            const auto id = static_cast<int32_t>(s.other);
            const std::size_t at = ids.size();
            ids.resize(at + 4);
            std::memcpy(ids.data() + at, &id, 4);
        }
        return ids;
    }

    // A port of this session's clients.
    bool ours(uint32_t ref) const {
        return refClient(ref) == client_ || refClient(ref) == announceClient_;
    }

    // Announcements (mutex_ held; read by the input thread, and by the main thread where it
    // needs to know what was said up to now).

    // Reads what the System client announced since, in order; 0, or the error number the
    // announcements' client failed with. The queue holds at most its pool, so this ends.
    int readAnnouncements() {
        if (!announceSeq_) return 0;
        for (int n = 0; n < 2 * kInputPoolCells; ++n) {
            snd_seq_event_t* ev = nullptr;
            const int rc = snd_seq_event_input(announceSeq_, &ev);
            if (rc == -EAGAIN || (rc >= 0 && !ev)) return 0;
            if (rc == -EINTR) continue;
            if (rc == -ENOSPC) {
                missed();
                continue;
            }
            if (rc < 0) return rc;
            if (fromSystem(*ev)) heard(*ev);
        }
        return 0;
    }

    // Main thread: what was announced up to now is known, and the notices of it are on their
    // way to the main thread behind the data that came before them.
    void catchUp() {
        bool more = false;
        {
            std::lock_guard lock(mutex_);
            const std::size_t before = held_.size();
            // A failure here is met by the input thread too, which tells it.
            readAnnouncements();
            more = held_.size() != before;
        }
        if (more && kick_ >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const auto n = write(kick_, &one, sizeof one);
        }
    }

    // The kernel emptied the announcements' queue: any port may have gone unheard, and the
    // connections are looked at again. A subscription ends with either of its ports, so a port
    // that a connection of ours still reaches is the one it reached when made, and is still
    // vouched for; no other port is.
    void missed() {
        std::map<uint32_t, uint64_t> standing;
        std::erase_if(subscribedAt_, [&](const auto& at) {
            const auto& [key, identity] = at;
            if (!alive(identity) || !connectedNow(key.first, key.second)) return true;
            standing[key.second] = identity;
            return false;
        });
        incarnations_ = std::move(standing);
        held_.emplace_back().kind = Handoff::Item::Recheck;
    }

    // Whether a subscription joins our port and the other either way, as the kernel has it now
    // (mutex_ held: asked through the announcements' client, from either thread).
    bool connectedNow(int port, uint32_t other) {
        const snd_seq_addr_t mine = addrOf(addressRef(client_, port)), theirs = addrOf(other);
        snd_seq_port_subscribe_t* sub;
        snd_seq_port_subscribe_alloca(&sub);
        for (const bool output : {true, false}) {
            snd_seq_port_subscribe_set_sender(sub, output ? &mine : &theirs);
            snd_seq_port_subscribe_set_dest(sub, output ? &theirs : &mine);
            if (snd_seq_get_port_subscription(announceSeq_, sub) == 0) return true;
        }
        return false;
    }

    void heard(const snd_seq_event_t& ev) {
        const uint32_t ref = refOf(ev.data.addr);
        switch (ev.type) {
        case SND_SEQ_EVENT_CLIENT_START:
        case SND_SEQ_EVENT_CLIENT_EXIT:
            std::erase_if(incarnations_,
                          [&](const auto& i) { return refClient(i.first) == ev.data.addr.client; });
            break;
        case SND_SEQ_EVENT_PORT_START:
            incarnations_.erase(ref);
            break;
        case SND_SEQ_EVENT_PORT_EXIT: {
            Handoff::Item item;
            if (const auto it = incarnations_.find(ref); it != incarnations_.end()) {
                item.identity = it->second;
                incarnations_.erase(it);
            }
            if (ev.data.addr.client == client_ || ev.data.addr.client == announceClient_) break;
            item.kind = Handoff::Item::Notice;
            item.notice = {CoreNotice::EndpointGone, ref};
            held_.push_back(std::move(item));
            break;
        }
        case SND_SEQ_EVENT_PORT_SUBSCRIBED: {
            // A connection of ours reaches the port as it was when the connection was made.
            const snd_seq_connect_t& c = ev.data.connect;
            if (c.sender.client == client_)
                subscribedAt_[{c.sender.port, refOf(c.dest)}] = current(refOf(c.dest));
            else if (c.dest.client == client_)
                subscribedAt_[{c.dest.port, refOf(c.sender)}] = current(refOf(c.sender));
            break;
        }
        case SND_SEQ_EVENT_PORT_UNSUBSCRIBED:
            if (auto item = unsubscribed(ev)) held_.push_back(std::move(*item));
            break;
        default:
            break;
        }
    }

    // The identity of the port at ref as far as the announcements read go.
    uint64_t current(uint32_t ref) {
        auto [it, made] = incarnations_.try_emplace(ref, 0);
        if (made) it->second = ++lastIdentity;
        return it->second;
    }

    bool alive(uint64_t identity) const {
        return std::any_of(incarnations_.begin(), incarnations_.end(),
                           [&](const auto& i) { return i.second == identity; });
    }

    // The notice of a subscription of one of our ports that was removed; none for another's.
    std::optional<Handoff::Item> unsubscribed(const snd_seq_event_t& ev) const {
        const snd_seq_connect_t& c = ev.data.connect;
        const bool ours = c.sender.client == client_;
        const snd_seq_addr_t& mine = ours ? c.sender : c.dest;
        const snd_seq_addr_t& other = ours ? c.dest : c.sender;
        if (mine.client != client_) return std::nullopt;
        Handoff::Item item;
        item.kind = Handoff::Item::Notice;
        item.notice = {CoreNotice::ConnectionGone, refOf(other), addressRef(client_, mine.port)};
        return item;
    }

    // Input thread.

    // Without a queue of ours only the source's address tells what the input takes, so a
    // subscription another program made from a source the input takes delivers what it sends
    // twice from here on (beside ours), and the copies cannot be told apart: nothing more of the
    // source is taken, and ours counts as removed. (With our queue, accepted() keeps to what
    // ours stamps.)
    std::optional<Handoff::Item> doubled(const snd_seq_event_t& ev) {
        const snd_seq_connect_t& c = ev.data.connect;
        if (queue_ >= 0 || c.dest.client != client_) return std::nullopt;
        const PortAndOther key{c.dest.port, refOf(c.sender)};
        {
            std::lock_guard lock(acceptedMutex_);
            if (accepted_.erase(key) == 0) return std::nullopt;
        }
        Handoff::Item item;
        item.kind = Handoff::Item::Notice;
        item.notice = {CoreNotice::ConnectionGone, key.second, addressRef(client_, key.first)};
        item.doubled = true;
        return item;
    }

    using Joiners = std::map<std::pair<int, uint32_t>, SysexJoiner>; // per input port and source

    void run(const std::weak_ptr<AlsaSession>& weak) {
        // Under a flood this thread reads and drops as fast as it can: the user's thread comes
        // first (a thread's nice value is its own on Linux).
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kInputNice);
        const int n = snd_seq_poll_descriptors_count(seq_, POLLIN);
        const int a = snd_seq_poll_descriptors_count(announceSeq_, POLLIN);
        std::vector<pollfd> fds(static_cast<std::size_t>(std::max(0, n) + std::max(0, a)));
        if (n > 0 && a > 0) {
            snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(n), POLLIN);
            snd_seq_poll_descriptors(announceSeq_, fds.data() + n, static_cast<unsigned>(a),
                                     POLLIN);
        }
        fds.push_back({kick_, POLLIN, 0});
        fds.push_back({stop_, POLLIN, 0});
        Joiners joiners;
        const int why = n > 0 && a > 0
                            ? pollInput(std::move(fds), [&] { return drain(weak, joiners); })
                            : -EBADF;
        if (why != 0 && !stopping_) {
            lost_ = true;
            Handoff::Item item;
            item.kind = Handoff::Item::Notice;
            item.notice = {CoreNotice::ServiceLost, 0, 0, why};
            hand(weak, {std::move(item)});
        }
    }

    // Only what came through one of the input port's connections: the kernel stamps it with
    // our queue in ticks (another program's subscription may stamp with our queue, but only in
    // real time), and it comes from a source we connected.
    bool accepted(const snd_seq_event_t& ev) {
        if (queue_ >= 0 && (ev.queue != queue_ || !snd_seq_ev_is_tick(&ev))) return false;
        std::lock_guard lock(acceptedMutex_);
        return accepted_.count({ev.dest.port, refOf(ev.source)}) > 0;
    }

    // Reads the announcements, then what the kernel has for the ports (a bounded number of
    // events), and hands both over in one batch: the data first, then what was announced
    // before this drain began, once the drain found the data's queue empty (so the data that
    // came before an announcement reaches the main thread before it).
    int drain(const std::weak_ptr<AlsaSession>& weak, Joiners& joiners) {
        uint64_t kicks;
        while (read(kick_, &kicks, sizeof kicks) > 0) {
        }
        std::size_t announced = 0;
        int result = 0;
        {
            std::lock_guard lock(mutex_);
            result = readAnnouncements();
            announced = held_.size();
        }
        std::vector<Handoff::Item> items;
        bool emptied = false;
        for (int n = 0;
             result == 0 && n < kEventsPerDrain && !stopping_.load(std::memory_order_relaxed);
             ++n) {
            snd_seq_event_t* ev = nullptr;
            const int rc = snd_seq_event_input(seq_, &ev);
            if (rc == -EAGAIN || (rc >= 0 && !ev)) {
                emptied = true;
                break;
            }
            if (rc == -EINTR) continue;
            if (rc == -ENOSPC) {
                // The kernel dropped our whole input queue, the System client's word on our
                // connections included: the overrun is counted, and the main thread looks at the
                // connections again.
                ++losses_->events;
                ++losses_->gaps;
                for (auto& [key, joiner] : joiners)
                    joiner.overrun(losses_->data);
                items.emplace_back().kind = Handoff::Item::Recheck;
                continue;
            }
            if (rc < 0) {
                result = rc;
                break;
            }
            // The kernel tells a port itself when another program removed its subscription, or
            // made one to it.
            if (fromSystem(*ev)) {
                if (ev->type == SND_SEQ_EVENT_PORT_UNSUBSCRIBED)
                    if (auto item = unsubscribed(*ev)) items.push_back(std::move(*item));
                if (ev->type == SND_SEQ_EVENT_PORT_SUBSCRIBED)
                    if (auto item = doubled(*ev)) items.push_back(std::move(*item));
                continue;
            }
            if (!accepted(*ev)) continue;
            const auto bytes = decodeEvent(*ev);
            if (bytes.empty()) continue;
            const uint32_t source = refOf(ev->source);
            const int port = ev->dest.port;
            Packets packets;
            joiners[{port, source}].take(bytes, packets, losses_->data);
            if (!packets.empty())
                items.push_back({Handoff::Item::Data, port, source, std::move(packets)});
        }
        bool more = false;
        {
            std::lock_guard lock(mutex_);
            if (announced > 0 && (emptied || ++heldDrains_ >= kHeldDrains)) {
                const auto end = held_.begin() + std::ptrdiff_t(std::min(announced, held_.size()));
                std::move(held_.begin(), end, std::back_inserter(items));
                held_.erase(held_.begin(), end);
                heldDrains_ = 0;
            }
            more = !held_.empty();
        }
        hand(weak, std::move(items));
        if (result != 0) return result;
        // alsa-lib reads the kernel's queue in large pieces: what it holds already does not
        // wake the wait again.
        return more || snd_seq_event_input_pending(seq_, 0) > 0 ? 1 : 0;
    }

    void hand(const std::weak_ptr<AlsaSession>& weak, std::vector<Handoff::Item> items) {
        if (!items.empty() && handoff_.put(std::move(items), *losses_)) wake(weak);
    }

    static void wake(const std::weak_ptr<AlsaSession>& weak) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak] {
                if (auto self = weak.lock()) self->dispatch();
            },
            Qt::QueuedConnection);
    }

    // Main thread.

    void lose(int error) {
        lost_ = true;
        Handoff::Item item;
        item.kind = Handoff::Item::Notice;
        item.notice = {CoreNotice::ServiceLost, 0, 0, error};
        hand(weak_from_this(), {std::move(item)});
    }

    // One round: some of the items that wait now, each finished before the next is taken, so a
    // nested event loop in a handler carries on with the next item rather than overtake it. A
    // round ends after kPacketsPerRound packets or kRoundTime: the next one is queued behind
    // what the user did meanwhile.
    void dispatch() {
        const auto self = shared_from_this();
        const auto until = std::chrono::steady_clock::now() + kRoundTime;
        std::size_t n = handoff_.startRound(), packets = 0;
        Handoff::Item item;
        while (n-- > 0 && packets < kPacketsPerRound && seq_ &&
               (packets == 0 || std::chrono::steady_clock::now() < until) && handoff_.take(item)) {
            switch (item.kind) {
            case Handoff::Item::Data:
                packets += item.packets.size();
                if (auto it = handlers_.find(item.port); it != handlers_.end() && it->second) {
                    const PacketHandler h = it->second;
                    h(item.source, std::move(item.packets));
                }
                break;
            case Handoff::Item::Notice:
                notify(item);
                break;
            case Handoff::Item::Recheck:
                recheck();
                break;
            }
        }
        if (seq_ && handoff_.endRound()) wake(weak_from_this());
    }

    // Each connection's end is told once, however many ways the kernel said it, and not at all
    // once the connection has been made again (to the endpoint back at its address): a notice
    // may arrive after a refused send has closed the device and the user has reopened it.
    void notify(const Handoff::Item& item) {
        const CoreNotice& n = item.notice;
        if (n.kind == CoreNotice::ServiceLost) {
            if (!lostTold_) raise(n);
            lostTold_ = true;
            return;
        }
        if (n.kind == CoreNotice::EndpointGone) {
            gone(n.endpoint, item.identity);
            return;
        }
        for (auto& c : connections_) {
            if (c.told || c.other != n.endpoint || addressRef(client_, c.port) != n.port) continue;
            if (!item.doubled && subscribed(c.port, c.other, c.output)) return;
            c.told = true;
            // The kernel tells a port that its subscription ended before it announces that the
            // other port went: what went is told as gone.
            if (const auto id = wentWith(c)) {
                gone(c.other, *id);
                return;
            }
            raise(n);
            return;
        }
    }

    // The identity of the port a connection reached, when that port went (0: not known); none
    // while it is still there.
    std::optional<uint64_t> wentWith(const Connection& c) {
        catchUp();
        std::lock_guard lock(mutex_);
        const auto it = subscribedAt_.find({c.port, c.other});
        const uint64_t id = it != subscribedAt_.end() ? it->second : 0;
        if (id && !alive(id)) return id;
        if (!portAt(c.other)) return id;
        return std::nullopt;
    }

    // An endpoint went: told once for each port that went, and not at all to a connection made
    // since to whatever holds its address now.
    void gone(uint32_t endpoint, uint64_t identity) {
        if (std::any_of(connections_.begin(), connections_.end(), [&](const Connection& c) {
                return c.other == endpoint && subscribed(c.port, c.other, c.output);
            }))
            return;
        if (identity && !toldGone_.insert(identity).second) return;
        for (auto& c : connections_)
            if (c.other == endpoint) c.told = true;
        raise({CoreNotice::EndpointGone, endpoint});
    }

    // After an overrun: what the lost announcements would have said, from the kernel's state.
    void recheck() {
        // Told once all are found: a handler may let a connection go.
        std::vector<Handoff::Item> ends;
        for (const auto& c : connections_) {
            if (c.told || subscribed(c.port, c.other, c.output)) continue;
            Handoff::Item item;
            item.kind = Handoff::Item::Notice;
            item.notice = {CoreNotice::ConnectionGone, c.other, addressRef(client_, c.port)};
            ends.push_back(std::move(item));
        }
        for (const auto& item : ends)
            notify(item);
    }

    void raise(const CoreNotice& n) {
        // The handler may close this session, which lets go of the handler.
        if (const NoticeHandler h = onNotice_) h(n);
    }

    snd_seq_t* seq_;
    snd_seq_t* announceSeq_ = nullptr;
    std::shared_ptr<CoreLosses> losses_;
    int client_ = -1;
    int announceClient_ = -1;
    int announce_ = -1;
    int queue_ = -1;
    int outPort_ = -1;
    int stop_ = -1;
    int kick_ = -1; // wakes the input thread for announcements the main thread read
    std::atomic<bool> stopping_{false};
    std::atomic<bool> lost_{false};
    bool lostTold_ = false;
    std::map<int, PacketHandler> handlers_;
    NoticeHandler onNotice_;
    std::vector<Connection> connections_;
    std::set<uint64_t> toldGone_;
    Handoff handoff_;
    int heldDrains_ = 0; // input thread

    // What the input thread takes: the sources connected to each input port.
    std::mutex acceptedMutex_;
    std::set<PortAndOther> accepted_;

    // The announcements' side, shared by the input thread and the main thread.
    std::mutex mutex_;
    std::vector<Handoff::Item> held_;               // read, not yet handed over
    std::map<uint32_t, uint64_t> incarnations_;     // the port at each address, as announced
    std::map<PortAndOther, uint64_t> subscribedAt_; // what each connection of ours reached

    std::thread thread_;
};

} // namespace

std::shared_ptr<CoreSession> startSession(snd_seq_t* seq, const std::string& name,
                                          std::shared_ptr<CoreLosses> losses, int32_t& err) {
    auto session = std::make_shared<AlsaSession>(seq, std::move(losses));
    if (const int rc = session->init(name); rc < 0) {
        err = rc;
        return nullptr;
    }
    session->start();
    err = 0;
    return session;
}

} // namespace midikit::alsa
