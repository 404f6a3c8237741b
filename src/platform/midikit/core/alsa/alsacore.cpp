/*
 * Packs sequencer addresses into 32-bit references and opens sessions. Client and port are each
 * masked to eight bits under the fixed top byte: client 20, port 0 gives 0x01001400, and refClient
 * and refPort take the fields back out.
 */
#include "platform/midikit/core/alsa/alsacore.h"

#include <cerrno>

#include "platform/midikit/core/alsa/alsasession.h"

namespace midikit::alsa {

uint32_t addressRef(int client, int port) {
    return 0x01000000u | (uint32_t(client & 0xFF) << 8) | uint32_t(port & 0xFF);
}
int refClient(uint32_t ref) {
    return int((ref >> 8) & 0xFF);
}
int refPort(uint32_t ref) {
    return int(ref & 0xFF);
}

snd_seq_addr_t addrOf(uint32_t ref) {
    return {static_cast<unsigned char>(refClient(ref)), static_cast<unsigned char>(refPort(ref))};
}

uint32_t refOf(const snd_seq_addr_t& a) {
    return addressRef(a.client, a.port);
}

// Opens and closes a duplex client only to test; the answer holds just for that moment.
bool sequencerAvailable() {
    snd_seq_t* seq = openSeq(SND_SEQ_OPEN_DUPLEX);
    if (!seq) return false;
    snd_seq_close(seq);
    return true;
}

std::shared_ptr<CoreSession> AlsaCore::openClient(const std::string& name, int32_t& err) {
    snd_seq_t* seq = openSeq(SND_SEQ_OPEN_DUPLEX);
    if (!seq) {
        // A sequencer that cannot be opened is reported as -ENOENT.
        err = -ENOENT;
        return nullptr;
    }
    return startSession(seq, name, losses_, err);
}

} // namespace midikit::alsa
