#include "boxsim/jackbox.h"

#include <jack/midiport.h>

#include <cerrno>

namespace boxsim {

namespace {

// MIDI Machine Control Play, Stop and Pause: they run the time code, which is the main
// thread's (a Qt timer), so the answering side never sees them.
bool isTransport(const jack_midi_data_t* b, std::size_t n) {
    return n == 6 && b[0] == 0xF0 && b[1] == 0x7F && b[3] == 0x06 &&
           (b[4] == 0x01 || b[4] == 0x02 || b[4] == 0x09) && b[5] == 0xF7;
}

bool isFirmwareBlock(const jack_midi_data_t* b, std::size_t n) {
    return n >= 6 && b[0] == 0xF0 && b[1] == 0x7E && b[3] == 0x04;
}

} // namespace

JackBox::JackBox(Box& box) : box_(box) {
    timer_.setInterval(1);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { pump(); });
}

JackBox::~JackBox() {
    // Once its server has gone, libjack may still be tearing the client down on its own
    // thread, and a deactivate or close then crashes inside it: the client is left as it is.
    if (client_ && !serverGone_.load()) {
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    box_.send = nullptr;
}

void JackBox::shutdown(void* arg) {
    static_cast<JackBox*>(arg)->serverGone_.store(true);
}

bool JackBox::open(const std::string& clientName, std::string& error) {
    answerer_.answer = box_.answer;
    answerer_.revision = box_.revision;
    answerer_.gpin = box_.gpin;
    answerer_.withholdAck = box_.withholdAck;
    answerer_.repeatAck = box_.repeatAck;
    loseBlock_ = box_.loseBlock;
    // What waits there goes first in the next cycle.
    answerer_.sendAgain = [this](const Bytes& b) {
        const uint32_t n = static_cast<uint32_t>(b.size());
        overflow_.write2(&n, sizeof n, b.data(), b.size());
    };
    for (int b : {5, 6, 12})
        answerer_.block(b) = box_.block(b);
    answerer_.send = [this](const Bytes& b) { sendNow(b); };

    jack_status_t status{};
    client_ = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
    if (!client_) {
        error = "no JACK server";
        return false;
    }
    in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!in_ || !out_) {
        error = "cannot register ports";
        return false;
    }
    jack_set_process_callback(client_, &JackBox::process, this);
    jack_on_shutdown(client_, &JackBox::shutdown, this);
    box_.send = [this](const Bytes& b) {
        if (pumping_) return; // answered on the process thread already
        uint32_t n = static_cast<uint32_t>(b.size());
        toJack_.write2(&n, sizeof n, b.data(), b.size());
    };
    if (jack_activate(client_) != 0) {
        error = "cannot activate";
        return false;
    }
    timer_.start();
    return true;
}

std::string JackBox::inPort() const {
    return in_ ? jack_port_name(in_) : "";
}
std::string JackBox::outPort() const {
    return out_ ? jack_port_name(out_) : "";
}

bool JackBox::connectIn(const std::string& from) {
    int rc = jack_connect(client_, from.c_str(), jack_port_name(in_));
    return rc == 0 || rc == EEXIST;
}

bool JackBox::connectOut(const std::string& to) {
    int rc = jack_connect(client_, jack_port_name(out_), to.c_str());
    return rc == 0 || rc == EEXIST;
}

void JackBox::sendNow(const Bytes& msg) {
    const uint32_t n = static_cast<uint32_t>(msg.size());
    if (cycleOut_ && !overflow_.readSpace()) {
        if (jack_midi_data_t* dst = jack_midi_event_reserve(cycleOut_, 0, n)) {
            std::copy(msg.begin(), msg.end(), dst);
            return;
        }
    }
    overflow_.write2(&n, sizeof n, msg.data(), msg.size()); // a full ring loses the answer
}

void JackBox::flush(midikit::SpscRing& ring) {
    uint32_t n = 0;
    while (ring.peek(&n, sizeof n)) {
        if (n > jack_midi_max_event_size(cycleOut_)) break;
        jack_midi_data_t* dst = jack_midi_event_reserve(cycleOut_, 0, n);
        if (!dst) break;
        ring.peek(dst, n, sizeof n);
        ring.skip(sizeof n + n);
    }
}

int JackBox::process(jack_nframes_t nframes, void* arg) {
    auto* self = static_cast<JackBox*>(arg);
    // PipeWire gives a port no buffer in the cycles while it sets the port or a new link up:
    // what is to be sent then waits for the next cycle, and nothing is read.
    self->cycleOut_ = jack_port_get_buffer(self->out_, nframes);
    if (self->cycleOut_) {
        jack_midi_clear_buffer(self->cycleOut_);
        self->flush(self->overflow_);
        self->flush(self->toJack_);
    }

    void* in = jack_port_get_buffer(self->in_, nframes);
    const jack_nframes_t frame = jack_last_frame_time(self->client_);
    const jack_nframes_t count = in ? jack_midi_get_event_count(in) : 0;
    for (jack_nframes_t i = 0; i < count; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, in, i) != 0) continue;
        if (isFirmwareBlock(ev.buffer, ev.size) && self->blocksSeen_++ == self->loseBlock_)
            continue;
        const uint32_t head[2] = {static_cast<uint32_t>(ev.size), frame};
        self->fromJack_.write2(head, sizeof head, ev.buffer, ev.size); // a full ring loses it
        if (!isTransport(ev.buffer, ev.size))
            self->answerer_.receive(std::span<const uint8_t>(ev.buffer, ev.size));
    }
    // The record is the main thread's; the answering side keeps none, so it does not grow.
    self->answerer_.received.clear();
    self->answerer_.firmware.clear();
    self->cycleOut_ = nullptr;
    return 0;
}

void JackBox::pump() {
    uint32_t head[2] = {0, 0};
    Bytes buf;
    pumping_ = true;
    while (fromJack_.peek(head, sizeof head)) {
        buf.resize(head[0]);
        fromJack_.peek(buf.data(), head[0], sizeof head);
        fromJack_.skip(sizeof head + head[0]);
        box_.receive(buf);
        readIn.resize(box_.received.size(), head[1]);
    }
    pumping_ = false;
}

} // namespace boxsim
