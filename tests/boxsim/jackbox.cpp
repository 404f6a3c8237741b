#include "boxsim/jackbox.h"

#include <jack/midiport.h>

namespace boxsim {

JackBox::JackBox(Box& box) : box_(box) {
    timer_.setInterval(1);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { pump(); });
}

JackBox::~JackBox() {
    if (client_) {
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    box_.send = nullptr;
}

bool JackBox::open(const std::string& clientName, std::string& error) {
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
    if (jack_activate(client_) != 0) {
        error = "cannot activate";
        return false;
    }
    box_.send = [this](const Bytes& b) {
        uint32_t n = static_cast<uint32_t>(b.size());
        toJack_.write2(&n, sizeof n, b.data(), b.size());
    };
    timer_.start();
    return true;
}

std::string JackBox::inPort() const { return in_ ? jack_port_name(in_) : ""; }
std::string JackBox::outPort() const { return out_ ? jack_port_name(out_) : ""; }

bool JackBox::connectIn(const std::string& from) {
    int rc = jack_connect(client_, from.c_str(), jack_port_name(in_));
    return rc == 0 || rc == EEXIST;
}

bool JackBox::connectOut(const std::string& to) {
    int rc = jack_connect(client_, jack_port_name(out_), to.c_str());
    return rc == 0 || rc == EEXIST;
}

int JackBox::process(jack_nframes_t nframes, void* arg) {
    auto* self = static_cast<JackBox*>(arg);
    void* in = jack_port_get_buffer(self->in_, nframes);
    jack_nframes_t count = jack_midi_get_event_count(in);
    for (jack_nframes_t i = 0; i < count; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, in, i) != 0) continue;
        uint32_t n = static_cast<uint32_t>(ev.size);
        self->fromJack_.write2(&n, sizeof n, ev.buffer, ev.size); // a full ring loses the event
    }
    void* out = jack_port_get_buffer(self->out_, nframes);
    jack_midi_clear_buffer(out);
    uint32_t n = 0;
    while (self->toJack_.peek(&n, sizeof n)) {
        if (n > jack_midi_max_event_size(out)) break;
        jack_midi_data_t* dst = jack_midi_event_reserve(out, 0, n);
        if (!dst) break;
        self->toJack_.peek(dst, n, sizeof n);
        self->toJack_.skip(sizeof n + n);
    }
    return 0;
}

void JackBox::pump() {
    uint32_t n = 0;
    Bytes buf;
    while (fromJack_.peek(&n, sizeof n)) {
        buf.resize(n);
        fromJack_.peek(buf.data(), n, sizeof n);
        fromJack_.skip(sizeof n + n);
        box_.receive(buf);
    }
}

} // namespace boxsim
