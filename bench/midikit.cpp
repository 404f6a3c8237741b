// MIDI kit benchmark: round-trip latency of a request through the simulated box over JACK
// (dummy driver), beside the bound of two JACK periods, and loopback throughput.
// Uses the JACK server named by JACK_DEFAULT_SERVER when one runs, else starts a private one.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

#include "boxsim/box.h"
#include "boxsim/jackbox.h"
#include "platform/midikit/device/devicekit.h"
#include "platform/midikit/device/jack/jackdevices.h"
#include "platform/midikit/device/loopback/loopbackdevices.h"
#include "platform/midikit/kit.h"

using namespace midikit;

namespace {

// Counts what the kit delivers: roundTrip waits for `longs` to change as the sign that a reply
// arrived, and loopbackThroughput reports `shorts` as the messages delivered.
struct Input : WindowsMidiInputKit {
    void Event_DeviceData(int32_t, int32_t, int32_t, int32_t) override { ++shorts; }
    void Event_DeviceLongData(int32_t, const std::string&) override { ++longs; }
    long shorts = 0, longs = 0;
};

// Searches input or output devices by exact name and returns -1 when none matches; the caller
// passes the result straight to Open and then checks Lasterror.
int32_t find(WindowsMidiKit& kit, const std::string& name, bool input) {
    const int32_t n = input ? kit.NumberOfMidiInputDevices() : kit.NumberOfMidiOutputDevices();
    for (int32_t i = 0; i < n; ++i)
        if ((input ? kit.InputDevice(i)->Name : kit.OutputDevice(i)->Name) == name) return i;
    return -1;
}

// Sorts a copy and takes the index p × size, truncated and clamped to the last element; with the
// 300 timings from roundTrip, p = 0.5 picks index 150 and p = 0.99 picks index 297.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

// Names the server after this process's pid and puts that name in JACK_DEFAULT_SERVER, so jackd
// and the later JACK clients meet on the same server; then it polls every 50 ms for up to 10 s
// until the server answers.
bool startJackd(QProcess& jackd) {
    const QString name = QString("quorel-bench-%1").arg(getpid());
    qputenv("JACK_DEFAULT_SERVER", name.toUtf8());
    jackd.setStandardOutputFile(QProcess::nullDevice());
    jackd.setStandardErrorFile(QProcess::nullDevice());
    jackd.start("jackd", {"--no-realtime", "-n", name, "-d", "dummy", "-r", "48000", "-p", "256"});
    if (!jackd.waitForStarted()) return false;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
        if (jack::serverRunning()) return true;
        QThread::msleep(50);
    }
    return false;
}

void roundTrip() {
    boxsim::Box box;
    boxsim::JackBox jackBox(box);
    std::string error;
    if (!jackBox.open("benchbox", error)) {
        std::printf("JACK round trip: %s\n", error.c_str());
        return;
    }
    reset();
    Input in;
    WindowsMidiOutputKit out;
    in.Open(find(in, jackBox.outPort(), true), 65536);
    in.Start();
    out.Open(find(out, jackBox.inPort(), false));
    if (in.Lasterror() || out.Lasterror()) {
        std::printf("JACK round trip: cannot open the box's ports\n");
        return;
    }
    const std::string request("\xF0\x7E\x7F\x11\x00\xF7", 6);
    std::vector<double> ms;
    // Sends 330 requests and keeps the last 300; a request with no reply within 1 s is still
    // recorded, at about 1000 ms.
    for (int i = 0; i < 330; ++i) {
        const long before = in.longs;
        QElapsedTimer t;
        t.start();
        out.SendData(request);
        // Pumping Qt events and calling in.Idle() is what delivers input to the Event_ callbacks;
        // without them `longs` never changes and every wait runs out.
        while (in.longs == before && t.elapsed() < 1000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            in.Idle();
        }
        if (i >= 30) ms.push_back(double(t.nsecsElapsed()) / 1e6); // the first ones warm up
    }
    auto* jk = dynamic_cast<jack::JackDevices*>(state().devices.get());
    // The period in milliseconds is frames / rate × 1000; with the private server's -p 256 -r
    // 48000 that is 5.33 ms, so the bound is 10.67 ms.
    const double period = jk ? 1000.0 * jk->periodFrames() / jk->sampleRate() : 0.0;
    std::printf("JACK round trip through the box (%zu requests): median %.2f ms, p99 %.2f ms; "
                "bound 2 periods = %.2f ms; median/bound %.2f\n",
                ms.size(), percentile(ms, 0.5), percentile(ms, 0.99), 2 * period, percentile(ms, 0.5) / (2 * period));
    // Requests go back to back, so each leaves at the next cycle after the last reply; the box
    // answers in the cycle the request reaches it, and the reply is read one cycle later.
    std::printf("  (the box answers inside its process callback; target: median within 1.1 x bound)\n");
    in.Close();
    out.Close();
    reset();
}

void loopbackThroughput() {
    loopback::DeviceLoopbackGuard lb;
    auto dev = lb->addInput("box:out");
    Input in;
    in.Open(0, 65536);
    in.Start();
    // The value byte i & 0x7F cycles from 0 to 127; draining every 1024 sends and once at the end
    // keeps the input side working during the loop, and the rate counts only delivered messages.
    const long n = 2'000'000;
    QElapsedTimer t;
    t.start();
    for (long i = 0; i < n; ++i) {
        dev->send({0xB0, 0x01, uint8_t(i & 0x7F)});
        if ((i & 1023) == 1023) in.Idle();
    }
    in.Idle();
    const double s = double(t.nsecsElapsed()) / 1e9;
    std::printf("loopback device throughput: %.0f short messages/s (%ld delivered, %d lost)\n", double(in.shorts) / s,
                in.shorts, in.EventsLost());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QProcess jackd;
    bool own = false;
    // A private server is started only when none runs, and `own` records that this process must
    // stop it; the loopback test runs whether or not JACK is available.
    if (!jack::serverRunning()) {
        own = startJackd(jackd);
        if (!own) std::printf("no JACK server and none could be started\n");
    }
    if (jack::serverRunning()) roundTrip();
    loopbackThroughput();
    if (own) {
        jackd.terminate();
        // If jackd has not exited 3 s after terminate, it is killed.
        if (!jackd.waitForFinished(3000)) jackd.kill();
    }
    return 0;
}
