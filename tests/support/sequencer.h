#pragma once
// For tests that need the kernel's ALSA sequencer. They run inside the test machine
// (tests/alsa), which marks itself with QUOREL_IN_ALSA_VM: there a missing sequencer is a
// fault; run by hand on a machine without one, such a test skips.

#include <cstdlib>
#include <sys/stat.h>

namespace testsupport {

inline bool hasSequencerDevice() {
    struct stat st;
    return stat("/dev/snd/seq", &st) == 0;
}

inline bool insideAlsaVm() {
    const char* v = std::getenv("QUOREL_IN_ALSA_VM");
    return v && *v == '1';
}

} // namespace testsupport

#define QUOREL_NEEDS_SEQUENCER()                                                                   \
    do {                                                                                           \
        if (!testsupport::hasSequencerDevice()) {                                                  \
            if (testsupport::insideAlsaVm()) FAIL() << "no /dev/snd/seq inside the test machine";  \
            GTEST_SKIP() << "no sequencer here: run it with ctest -L alsa";                        \
        }                                                                                          \
    } while (0)
