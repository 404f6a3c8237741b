#include "platform/midikit/device/jack/jacksession.h"

#include <unistd.h>

namespace midikit::jack {

namespace {
// A process-wide count of the clients made, so no two sessions give one identity.
std::atomic<uint64_t> sessionsMade{0};
} // namespace

Session::Session(int wakeFd, std::chrono::milliseconds limit)
    : wake(wakeFd >= 0 ? ::dup(wakeFd) : -1), serial(++sessionsMade),
      cycleWait(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(500), limit / 4)),
      drainWait(std::min<std::chrono::milliseconds>(kDrainLimit, limit / 3)), openWait(limit / 2) {}

} // namespace midikit::jack
