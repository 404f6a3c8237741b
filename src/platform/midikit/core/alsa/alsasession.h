#pragma once
// A session: the two sequencer clients that stand for one client of the kit, the thread that
// reads them, and the main thread's side of what that thread hands over.

#include <alsa/asoundlib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/midikit/core/coreservice.h"

namespace midikit::alsa {

// A sequencer client of the given open mode, nonblocking; null when none can be opened.
snd_seq_t* openSeq(int mode);

// A session on seq, which is the session's from here on (closed with it, set up or not): its
// clients named name, its input thread started; null, with err, when they cannot be set up.
std::shared_ptr<CoreSession> startSession(snd_seq_t* seq, const std::string& name,
                                          std::shared_ptr<CoreLosses> losses, int32_t& err);

} // namespace midikit::alsa
