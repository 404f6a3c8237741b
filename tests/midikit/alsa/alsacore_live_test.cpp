// The ALSA sequencer back-end against the kernel's sequencer (run inside the test machine).
#include <gtest/gtest.h>

#include "platform/midikit/core/alsa/alsacore.h"
#include "platform/midikit/core/corekit.h"
#include "platform/midikit/kit.h"
#include "support/sequencer.h"

using namespace midikit;

// The second connect of a source the input port already reaches must report no error, just like
// the first.
TEST(AlsaCore, ConnectingAConnectedSourceAgainSucceeds) {
    QUOREL_NEEDS_SEQUENCER();
    ASSERT_TRUE(alsa::sequencerAvailable());
    reset();
    MidiClientKit box;
    box.Init(NewCFStringKit("quorel-test-box"));
    // A zero handle means the box client was not made, and its output port could then never show
    // up as a source below.
    ASSERT_NE(box.Handle(), 0u);
    auto boxOut = std::make_shared<MidiPortKit>();
    box.CreateOutputPort(NewCFStringKit("out"), boxOut);
    MidiClientKit client;
    client.Init(NewCFStringKit("CoreMIDI"));
    auto inport = std::make_shared<MidiPortKit>();
    client.CreateInputPort(NewCFStringKit("inport"), inport);
    ASSERT_EQ(client.Lasterror(), 0);
    std::shared_ptr<MidiEndpointKit> source;
    // The box is a client of its own, so its output port is listed among this client's sources;
    // the match is by handle.
    for (int32_t i = 0, n = client.NumberOfSources(); i < n; ++i)
        if (auto s = client.GetSource(i); s->Handle() == boxOut->Handle()) source = s;
    ASSERT_NE(source, nullptr);
    inport->ConnectSource(source);
    EXPECT_EQ(inport->Lasterror(), 0);
    // The same endpoint again: Lasterror must stay zero.
    inport->ConnectSource(source);
    EXPECT_EQ(inport->Lasterror(), 0);
    reset();
}
