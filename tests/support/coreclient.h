#pragma once
// A program-side client of the CoreMIDI-style classes for kit tests: "outport", and an "inport"
// that records every packet it gets, with finders by endpoint name and a system-exclusive send.

#include <QCoreApplication>
#include <QThread>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/midikit/core/corekit.h"
#include "support/midibytes.h"

namespace testsupport {

struct RecordingPort : midikit::MidiPortKit {
    void Event_Read(const std::shared_ptr<midikit::MidiEndpointKit>& source,
                    const midikit::MidiPacketListKit& packets) override {
        onMainThread =
            onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        for (int32_t i = 0; i < packets.Count(); ++i) {
            auto b = packets.Item(i)->DataMemory().bytes();
            got.emplace_back(b.begin(), b.end());
            sources.push_back(source->Handle());
        }
        ++lists;
    }
    std::vector<KitBytes> got;
    std::vector<uint32_t> sources;
    int lists = 0;
    bool onMainThread = true;
};

// A client that records the service's notifications, each with how many packets its input
// port had got by then (so tests see them in order with the data).
struct RecordingClient : midikit::MidiClientKit {
    void Event_Notify(const midikit::MidiNotificationKit& n) override {
        notes.push_back(n);
        gotBefore.push_back(in ? in->got.size() : 0);
        mainThread_ =
            mainThread_ && QThread::currentThread() == QCoreApplication::instance()->thread();
    }
    bool onMainThread() const { return mainThread_; }
    std::vector<midikit::MidiNotificationKit> notes;
    std::vector<std::size_t> gotBefore;
    const RecordingPort* in = nullptr;

  private:
    bool mainThread_ = true;
};

struct KitClient {
    std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
    std::shared_ptr<midikit::MidiPortKit> out = std::make_shared<midikit::MidiPortKit>();
    std::shared_ptr<RecordingPort> in = std::make_shared<RecordingPort>();
    explicit KitClient(const char* name = "CoreMIDI") {
        using midikit::NewCFStringKit;
        client->in = in.get();
        client->Init(NewCFStringKit(name));
        client->CreateOutputPort(NewCFStringKit("outport"), out);
        client->CreateInputPort(NewCFStringKit("inport"), in);
    }
    static std::string nameOf(const std::shared_ptr<midikit::MidiEndpointKit>& e) {
        auto s = e ? e->StringProperty(midikit::kMIDIPropertyName) : nullptr;
        return s ? s->Str() : std::string();
    }
    // The first source or destination whose name (or model, when byModel) is text.
    std::shared_ptr<midikit::MidiEndpointKit> find(bool sources, const std::string& text,
                                                   bool byModel = false) {
        const int32_t n = sources ? client->NumberOfSources() : client->NumberOfDestinations();
        for (int32_t i = 0; i < n; ++i) {
            auto e = sources ? client->GetSource(i) : client->GetDestination(i);
            auto model = e ? e->StringProperty(midikit::kMIDIPropertyModel) : nullptr;
            if ((byModel ? (model ? model->Str() : std::string()) : nameOf(e)) == text) return e;
        }
        return nullptr;
    }
    std::shared_ptr<midikit::MidiEndpointKit> source(const std::string& name) {
        return find(true, name);
    }
    std::shared_ptr<midikit::MidiEndpointKit> destination(const std::string& name) {
        return find(false, name);
    }
    int32_t sysex(const std::shared_ptr<midikit::MidiEndpointKit>& dst, const KitBytes& bytes) {
        midikit::MIDISysexSendRequestKit r;
        r.Data = platform::MemoryBlock(std::span<const uint8_t>(bytes));
        r.Destination = dst;
        r.Length = static_cast<int32_t>(bytes.size());
        r.Send();
        return r.Lasterror();
    }
};

} // namespace testsupport
