#pragma once
// A lock-free single-producer single-consumer byte ring. The producer side never allocates
// or blocks, so a real-time callback may write into it; records are written whole or not at all.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace midikit {

class SpscRing {
public:
    // Capacity rounded up to a power of two, at least 64 bytes.
    explicit SpscRing(std::size_t capacity) {
        std::size_t c = 64;
        while (c < capacity) c <<= 1;
        buf_.resize(c);
        mask_ = c - 1;
    }
    std::size_t capacity() const { return buf_.size(); }
    std::size_t writeSpace() const {
        return buf_.size() - (head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire));
    }
    std::size_t readSpace() const {
        return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
    }
    // Producer: writes the pieces back to back, all or nothing.
    bool write2(const void* a, std::size_t na, const void* b, std::size_t nb) {
        if (writeSpace() < na + nb) return false;
        std::size_t h = head_.load(std::memory_order_relaxed);
        copyIn(h, a, na);
        copyIn(h + na, b, nb);
        head_.store(h + na + nb, std::memory_order_release);
        return true;
    }
    bool write(const void* a, std::size_t na) { return write2(a, na, nullptr, 0); }
    // Consumer: copies n bytes from offset `at` past the read position without consuming.
    bool peek(void* dst, std::size_t n, std::size_t at = 0) const {
        if (readSpace() < at + n) return false;
        copyOut(tail_.load(std::memory_order_relaxed) + at, dst, n);
        return true;
    }
    // Consumer: overwrites bytes it has not consumed yet (the producer never touches them).
    void poke(const void* src, std::size_t n) { copyIn(tail_.load(std::memory_order_relaxed), src, n); }
    void skip(std::size_t n) { tail_.store(tail_.load(std::memory_order_relaxed) + n, std::memory_order_release); }

private:
    void copyIn(std::size_t pos, const void* src, std::size_t n) {
        if (!n) return;
        std::size_t i = pos & mask_, first = std::min(n, buf_.size() - i);
        std::memcpy(buf_.data() + i, src, first);
        std::memcpy(buf_.data(), static_cast<const uint8_t*>(src) + first, n - first);
    }
    void copyOut(std::size_t pos, void* dst, std::size_t n) const {
        if (!n) return;
        std::size_t i = pos & mask_, first = std::min(n, buf_.size() - i);
        std::memcpy(dst, buf_.data() + i, first);
        std::memcpy(static_cast<uint8_t*>(dst) + first, buf_.data(), n - first);
    }
    std::vector<uint8_t> buf_;
    std::size_t mask_ = 0;
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
};

} // namespace midikit
