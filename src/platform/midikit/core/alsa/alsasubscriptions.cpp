#include "platform/midikit/core/alsa/alsasubscriptions.h"

#include <cstring>

#include "platform/midikit/core/alsa/alsacore.h"

namespace midikit::alsa {

namespace {

// The kernel's struct snd_seq_query_subs, which alsa-lib's query container is (the ioctl takes
// it as it stands). Read for its flags: snd_seq_query_subscribe_get_time_real answers with the
// time-stamp bit, so a real-time stamp cannot be told from a tick one through it.
struct KernelQuerySubs {
    snd_seq_addr_t root;
    int type;
    int index;
    int num_subs;
    snd_seq_addr_t addr;
    unsigned char queue;
    unsigned int flags;
    char reserved[64];
};

} // namespace

std::vector<Subscription> subscriptionsOf(snd_seq_t* seq, uint32_t root, bool writers) {
    std::vector<Subscription> out;
    snd_seq_query_subscribe_t* q;
    snd_seq_query_subscribe_alloca(&q);
    const snd_seq_addr_t at = addrOf(root);
    snd_seq_query_subscribe_set_root(q, &at);
    snd_seq_query_subscribe_set_type(q,
                                     writers ? SND_SEQ_QUERY_SUBS_WRITE : SND_SEQ_QUERY_SUBS_READ);
    snd_seq_query_subscribe_set_index(q, 0);
    static const bool raw = snd_seq_query_subscribe_sizeof() == sizeof(KernelQuerySubs);
    while (snd_seq_query_port_subscribers(seq, q) >= 0) {
        Subscription s;
        s.other = refOf(*snd_seq_query_subscribe_get_addr(q));
        s.queue = snd_seq_query_subscribe_get_queue(q);
        if (raw) {
            KernelQuerySubs k;
            std::memcpy(&k, q, sizeof k);
            s.flags = k.flags;
        } else if (snd_seq_query_subscribe_get_time_update(q))
            s.flags = kSubsTimestamp;
        out.push_back(s);
        snd_seq_query_subscribe_set_index(q, snd_seq_query_subscribe_get_index(q) + 1);
    }
    return out;
}

} // namespace midikit::alsa
