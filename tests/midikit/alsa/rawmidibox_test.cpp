// The simulated box behind snd-virmidi's raw MIDI device, reached over the kernel's sequencer
// through the client in front of that device: the shape of a real box on USB. Plain alsa-lib
// calls here, so a fault in the program's back-end cannot hide one in the box.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "boxsim/box.h"
#include "support/fakes.h"
#include "support/sequencer.h"
#include "support/waitfor.h"

using boxsim::Bytes;
using testsupport::waitFor;

namespace {
const char* const kDevice = "/dev/snd/midiC0D0";
const char* const kDeviceClient = "Virtual Raw MIDI 0-0";

// A sequencer client with one port that sends and receives.
struct Peer {
    snd_seq_t* seq = nullptr;
    int port = -1;
    Peer() {
        if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return;
        snd_seq_set_client_name(seq, "quorel-test-peer");
        port = snd_seq_create_simple_port(seq, "peer",
                                          SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ |
                                              SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC |
                                              SND_SEQ_PORT_TYPE_APPLICATION);
    }
    ~Peer() {
        if (seq) snd_seq_close(seq);
    }
    int client(const std::string& name) const {
        snd_seq_client_info_t* info;
        snd_seq_client_info_alloca(&info);
        snd_seq_client_info_set_client(info, -1);
        while (snd_seq_query_next_client(seq, info) == 0)
            if (name == snd_seq_client_info_get_name(info))
                return snd_seq_client_info_get_client(info);
        return -1;
    }
    int send(const Bytes& sysex) {
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        snd_seq_ev_set_source(&ev, port);
        snd_seq_ev_set_subs(&ev);
        snd_seq_ev_set_direct(&ev);
        snd_seq_ev_set_sysex(&ev, sysex.size(), const_cast<uint8_t*>(sysex.data()));
        return snd_seq_event_output_direct(seq, &ev);
    }
    // The bytes of the SysEx events that arrived, joined.
    void drain(Bytes& into) {
        snd_seq_event_t* ev = nullptr;
        while (snd_seq_event_input(seq, &ev) >= 0 && ev) {
            if (ev->type != SND_SEQ_EVENT_SYSEX) continue;
            auto* p = static_cast<const uint8_t*>(ev->data.ext.ptr);
            into.insert(into.end(), p, p + ev->data.ext.len);
        }
    }
};
} // namespace

TEST(BoxSimRawMidi, AnswersOverTheSequencerAndRecordsWhatArrived) {
    QUOREL_NEEDS_SEQUENCER();
    QTemporaryDir dir;
    const QString record = dir.filePath("rx.txt");
    QProcess box;
    box.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    box.start(QUOREL_BOXSIM_PROGRAM, {"--rawmidi", kDevice, "--record", record});
    ASSERT_TRUE(box.waitForStarted());
    QByteArray output;
    ASSERT_TRUE(waitFor(
        [&] {
            output += box.readAllStandardOutput();
            return output.contains("READY");
        },
        20000))
        << output.toStdString();

    Peer peer;
    ASSERT_GE(peer.port, 0);
    const int device = peer.client(kDeviceClient);
    ASSERT_GE(device, 0) << kDeviceClient << " is not listed";
    // The device's client passes events on only while someone holds a subscription to its port.
    ASSERT_EQ(snd_seq_connect_to(peer.seq, peer.port, device, 0), 0);
    ASSERT_EQ(snd_seq_connect_from(peer.seq, peer.port, device, 0), 0);

    const Bytes request{0xF0, 0x7E, 0x7F, 0x11, 0x00, 0xF7};
    const Bytes revision = boxsim::sysex7e(0x21, boxsim::Box().revision);
    auto ask = [&] {
        Bytes reply;
        if (peer.send(request) < 0) return reply;
        waitFor(
            [&] {
                peer.drain(reply);
                return !reply.empty() && reply.back() == 0xF7;
            },
            10000);
        return reply;
    };
    EXPECT_EQ(testsupport::toHex(ask()), testsupport::toHex(revision));
    // Longer than one sequencer event from a device holds; the answer after it shows it was read.
    Bytes longer{0xF0, 0x7D};
    for (int i = 0; i < 1000; ++i)
        longer.push_back(uint8_t(i % 128));
    longer.push_back(0xF7);
    ASSERT_GE(peer.send(longer), 0);
    EXPECT_EQ(testsupport::toHex(ask()), testsupport::toHex(revision));

    box.terminate();
    ASSERT_TRUE(box.waitForFinished(10000));
    EXPECT_EQ(box.exitCode(), 0);
    QFile f(record);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const std::string r = testsupport::toHex(request) + "\n";
    EXPECT_EQ(f.readAll().toStdString(), r + testsupport::toHex(longer) + "\n" + r);
}
