#include "platform/midikit/core/alsa/alsacore.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace midikit::alsa {

namespace {
void quiet(const char*, int, const char*, int, const char*, ...) {}

snd_seq_t* openSeq(int mode) {
    // alsa-lib reports a missing device on stderr; the caller reports it better.
    snd_lib_error_set_handler(quiet);
    snd_seq_t* seq = nullptr;
    int rc = snd_seq_open(&seq, "default", mode, SND_SEQ_NONBLOCK);
    snd_lib_error_set_handler(nullptr);
    return rc < 0 ? nullptr : seq;
}

int messageLength(uint8_t status) {
    if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 2 : 3;
    if (status == 0xF1 || status == 0xF3) return 2;
    if (status == 0xF2) return 3;
    return 1;
}
} // namespace

uint32_t addressRef(int client, int port) {
    return 0x01000000u | (uint32_t(client & 0xFF) << 8) | uint32_t(port & 0xFF);
}
int refClient(uint32_t ref) {
    return int((ref >> 8) & 0xFF);
}
int refPort(uint32_t ref) {
    return int(ref & 0xFF);
}

bool sequencerAvailable() {
    snd_seq_t* seq = openSeq(SND_SEQ_OPEN_DUPLEX);
    if (!seq) return false;
    snd_seq_close(seq);
    return true;
}

std::vector<uint8_t> decodeEvent(const snd_seq_event_t& ev) {
    const auto ch = static_cast<uint8_t>(ev.data.note.channel & 0x0F);
    const auto cch = static_cast<uint8_t>(ev.data.control.channel & 0x0F);
    auto b7 = [](int v) { return static_cast<uint8_t>(v & 0x7F); };
    switch (ev.type) {
    case SND_SEQ_EVENT_NOTEON:
        return {uint8_t(0x90 | ch), b7(ev.data.note.note), b7(ev.data.note.velocity)};
    case SND_SEQ_EVENT_NOTEOFF:
        return {uint8_t(0x80 | ch), b7(ev.data.note.note), b7(ev.data.note.velocity)};
    case SND_SEQ_EVENT_KEYPRESS:
        return {uint8_t(0xA0 | ch), b7(ev.data.note.note), b7(ev.data.note.velocity)};
    case SND_SEQ_EVENT_CONTROLLER:
        return {uint8_t(0xB0 | cch), b7(int(ev.data.control.param)), b7(ev.data.control.value)};
    case SND_SEQ_EVENT_CONTROL14:
        if (ev.data.control.param < 32)
            return {uint8_t(0xB0 | cch),
                    b7(int(ev.data.control.param)),
                    b7(ev.data.control.value >> 7),
                    uint8_t(0xB0 | cch),
                    b7(int(ev.data.control.param) + 32),
                    b7(ev.data.control.value)};
        return {uint8_t(0xB0 | cch), b7(int(ev.data.control.param)), b7(ev.data.control.value)};
    case SND_SEQ_EVENT_PGMCHANGE:
        return {uint8_t(0xC0 | cch), b7(ev.data.control.value)};
    case SND_SEQ_EVENT_CHANPRESS:
        return {uint8_t(0xD0 | cch), b7(ev.data.control.value)};
    case SND_SEQ_EVENT_PITCHBEND: {
        int v = ev.data.control.value + 8192;
        v = v < 0 ? 0 : (v > 16383 ? 16383 : v);
        return {uint8_t(0xE0 | cch), b7(v), b7(v >> 7)};
    }
    case SND_SEQ_EVENT_QFRAME:
        return {0xF1, b7(ev.data.control.value)};
    case SND_SEQ_EVENT_SONGPOS:
        return {0xF2, b7(ev.data.control.value), b7(ev.data.control.value >> 7)};
    case SND_SEQ_EVENT_SONGSEL:
        return {0xF3, b7(ev.data.control.value)};
    case SND_SEQ_EVENT_TUNE_REQUEST:
        return {0xF6};
    case SND_SEQ_EVENT_CLOCK:
        return {0xF8};
    case SND_SEQ_EVENT_START:
        return {0xFA};
    case SND_SEQ_EVENT_CONTINUE:
        return {0xFB};
    case SND_SEQ_EVENT_STOP:
        return {0xFC};
    case SND_SEQ_EVENT_SENSING:
        return {0xFE};
    case SND_SEQ_EVENT_RESET:
        return {0xFF};
    case SND_SEQ_EVENT_SYSEX: {
        if ((ev.flags & SND_SEQ_EVENT_LENGTH_MASK) != SND_SEQ_EVENT_LENGTH_VARIABLE ||
            !ev.data.ext.ptr)
            return {};
        auto* p = static_cast<const uint8_t*>(ev.data.ext.ptr);
        return {p, p + ev.data.ext.len};
    }
    default:
        return {};
    }
}

bool encodeMessages(std::span<const uint8_t> bytes, std::vector<snd_seq_event_t>& events) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        const uint8_t s = bytes[i];
        if (s == 0xF0) {
            snd_seq_ev_set_sysex(&ev, static_cast<unsigned>(bytes.size() - i),
                                 const_cast<uint8_t*>(bytes.data() + i));
            events.push_back(ev);
            return true;
        }
        if (s < 0x80 || s == 0xF7) return false;
        const std::size_t len = static_cast<std::size_t>(messageLength(s));
        if (i + len > bytes.size()) return false;
        const uint8_t d1 = len > 1 ? bytes[i + 1] : 0, d2 = len > 2 ? bytes[i + 2] : 0;
        if ((len > 1 && d1 >= 0x80) || (len > 2 && d2 >= 0x80)) return false;
        const uint8_t ch = s & 0x0F;
        switch (s < 0xF0 ? (s & 0xF0) : s) {
        case 0x80:
            snd_seq_ev_set_noteoff(&ev, ch, d1, d2);
            break;
        case 0x90:
            snd_seq_ev_set_noteon(&ev, ch, d1, d2);
            break;
        case 0xA0:
            snd_seq_ev_set_keypress(&ev, ch, d1, d2);
            break;
        case 0xB0:
            snd_seq_ev_set_controller(&ev, ch, d1, d2);
            break;
        case 0xC0:
            snd_seq_ev_set_pgmchange(&ev, ch, d1);
            break;
        case 0xD0:
            snd_seq_ev_set_chanpress(&ev, ch, d1);
            break;
        case 0xE0:
            snd_seq_ev_set_pitchbend(&ev, ch, ((d2 << 7) | d1) - 8192);
            break;
        case 0xF1:
            ev.type = SND_SEQ_EVENT_QFRAME;
            ev.data.control.value = d1;
            break;
        case 0xF2:
            ev.type = SND_SEQ_EVENT_SONGPOS;
            ev.data.control.value = (d2 << 7) | d1;
            break;
        case 0xF3:
            ev.type = SND_SEQ_EVENT_SONGSEL;
            ev.data.control.value = d1;
            break;
        case 0xF6:
            ev.type = SND_SEQ_EVENT_TUNE_REQUEST;
            break;
        case 0xF8:
            ev.type = SND_SEQ_EVENT_CLOCK;
            break;
        case 0xFA:
            ev.type = SND_SEQ_EVENT_START;
            break;
        case 0xFB:
            ev.type = SND_SEQ_EVENT_CONTINUE;
            break;
        case 0xFC:
            ev.type = SND_SEQ_EVENT_STOP;
            break;
        case 0xFE:
            ev.type = SND_SEQ_EVENT_SENSING;
            break;
        case 0xFF:
            ev.type = SND_SEQ_EVENT_RESET;
            break;
        default:
            return false; // F4, F5, F9, FD: undefined
        }
        events.push_back(ev);
        i += len;
    }
    return !events.empty();
}

void SysexJoiner::take(std::span<const uint8_t> bytes, Packets& out, std::atomic<int32_t>& lost) {
    stream_.feed(bytes, 0, [&](const StreamPiece& piece) {
        switch (piece.kind) {
        case StreamPiece::Message:
        case StreamPiece::Sysex:
        case StreamPiece::Incomplete:
            out.emplace_back(piece.bytes.begin(), piece.bytes.end());
            break;
        case StreamPiece::SysexCut:
        case StreamPiece::TooLong:
        case StreamPiece::Stray:
            ++lost;
            break;
        }
    });
}

void SysexJoiner::overrun(std::atomic<int32_t>& lost) {
    // Pieces of a message whose start went with the overrun are dropped without a count: the
    // overrun itself is counted.
    if (stream_.interrupt()) ++lost;
}

void pollInput(std::vector<pollfd> fds, const std::function<void()>& drain) {
    constexpr short failed = POLLERR | POLLHUP | POLLNVAL;
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds.back().revents & (POLLIN | failed)) return;
        bool ready = false;
        for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
            if (fds[i].revents & failed) return;
            ready = ready || (fds[i].revents & POLLIN);
        }
        if (ready) drain();
    }
}

namespace {

// Cells of the client's input pool: room for the kit's largest message (28 bytes a cell) a few
// times over. The kernel's own default leaves a message of 5600 bytes or more no room.
constexpr int kInputPoolCells = 2000;

class AlsaSession : public CoreSession, public std::enable_shared_from_this<AlsaSession> {
  public:
    AlsaSession(snd_seq_t* seq, const std::string& name, std::shared_ptr<CoreLosses> losses)
        : seq_(seq), losses_(std::move(losses)) {
        snd_seq_set_client_name(seq_, name.c_str());
        snd_seq_set_input_buffer_size(seq_, 64 * 1024);
        snd_seq_set_output_buffer_size(seq_, 64 * 1024);
        snd_seq_set_client_pool_input(seq_, kInputPoolCells);
        client_ = snd_seq_client_id(seq_);
        stop_ = eventfd(0, EFD_CLOEXEC);
    }
    ~AlsaSession() override { close(); }

    uint32_t handle() const override { return client_ >= 0 ? addressRef(client_, 0) : 0; }
    bool isOpen() const override { return seq_ != nullptr; }

    void close() override {
        if (!seq_) return;
        if (thread_.joinable()) {
            uint64_t one = 1;
            [[maybe_unused]] auto n = write(stop_, &one, sizeof one);
            thread_.join();
        }
        ::close(stop_);
        stop_ = -1;
        {
            std::lock_guard lock(mutex_);
            handlers_.clear();
        }
        // The kernel ends the client's ports, connections and subscriptions with it.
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
        if (input) {
            std::lock_guard lock(mutex_);
            handlers_[port] = std::move(onRead);
        } else if (outPort_ < 0) {
            outPort_ = port;
        }
        if (input && !thread_.joinable()) startThread();
        return addressRef(client_, port);
    }

    std::vector<ObjectInfo> endpoints(bool sources) override {
        std::vector<ObjectInfo> out;
        if (!seq_) return out;
        const unsigned want = sources ? (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ)
                                      : (SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
        snd_seq_client_info_t* cinfo;
        snd_seq_port_info_t* pinfo;
        snd_seq_client_info_alloca(&cinfo);
        snd_seq_port_info_alloca(&pinfo);
        snd_seq_client_info_set_client(cinfo, -1);
        while (snd_seq_query_next_client(seq_, cinfo) >= 0) {
            int c = snd_seq_client_info_get_client(cinfo);
            if (c == SND_SEQ_CLIENT_SYSTEM || c == client_) continue;
            snd_seq_port_info_set_client(pinfo, c);
            snd_seq_port_info_set_port(pinfo, -1);
            while (snd_seq_query_next_port(seq_, pinfo) >= 0) {
                unsigned caps = snd_seq_port_info_get_capability(pinfo);
                if ((caps & want) != want || (caps & SND_SEQ_PORT_CAP_NO_EXPORT)) continue;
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
        if (!seq_) return kCoreNoClient;
        const int rc =
            snd_seq_connect_from(seq_, refPort(inPort), refClient(source), refPort(source));
        // A source that is connected already stays connected: the input key pressed off and on
        // again with the same source is an open that succeeds, not a refused subscription.
        return rc == -EBUSY ? 0 : rc;
    }

    int32_t connectDestination(uint32_t outPort, uint32_t destination) override {
        if (!seq_) return kCoreNoClient;
        const int rc = snd_seq_connect_to(seq_, refPort(outPort), refClient(destination),
                                          refPort(destination));
        return rc == -EBUSY ? 0 : rc;
    }

    int32_t disconnectDestination(uint32_t outPort, uint32_t destination) override {
        if (!seq_) return kCoreNoClient;
        return snd_seq_disconnect_to(seq_, refPort(outPort), refClient(destination),
                                     refPort(destination));
    }

    int32_t send(uint32_t port, uint32_t destination, std::span<const uint8_t> bytes) override {
        if (!seq_) return kCoreNoClient;
        int from = port ? refPort(port) : outPort_;
        if (from < 0) return kCoreBadPort;
        if (bytes.empty()) return kCoreBadParam;
        if (bytes.size() > kMaxSysex) return kCoreTooLong;
        std::vector<snd_seq_event_t> events;
        if (!encodeMessages(bytes, events)) return kCoreBadParam;
        for (auto& ev : events) {
            snd_seq_ev_set_source(&ev, from);
            snd_seq_ev_set_dest(&ev, refClient(destination), refPort(destination));
            snd_seq_ev_set_direct(&ev);
            int rc = outputWithRoom(ev);
            if (rc < 0) return rc;
        }
        return 0;
    }

  private:
    // -EAGAIN: the receiver's queue (or ours) is full. Room comes as it reads; wait for it a
    // little, on the calling thread, rather than drop the message.
    int outputWithRoom(snd_seq_event_t& ev) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendWaitMs);
        std::vector<pollfd> fds(
            static_cast<std::size_t>(snd_seq_poll_descriptors_count(seq_, POLLOUT)));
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

    // The ports subscribed to a port, other than this client's own.
    std::vector<uint8_t> connections(int client, int port, bool source) {
        std::vector<uint8_t> ids;
        snd_seq_query_subscribe_t* q;
        snd_seq_query_subscribe_alloca(&q);
        snd_seq_addr_t root{static_cast<unsigned char>(client), static_cast<unsigned char>(port)};
        snd_seq_query_subscribe_set_root(q, &root);
        snd_seq_query_subscribe_set_type(q, source ? SND_SEQ_QUERY_SUBS_READ
                                                   : SND_SEQ_QUERY_SUBS_WRITE);
        snd_seq_query_subscribe_set_index(q, 0);
        while (snd_seq_query_port_subscribers(seq_, q) >= 0) {
            const snd_seq_addr_t* a = snd_seq_query_subscribe_get_addr(q);
            if (a->client != client_) {
                int32_t id = static_cast<int32_t>(addressRef(a->client, a->port));
                std::size_t at = ids.size();
                ids.resize(at + 4);
                std::memcpy(ids.data() + at, &id, 4);
            }
            snd_seq_query_subscribe_set_index(q, snd_seq_query_subscribe_get_index(q) + 1);
        }
        return ids;
    }

    void startThread() {
        std::weak_ptr<AlsaSession> weak = shared_from_this();
        thread_ = std::thread([this, weak] { run(weak); });
    }

    void run(const std::weak_ptr<AlsaSession>& weak) {
        std::vector<pollfd> fds(
            static_cast<std::size_t>(snd_seq_poll_descriptors_count(seq_, POLLIN)));
        snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(fds.size()), POLLIN);
        fds.push_back({stop_, POLLIN, 0});
        std::map<std::pair<int, uint32_t>, SysexJoiner> joiners; // per input port and source
        pollInput(std::move(fds), [&] {
            for (;;) {
                snd_seq_event_t* ev = nullptr;
                const int rc = snd_seq_event_input(seq_, &ev);
                if (rc == -ENOSPC) {
                    // The kernel dropped our whole input queue; reading goes on with what comes
                    // next.
                    ++losses_->events;
                    for (auto& [key, joiner] : joiners)
                        joiner.overrun(losses_->data);
                    continue;
                }
                if (rc < 0 || !ev) return;
                const auto bytes = decodeEvent(*ev);
                if (bytes.empty()) continue;
                const uint32_t source = addressRef(ev->source.client, ev->source.port);
                const int port = ev->dest.port;
                Packets packets;
                joiners[{port, source}].take(bytes, packets, losses_->data);
                if (!packets.empty()) post(weak, port, source, std::move(packets));
            }
        });
    }

    // In arrival order: queued calls to one object run in the order they were posted.
    static void post(const std::weak_ptr<AlsaSession>& weak, int port, uint32_t source,
                     Packets packets) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, port, source, packets = std::move(packets)]() mutable {
                auto self = weak.lock();
                if (!self) return;
                PacketHandler h;
                {
                    std::lock_guard lock(self->mutex_);
                    auto it = self->handlers_.find(port);
                    if (it == self->handlers_.end()) return;
                    h = it->second;
                }
                if (h) h(source, std::move(packets));
            },
            Qt::QueuedConnection);
    }

    snd_seq_t* seq_;
    std::shared_ptr<CoreLosses> losses_;
    int client_ = -1;
    int outPort_ = -1;
    int stop_ = -1;
    std::mutex mutex_;
    std::map<int, PacketHandler> handlers_;
    std::thread thread_;
};

} // namespace

std::shared_ptr<CoreSession> AlsaCore::openClient(const std::string& name, int32_t& err) {
    snd_seq_t* seq = openSeq(SND_SEQ_OPEN_DUPLEX);
    if (!seq) {
        err = -ENOENT;
        return nullptr;
    }
    auto session = std::make_shared<AlsaSession>(seq, name, losses_);
    if (!session->handle()) {
        err = kCoreNoClient;
        return nullptr;
    }
    err = 0;
    return session;
}

} // namespace midikit::alsa
