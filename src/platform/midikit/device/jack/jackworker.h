#pragma once
// The JACK back-end's worker: one thread per session that makes its requests to the server,
// so that no call that can wait on a server runs on the main thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace midikit::jack {

using Clock = std::chrono::steady_clock;

// Runs jobs one at a time on a thread of its own. The thread holds the state, and each job
// holds what it works on, so a worker stuck in libjack can be left behind without anything
// it uses going away under it.
class Worker {
  public:
    Worker() : st_(std::make_shared<State>()) {
        std::thread([st = st_] { run(st); }).detach();
    }
    ~Worker() { finish(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Queues a job; its ticket for wait().
    uint64_t post(std::function<void()> job) {
        std::lock_guard lock(st_->m);
        st_->jobs.push_back(std::move(job));
        st_->cv.notify_all();
        return ++st_->posted;
    }
    // Whether the job of that ticket finished within `limit`.
    bool wait(uint64_t ticket, std::chrono::milliseconds limit) {
        std::unique_lock lock(st_->m);
        return st_->cv.wait_for(lock, limit, [&] { return st_->done >= ticket; });
    }
    bool call(std::function<void()> job, std::chrono::milliseconds limit) {
        return wait(post(std::move(job)), limit);
    }
    // Whether the job that runs now has been running for longer than `limit`.
    bool stuck(std::chrono::milliseconds limit) const {
        std::lock_guard lock(st_->m);
        return st_->running && Clock::now() - st_->since > limit;
    }
    // The thread ends once the queue is empty.
    void finish() {
        std::lock_guard lock(st_->m);
        st_->stop = true;
        st_->cv.notify_all();
    }

  private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::function<void()>> jobs;
        uint64_t posted = 0, done = 0;
        bool running = false, stop = false;
        Clock::time_point since;
    };
    static void run(const std::shared_ptr<State>& st) {
        std::unique_lock lock(st->m);
        for (;;) {
            st->cv.wait(lock, [&] { return st->stop || !st->jobs.empty(); });
            if (st->jobs.empty()) return;
            std::function<void()> job = std::move(st->jobs.front());
            st->jobs.pop_front();
            st->running = true;
            st->since = Clock::now();
            lock.unlock();
            job();
            // Its captures go outside the lock: the last of them may end the worker's owner.
            job = nullptr;
            lock.lock();
            st->running = false;
            ++st->done;
            st->cv.notify_all();
        }
    }
    std::shared_ptr<State> st_;
};

} // namespace midikit::jack
