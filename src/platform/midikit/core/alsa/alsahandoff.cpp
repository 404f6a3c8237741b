/*
 * Provides the input thread's wait and the bounded queue between that thread and the main thread.
 * pollInput blocks on the sequencer descriptors and a stop descriptor, and calls the drain it is
 * given; the drain puts its items into a Handoff. Handoff caps the queued packets and bytes and
 * says when a wake must be posted. The main thread calls startRound, then take while it returns
 * true and the round allows, then endRound, which asks for another wake while items remain.
 * wakePending_ keeps at most one wake outstanding.
 */
#include "platform/midikit/core/alsa/alsahandoff.h"

#include <poll.h>

#include <cerrno>

namespace midikit::alsa {

int pollInput(std::vector<pollfd> fds, const std::function<int()>& drain) {
    auto failure = [](short revents) {
        return revents & POLLNVAL ? -EBADF : revents & POLLERR ? -EIO : -ENODEV;
    };
    constexpr short failed = POLLERR | POLLHUP | POLLNVAL;
    bool more = false; // read already, waiting in the library's buffer
    for (;;) {
        // After a drain returns a positive number, poll does not block, so input already buffered
        // by the library is read without new descriptor activity.
        if (poll(fds.data(), fds.size(), more ? 0 : -1) < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        // The stop descriptor is checked before the others, so a stop wins over pending input.
        if (fds.back().revents & failed) return failure(fds.back().revents);
        if (fds.back().revents & POLLIN) return 0;
        bool ready = more;
        for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
            if (fds[i].revents & failed) return failure(fds[i].revents);
            ready = ready || (fds[i].revents & POLLIN);
        }
        if (!ready) continue;
        const int rc = drain();
        if (rc < 0) return rc;
        more = rc > 0;
    }
}

bool Handoff::put(std::vector<Item> items, CoreLosses& losses) {
    std::lock_guard lock(mutex_);
    for (auto& item : items) {
        if (item.kind == Item::Data) {
            Packets kept;
            for (auto& p : item.packets) {
                // The limits apply packet by packet: with 511 queued, the first packet of a batch
                // is kept and the rest are dropped. A Data item left with no packets is not
                // queued.
                if (packets_ + 1 > kPacketsInFlight || bytes_ + p.size() > kBytesInFlight) {
                    losses.drop(p);
                    continue;
                }
                ++packets_;
                bytes_ += p.size();
                kept.push_back(std::move(p));
            }
            if (kept.empty()) continue;
            item.packets = std::move(kept);
        }
        items_.push_back(std::move(item));
    }
    if (wakePending_ || items_.empty()) return false;
    wakePending_ = true;
    return true;
}

std::size_t Handoff::startRound() {
    std::lock_guard lock(mutex_);
    wakePending_ = false;
    return items_.size();
}

bool Handoff::take(Item& item) {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return false;
    item = std::move(items_.front());
    items_.pop_front();
    // The counters fall by what the item holds, so an item without packets leaves them unchanged.
    packets_ -= item.packets.size();
    for (const auto& p : item.packets)
        bytes_ -= p.size();
    return true;
}

bool Handoff::endRound() {
    std::lock_guard lock(mutex_);
    if (wakePending_ || items_.empty()) return false;
    wakePending_ = true;
    return true;
}

void Handoff::clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
    packets_ = bytes_ = 0;
}

std::size_t Handoff::packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
}

} // namespace midikit::alsa
