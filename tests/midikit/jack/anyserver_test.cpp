// What holds on any JACK server, jackd's and PipeWire's alike: these run on the private jackd
// with the rest of the folder, and under pw-jack on the private PipeWire (midikit_jack_pipewire).
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "midikit/jack/privatejackd.h"
#include "platform/midikit/device/devicekit.h"
#include "platform/midikit/device/jack/jackdevices.h"
#include "platform/midikit/kit.h"
#include "support/deviceclient.h"
#include "support/waitfor.h"

using namespace midikit;
using testsupport::deviceIndex;
using testsupport::pumpFor;
using testsupport::waitFor;

#ifdef QUOREL_BOXSIM_PROGRAM
// A box starts, and the program opens its ports on it at once, sending on them, as the user does
// with a box just plugged in. PipeWire hands a port no buffer in the cycles while it sets the
// port or a new connection up: neither the box nor the program may stumble over such a cycle.
TEST(AnyJackServer, ABoxJustStartedAndTheProgramOutliveTheOpensOfTheirPorts) {
    if (!jack::serverRunning()) GTEST_FAIL() << "no JACK server";
    reset();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const std::string name = "newbox" + std::to_string(getpid()) + "_" + std::to_string(i);
        jacktest::Child box;
        ASSERT_TRUE(box.start({QUOREL_BOXSIM_PROGRAM, "--name", name}, true));
        ASSERT_TRUE(waitFor([&] { return box.output().find("READY") != std::string::npos; }, 10000))
            << box.output();
        // PipeWire tells the other clients of new ports a moment later.
        ASSERT_TRUE(waitFor([&] {
            WindowsMidiKit listing;
            return deviceIndex(listing, name + ":out", true) >= 0 &&
                   deviceIndex(listing, name + ":in", false) >= 0;
        }));
        {
            testsupport::RecordingInput in;
            testsupport::RecordingOutput out;
            in.Open(deviceIndex(in, name + ":out", true), 4096);
            ASSERT_EQ(in.Lasterror(), 0);
            in.Start();
            out.Open(deviceIndex(out, name + ":in", false));
            ASSERT_EQ(out.Lasterror(), 0);
            // A revision request, answered by the box in the cycle it arrives (the server may
            // lose either, so the answer is not waited for).
            out.SendData(std::string("\xF0\x7E\x7F\x11\x00\xF7", 6));
            ASSERT_TRUE(pumpFor(
                in,
                [&] {
                    return (in.opens == 1 || !in.failures.empty()) &&
                           (out.opens == 1 || !out.failures.empty());
                },
                30000));
            ASSERT_TRUE(in.failures.empty() && out.failures.empty())
                << "input open failed " << in.failures.size() << " times (error "
                << (in.failures.empty() ? 0 : in.failures[0]) << "), output "
                << out.failures.size();
            in.Close();
            out.Close();
            ASSERT_TRUE(pumpFor(
                in, [&] { return in.closes == 1 && out.closes == 1; }, 10000));
        }
        box.signal(SIGTERM);
        int status = -1;
        ASSERT_TRUE(box.ended(10000, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the box ended with status " << status << ": " << box.output();
        // PipeWire's libjack says so when it is handed a buffer that is not there.
        EXPECT_EQ(box.output().find("failed"), std::string::npos) << box.output();
    }
    reset();
}
#endif
