#pragma once
// Peers of the program on the kernel's sequencer, made with alsa-lib directly so that nothing
// of the kit under test is involved: a user client with one port that takes and gives events,
// and the raw side of a snd-virmidi device (a kernel client in front of a raw MIDI device, as a
// USB box is).

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

#include "platform/midikit/core/alsa/alsacodec.h"
#include "platform/midikit/core/alsa/alsacore.h"

namespace testsupport {

using SeqBytes = std::vector<uint8_t>;

class SeqPeer {
  public:
    // inputPool: cells of the client's input pool (0: the kernel's default).
    explicit SeqPeer(const char* name, int inputPool = 0) {
        if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) {
            seq_ = nullptr;
            return;
        }
        snd_seq_set_client_name(seq_, name);
        snd_seq_set_output_buffer_size(seq_, 256 * 1024);
        snd_seq_set_input_buffer_size(seq_, 256 * 1024);
        if (inputPool) snd_seq_set_client_pool_input(seq_, inputPool);
        client_ = snd_seq_client_id(seq_);
        port_ = snd_seq_create_simple_port(seq_, "port",
                                           SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ |
                                               SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                           SND_SEQ_PORT_TYPE_MIDI_GENERIC |
                                               SND_SEQ_PORT_TYPE_APPLICATION);
    }
    ~SeqPeer() { close(); }
    SeqPeer(const SeqPeer&) = delete;
    SeqPeer& operator=(const SeqPeer&) = delete;

    bool ok() const { return seq_ && port_ >= 0; }
    int client() const { return client_; }
    uint32_t ref() const { return midikit::alsa::addressRef(client_, port_); }
    void close() {
        if (seq_) snd_seq_close(seq_);
        seq_ = nullptr;
    }

    // One event straight to the address (0: to the port's subscribers); the kernel's answer.
    int send(uint32_t to, const SeqBytes& message) {
        std::vector<snd_seq_event_t> events;
        if (!midikit::alsa::encodeMessages(message, events)) return -EINVAL;
        address(events[0], to);
        return snd_seq_event_output_direct(seq_, &events[0]);
    }

    // The bytes as one system-exclusive event, whatever they hold (a message, or only a piece of
    // one, as a device's kernel client gives them), straight to the address.
    int sendSysex(uint32_t to, const SeqBytes& bytes) {
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        snd_seq_ev_set_sysex(&ev, static_cast<unsigned>(bytes.size()),
                             const_cast<uint8_t*>(bytes.data()));
        address(ev, to);
        return snd_seq_event_output_direct(seq_, &ev);
    }

    // An event of an announcement's type (SND_SEQ_EVENT_PORT_EXIT, ...) naming the port at ref,
    // straight to the address: what only the System client should say, said by this one.
    int announce(uint32_t to, int type, uint32_t ref) {
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        ev.type = static_cast<snd_seq_event_type_t>(type);
        ev.data.addr = addr(ref);
        address(ev, to);
        return snd_seq_event_output_direct(seq_, &ev);
    }

    // Every port of the clients that the process pid opened, wherever they are.
    std::vector<uint32_t> portsOf(pid_t pid) {
        std::vector<uint32_t> out;
        snd_seq_client_info_t* cinfo;
        snd_seq_port_info_t* pinfo;
        snd_seq_client_info_alloca(&cinfo);
        snd_seq_port_info_alloca(&pinfo);
        snd_seq_client_info_set_client(cinfo, -1);
        while (snd_seq_query_next_client(seq_, cinfo) >= 0) {
            if (snd_seq_client_info_get_pid(cinfo) != pid) continue;
            const int c = snd_seq_client_info_get_client(cinfo);
            snd_seq_port_info_set_client(pinfo, c);
            snd_seq_port_info_set_port(pinfo, -1);
            while (snd_seq_query_next_port(seq_, pinfo) >= 0)
                out.push_back(midikit::alsa::addressRef(c, snd_seq_port_info_get_port(pinfo)));
        }
        return out;
    }

    // Allocates queues until the kernel has none left; false when it had none to give.
    bool takeAllQueues() {
        int taken = 0;
        while (snd_seq_alloc_queue(seq_) >= 0)
            ++taken;
        return taken > 0;
    }

    // New names for the client and its port, as a program may give them while others are
    // connected to it.
    int rename(const char* client, const char* port) {
        if (const int rc = snd_seq_set_client_name(seq_, client); rc < 0) return rc;
        snd_seq_port_info_t* pinfo;
        snd_seq_port_info_alloca(&pinfo);
        if (const int rc = snd_seq_get_port_info(seq_, port_, pinfo); rc < 0) return rc;
        snd_seq_port_info_set_name(pinfo, port);
        return snd_seq_set_port_info(seq_, port_, pinfo);
    }

    // count copies of a short message to the address (0: the subscribers) in one write, as a
    // busy program sends; what the receiver had no room for is dropped here.
    void burst(uint32_t to, const SeqBytes& message, int count) {
        std::vector<snd_seq_event_t> events;
        if (!midikit::alsa::encodeMessages(message, events)) return;
        address(events[0], to);
        for (int i = 0; i < count; ++i)
            if (snd_seq_event_output_buffer(seq_, &events[0]) < 0) break;
        if (snd_seq_drain_output(seq_) < 0) snd_seq_drop_output(seq_);
    }

    // As another program (a patchbay, aconnect -d) does: removes the subscription from sender
    // to dest, neither of them this client's.
    int unsubscribe(uint32_t sender, uint32_t dest) {
        return patch(sender, dest, snd_seq_unsubscribe_port);
    }

    // As another program (a patchbay, aconnect) does: subscribes sender to dest, neither of them
    // this client's.
    int subscribe(uint32_t sender, uint32_t dest) {
        return patch(sender, dest, snd_seq_subscribe_port);
    }

    // As subscribe, with events stamped on the way by the queue's time, in ticks or in real time.
    int subscribeStamped(uint32_t sender, uint32_t dest, int queue, bool real) {
        snd_seq_port_subscribe_t* sub;
        snd_seq_port_subscribe_alloca(&sub);
        const snd_seq_addr_t from = addr(sender), to = addr(dest);
        snd_seq_port_subscribe_set_sender(sub, &from);
        snd_seq_port_subscribe_set_dest(sub, &to);
        snd_seq_port_subscribe_set_queue(sub, queue);
        snd_seq_port_subscribe_set_time_update(sub, 1);
        snd_seq_port_subscribe_set_time_real(sub, real ? 1 : 0);
        return snd_seq_subscribe_port(seq_, sub);
    }

    // The queue that stamps what the first subscription from sender to dest carries; -1 when
    // there is none, or it stamps nothing.
    int stampingQueue(uint32_t sender, uint32_t dest) {
        snd_seq_port_subscribe_t* sub;
        snd_seq_port_subscribe_alloca(&sub);
        const snd_seq_addr_t from = addr(sender), to = addr(dest);
        snd_seq_port_subscribe_set_sender(sub, &from);
        snd_seq_port_subscribe_set_dest(sub, &to);
        if (snd_seq_get_port_subscription(seq_, sub) < 0 ||
            !snd_seq_port_subscribe_get_time_update(sub))
            return -1;
        return snd_seq_port_subscribe_get_queue(sub);
    }

    // The ports subscribed to a port: those that write to it (writers), else those it writes to.
    std::vector<uint32_t> subscribers(uint32_t port, bool writers) {
        std::vector<uint32_t> out;
        snd_seq_query_subscribe_t* q;
        snd_seq_query_subscribe_alloca(&q);
        const snd_seq_addr_t root = addr(port);
        snd_seq_query_subscribe_set_root(q, &root);
        snd_seq_query_subscribe_set_type(q, writers ? SND_SEQ_QUERY_SUBS_WRITE
                                                    : SND_SEQ_QUERY_SUBS_READ);
        snd_seq_query_subscribe_set_index(q, 0);
        while (snd_seq_query_port_subscribers(seq_, q) >= 0) {
            const snd_seq_addr_t* a = snd_seq_query_subscribe_get_addr(q);
            out.push_back(midikit::alsa::addressRef(a->client, a->port));
            snd_seq_query_subscribe_set_index(q, snd_seq_query_subscribe_get_index(q) + 1);
        }
        return out;
    }

    // The messages of the events that arrive within ms, up to count of them.
    std::vector<SeqBytes> receive(std::size_t count, int ms) {
        std::vector<SeqBytes> got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < count && std::chrono::steady_clock::now() < end)
            if (!next(got)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return got;
    }

    // The messages of the events that wait now.
    std::vector<SeqBytes> drain() {
        std::vector<SeqBytes> got;
        while (next(got)) {
        }
        return got;
    }

    // A descriptor that polls readable while events wait (-1: none).
    int pollFd() const {
        pollfd p{-1, 0, 0};
        if (!seq_ || snd_seq_poll_descriptors(seq_, &p, 1, POLLIN) != 1) return -1;
        return p.fd;
    }

  private:
    // Subscribes or unsubscribes (`how`) sender to dest.
    int patch(uint32_t sender, uint32_t dest, int (*how)(snd_seq_t*, snd_seq_port_subscribe_t*)) {
        snd_seq_port_subscribe_t* sub;
        snd_seq_port_subscribe_alloca(&sub);
        const snd_seq_addr_t from = addr(sender), to = addr(dest);
        snd_seq_port_subscribe_set_sender(sub, &from);
        snd_seq_port_subscribe_set_dest(sub, &to);
        return how(seq_, sub);
    }

    // Reads one event, adding its message to got; false when none waited.
    bool next(std::vector<SeqBytes>& got) {
        snd_seq_event_t* ev = nullptr;
        const int rc = snd_seq_event_input(seq_, &ev);
        if (rc == -ENOSPC) return true; // an overrun: what follows still comes
        if (rc < 0 || !ev) return false;
        if (auto bytes = midikit::alsa::decodeEvent(*ev); !bytes.empty())
            got.push_back(std::move(bytes));
        return true;
    }

    static snd_seq_addr_t addr(uint32_t ref) {
        return {static_cast<unsigned char>(midikit::alsa::refClient(ref)),
                static_cast<unsigned char>(midikit::alsa::refPort(ref))};
    }
    void address(snd_seq_event_t& ev, uint32_t to) const {
        snd_seq_ev_set_source(&ev, port_);
        if (to)
            snd_seq_ev_set_dest(&ev, midikit::alsa::refClient(to), midikit::alsa::refPort(to));
        else
            snd_seq_ev_set_subs(&ev);
        snd_seq_ev_set_direct(&ev);
    }

    snd_seq_t* seq_ = nullptr;
    int client_ = -1;
    int port_ = -1;
};

// As another program does that makes and removes ports by the thousand: more announcements of
// them than a client's queue in the kernel holds (the program's announcements' client takes
// 2000). False when the kernel refused one.
inline bool churnPorts(snd_seq_t* seq, int ports = 1500) {
    for (int i = 0; i < ports; ++i) {
        const int p = snd_seq_create_simple_port(seq, "p", SND_SEQ_PORT_CAP_READ,
                                                 SND_SEQ_PORT_TYPE_APPLICATION);
        if (p < 0 || snd_seq_delete_simple_port(seq, p) < 0) return false;
    }
    return true;
}

// Peers that send one short message over and over, each from a thread of its own, as fast as
// they can write, until halted.
class SeqFlood {
  public:
    // Each peer sends to its address (0: to its port's subscribers).
    SeqFlood(std::vector<std::pair<SeqPeer*, uint32_t>> peers, SeqBytes message) {
        for (auto [peer, to] : peers)
            threads_.emplace_back([this, peer, to, message] {
                while (running_)
                    peer->burst(to, message, 1000);
            });
    }
    ~SeqFlood() { stop(); }
    SeqFlood(const SeqFlood&) = delete;
    SeqFlood& operator=(const SeqFlood&) = delete;
    // From any thread: the peers stop after their current burst.
    void halt() { running_ = false; }
    // The thread that made it: halts and waits for the peers.
    void stop() {
        halt();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

  private:
    std::atomic<bool> running_{true};
    std::vector<std::thread> threads_;
};

// The raw MIDI side of a snd-virmidi device: what is written here reaches the sequencer from
// the client "Virtual Raw MIDI <card>-<device>", and what is sent to that client's port (by a
// subscriber) can be read here.
class VirtualRawDevice {
  public:
    explicit VirtualRawDevice(int device = 0) {
        int card = -1;
        while (snd_card_next(&card) == 0 && card >= 0) {
            char* id = nullptr;
            if (snd_card_get_name(card, &id) < 0) continue;
            const bool virmidi = std::string(id) == "VirMIDI";
            free(id);
            if (!virmidi) continue;
            const std::string dev = "hw:" + std::to_string(card) + "," + std::to_string(device);
            if (snd_rawmidi_open(&in_, &out_, dev.c_str(), SND_RAWMIDI_NONBLOCK) < 0) return;
            // Room for the largest message the program sends, which arrives in one go.
            snd_rawmidi_params_t* p;
            snd_rawmidi_params_alloca(&p);
            snd_rawmidi_params_current(in_, p);
            snd_rawmidi_params_set_buffer_size(in_, p, 64 * 1024);
            snd_rawmidi_params(in_, p);
            client_ = "Virtual Raw MIDI " + std::to_string(card) + "-" + std::to_string(device);
            // The device hands on the sequencer's events only once its input has been read.
            uint8_t b;
            [[maybe_unused]] auto n = snd_rawmidi_read(in_, &b, 1);
            return;
        }
    }
    ~VirtualRawDevice() {
        if (in_) snd_rawmidi_close(in_);
        if (out_) snd_rawmidi_close(out_);
    }
    VirtualRawDevice(const VirtualRawDevice&) = delete;
    VirtualRawDevice& operator=(const VirtualRawDevice&) = delete;

    bool ok() const { return in_ && out_; }
    const std::string& client() const { return client_; }

    bool write(const SeqBytes& bytes) {
        std::size_t at = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (at < bytes.size() && std::chrono::steady_clock::now() < end) {
            const auto n = snd_rawmidi_write(out_, bytes.data() + at, bytes.size() - at);
            if (n > 0)
                at += std::size_t(n);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return at == bytes.size();
    }

    // Every byte that arrives within ms, up to count of them (ms 0: what is there now).
    SeqBytes read(std::size_t count, int ms) {
        SeqBytes got;
        uint8_t buf[4096];
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // At least one try: ms 0 takes what is there now.
        do {
            const auto n = snd_rawmidi_read(in_, buf, sizeof buf);
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
            else if (ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            else
                break;
        } while (got.size() < count && std::chrono::steady_clock::now() < end);
        return got;
    }

  private:
    snd_rawmidi_t* in_ = nullptr;
    snd_rawmidi_t* out_ = nullptr;
    std::string client_;
};

} // namespace testsupport
