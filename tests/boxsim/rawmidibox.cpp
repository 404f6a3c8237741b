/*
 * Bridges the Box to a raw MIDI device file on the Qt main thread: RawMidiBox::pump reads the
 * non-blocking descriptor until it runs dry, RawMidiParser::feed cuts the bytes into whole
 * messages, and each goes to Box::receive. The box's answers pile up in pending_ and flush writes
 * as much as the device takes, arming a write notifier only while bytes remain. The parser keeps
 * its partial message, SysEx flag and running status across feeds, so a message split between two
 * reads still comes out whole.
 */
#include "boxsim/rawmidibox.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace boxsim {

namespace {
// Length of a message by its status byte; 0 for a status that starts nothing.
std::size_t messageLength(uint8_t status) {
    // Statuses C0 to DF carry one data byte, so their messages are 2 bytes long; other channel
    // statuses carry two, so 3.
    if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 2 : 3;
    switch (status) {
    case 0xF1:
    case 0xF3:
        return 2;
    case 0xF2:
        return 3;
    case 0xF6:
        return 1;
    default:
        return 0;
    }
}
} // namespace

void RawMidiParser::feed(std::span<const uint8_t> bytes,
                         const std::function<void(const Bytes&)>& message) {
    for (uint8_t b : bytes) {
        // Real-time bytes leave the parser's state untouched, so F8 arriving between 90 and 3C
        // still yields F8, then 90 3C 40.
        if (b >= 0xF8) {
            message(Bytes{b});
            continue;
        }
        if (sysex_) {
            if (b < 0x80) {
                msg_.push_back(b);
                continue;
            }
            sysex_ = false;
            if (b == 0xF7) {
                msg_.push_back(b);
                message(msg_);
                msg_.clear();
                continue;
            }
            msg_.clear(); // cut short by another status: dropped, as a box would
        }
        if (b == 0xF0) {
            sysex_ = true;
            running_ = 0;
            msg_.assign(1, b);
            continue;
        }
        if (b >= 0x80) {
            need_ = messageLength(b);
            // A system common status cancels running status; a channel status becomes the one
            // later data bytes reuse.
            running_ = b < 0xF0 ? b : 0;
            msg_.clear();
            if (need_ == 0) continue;
            msg_.push_back(b);
        } else if (msg_.empty() || msg_.size() == need_) {
            if (!running_) continue; // a data byte nothing asked for
            need_ = messageLength(running_);
            msg_.assign(1, running_);
            msg_.push_back(b);
        } else {
            msg_.push_back(b);
        }
        if (msg_.size() == need_) {
            message(msg_);
            // A channel message stays in msg_ at full length, so the next data byte is taken as
            // the start of a new message.
            if (!running_) msg_.clear();
        }
    }
}

RawMidiBox::RawMidiBox(Box& box) : box_(box) {}

RawMidiBox::~RawMidiBox() {
    // The notifiers go before the descriptor they watch is closed.
    readable_.reset();
    writable_.reset();
    if (fd_ >= 0) ::close(fd_);
    box_.send = nullptr;
}

bool RawMidiBox::open(const std::string& device, std::string& error) {
    // Non-blocking, so pump stops at EAGAIN instead of waiting for more bytes.
    fd_ = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        error = device + ": " + std::strerror(errno);
        return false;
    }
    // snd-virmidi drops what the sequencer sends until its input has been read or polled once:
    // read now, so nothing sent before the event loop first polls is lost.
    pump();
    readable_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(readable_.get(), &QSocketNotifier::activated, [this] { pump(); });
    writable_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
    writable_->setEnabled(false);
    QObject::connect(writable_.get(), &QSocketNotifier::activated, [this] { flush(); });
    box_.send = [this](const Bytes& m) {
        pending_.insert(pending_.end(), m.begin(), m.end());
        flush();
    };
    return true;
}

void RawMidiBox::pump() {
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            parser_.feed(std::span<const uint8_t>(buf, std::size_t(n)),
                         [this](const Bytes& m) { box_.receive(m); });
            continue;
        }
        // A read of 0 bytes, EAGAIN and any other error all end the loop; only EINTR retries.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN)
            std::fprintf(stderr, "boxsim: read: %s\n", std::strerror(errno));
        return;
    }
}

void RawMidiBox::flush() {
    std::size_t done = 0;
    while (done < pending_.size()) {
        ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // On a hard error the rest is dropped, so later messages do not queue behind it.
        if (n < 0 && errno != EAGAIN) {
            std::fprintf(stderr, "boxsim: write: %s\n", std::strerror(errno));
            done = pending_.size();
        }
        break;
    }
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(done));
    // The write notifier is on only while bytes wait; left on with nothing to write, it would keep
    // firing.
    if (writable_) writable_->setEnabled(!pending_.empty());
}

} // namespace boxsim
