#pragma once
// A box's program in a process of its own, on the kernel's sequencer: a user client with one
// port ("<name>:port") that acknowledges each firmware block it gets, as the box does, and quits
// when told, also by a process that works while the test's own process is stopped.

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "support/seqpeer.h"

namespace testsupport {

class BoxProgram {
  public:
    explicit BoxProgram(const char* name) {
        int link[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) < 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            ::close(link[0]);
            run(name, link[1]);
            _exit(0);
        }
        ::close(link[1]);
        link_ = link[0];
        if (pid_ < 0 || read(link_, &client_, sizeof client_) != sizeof client_) client_ = -1;
    }
    ~BoxProgram() {
        quit();
        ::close(link_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    BoxProgram(const BoxProgram&) = delete;
    BoxProgram& operator=(const BoxProgram&) = delete;

    int client() const { return client_; }
    // Tells it to quit (once it has, that is no error), and waits until the kernel has ended its
    // client (seq: any client of the sequencer, of the calling process).
    void quit(snd_seq_t* seq = nullptr) const {
        [[maybe_unused]] auto n = send(link_, "q", 1, MSG_NOSIGNAL);
        snd_seq_client_info_t* info;
        snd_seq_client_info_alloca(&info);
        while (seq && client_ >= 0 && snd_seq_get_any_client_info(seq, client_, info) == 0)
            usleep(1000);
    }

  private:
    // The child: only the sequencer and the link, until told (or the test's process ends).
    static void run(const char* name, int link) {
        SeqPeer box(name, 1000);
        const int client = box.ok() ? box.client() : -1;
        if (write(link, &client, sizeof client) != sizeof client || client < 0) return;
        const SeqBytes ack{0xF0, 0x7E, 0x7F, 0x7F, 0x00, 0xF7};
        pollfd fds[2] = {{link, POLLIN, 0}, {box.pollFd(), POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents) return;
            for (const SeqBytes& m : box.drain())
                if (m.size() >= 5 && m[0] == 0xF0 && m[1] == 0x7E && m[3] == 0x04) box.send(0, ack);
        }
    }

    pid_t pid_ = -1;
    int link_ = -1;
    int client_ = -1;
};

} // namespace testsupport
