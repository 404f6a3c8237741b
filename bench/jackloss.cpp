// What JACK loses and repeats between two programs, and which signals a client gets when it
// does. Two bare clients, "prog" and "box", in two processes (as the program and the box are),
// each write a counter in a SysEx at every process cycle and read the other's: prog's output
// feeds box's input and box's output feeds prog's input. A counter that never arrives is lost,
// one that arrives twice repeated. Beside that, each client notes what libjack tells it: the
// xrun callback, a frame time that does not move on by one period between two of its cycles,
// a wake-up a period or more into the cycle, a cycle it finished after the next one began.
// Each run uses a jackd of its own (dummy driver, asynchronous or -S), or the server that runs
// (--attach: under pw-jack, PipeWire's), idle and beside `stress-ng --cpu N` (N = cores).
//
//   bench_jackloss [--seconds S] [--periods 64,256,1024] [--modes async,sync] [--load idle,busy]
//                  [--realtime] [--attach] [--window MS] [--keep-logs]
//
// Prints one line per run as it ends, then three tables: the messages, the signals, and how
// many losses and repeats each signal missed (none of its notes within --window of it).
#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/statistics.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Measures MIDI loss and repetition between two JACK clients and checks which client-side signals
// fall near each loss. runOnce maps a Shared block before forking, so the prog client in this
// process and the box client in the child both write their counts, notes and per-counter tallies
// into memory the parent reads after the child has ended. It starts and polls a private jackd
// unless attached, waits for the box to report ready, cross-connects the ports, and sleeps for the
// run while both process callbacks exchange counters. After raising stop, it reaps the helpers,
// derives losses from each reader's seen[] and matches every anomaly note against each signal
// set's sorted timestamps. main expands the options into one Config per run, prints a line per
// Result as it ends, then three tables that skip failed runs.
extern char** environ;

namespace {

constexpr uint32_t kMaxCounter = 1u << 23; // 8M cycles: two minutes at 16 frames a period
// Once this many notes are taken, record still bumps counts and notes, but further notes are not
// stored, so counts can exceed the notes kept.
constexpr uint32_t kMaxNotes = 1u << 16;
// Must match the entries of kSetNames and the cases of inSet, which share one index.
constexpr int kSets = 7; // the signal sets whose coverage is reported

// What a client notes, with the time (jack_get_time) it noticed it.
enum Kind : int32_t {
    kXrun,       // the xrun callback ran
    kXrunSteady, // ... and jack_get_xrun_delayed_usecs was what it was at the last one (jackd
                 // sets it at a late wake-up of its driver, not at a late client)
    kStep,       // jack_last_frame_time moved by other than the period since our last cycle
    kCycleStep,  // the same from jack_get_cycle_times
    kWokenLate,  // jack_frames_since_cycle_start was a period or more at the start of process
    kOverran,    // the next cycle began while process ran (jack_last_frame_time moved on)
    kSignalKinds,
    kGap = kSignalKinds, // counters skipped (value: how many)
    kRepeat,             // the counter just read again
    kOlder,              // a counter older than the last one read
    kKinds
};

// One timestamped event; kind is a Kind, and value holds the step, the frames since cycle start,
// or the counter distance, depending on that kind.
struct Note {
    uint64_t usecs;
    int32_t kind;
    int32_t value;
};

// One client's record, in memory both processes share.
struct Side {
    // ready is raised by the box once its client is active, and failed if opening it went wrong,
    // so the parent can stop waiting early.
    std::atomic<bool> ready{false}, failed{false};
    std::atomic<uint32_t> period{0};
    std::atomic<uint64_t> cycles{0};
    // first stays UINT32_MAX until this side reads a counter; last is the highest counter read so
    // far, so the range first..last is what the loss tally walks.
    std::atomic<uint32_t> first{UINT32_MAX}, last{0};
    // Cycles with no counter, or with more than one, counted only after the first read and before
    // stop.
    std::atomic<uint32_t> emptyCycles{0}, crowdedCycles{0};
    std::atomic<uint32_t> counts[kKinds]{};
    std::atomic<uint32_t> wokenQuarters[5]{}; // wake-ups by quarter of a period, the last >= 1
    std::atomic<float> maxXrunDelay{0};
    std::atomic<float> maxDelayed{0};
    // Keeps growing past kMaxNotes; readers clamp it with std::min.
    std::atomic<uint32_t> notes{0};
    Note note[kMaxNotes];
    // Times each counter was read, saturating at 255; at one byte per counter this array dominates
    // the size of the shared mapping.
    uint8_t seen[kMaxCounter];
};

// Lives in an anonymous shared mapping made before fork, so both processes see the same atomics
// and arrays.
struct Shared {
    std::atomic<bool> stop{false};
    Side side[2]; // 0: prog, 1: box
};

// The slot index comes from fetch_add on notes, so a slot is claimed even when it is past the end,
// which is why readers clamp to kMaxNotes.
void record(Side& s, Kind kind, int32_t value) {
    s.counts[kind].fetch_add(1, std::memory_order_relaxed);
    const uint32_t i = s.notes.fetch_add(1, std::memory_order_relaxed);
    if (i < kMaxNotes) s.note[i] = Note{jack_get_time(), kind, value};
}

// Raises a to v if v is larger; a failed compare_exchange_weak reloads old, so the loop ends once
// the stored value is at least v.
void atLeast(std::atomic<float>& a, float v) {
    float old = a.load();
    while (v > old && !a.compare_exchange_weak(old, v)) {
    }
}

// Installed as libjack's error and info handler so its messages do not mix with the printed lines.
void quiet(const char*) {}

// One of the two clients, in its own process.
struct Client {
    jack_client_t* client = nullptr;
    jack_port_t* in = nullptr;
    jack_port_t* out = nullptr;
    Shared* shared = nullptr;
    Side* side = nullptr;
    // The next counter to send; it only advances when an event was reserved, so a full buffer
    // delays a counter rather than skipping it.
    uint32_t counter = 0;
    // False until the first cycle, which has no previous frame to compare against and so takes no
    // step or wake-up notes.
    bool havePrevious = false;
    jack_nframes_t previousFrame = 0, previousCycleFrame = 0;
    // Highest counter read; it never moves back, so an older counter does not shorten the next
    // gap.
    uint32_t lastRead = 0;
    bool readAny = false;
    float lastXrunDelay = -1; // the xrun callback's own
};

// Runs once per cycle: notes timing signals against the previous cycle, reads and classifies the
// other side's counters, writes this side's next counter, then checks whether the cycle moved on
// while it ran.
int process(jack_nframes_t nframes, void* arg) {
    Client& c = *static_cast<Client*>(arg);
    Side& s = *c.side;
    // Read first, before any work, so the wake-up delay is not inflated by this callback's own
    // time.
    const jack_nframes_t since = jack_frames_since_cycle_start(c.client);
    const jack_nframes_t frame = jack_last_frame_time(c.client);
    // Only the frame of jack_get_cycle_times is used: on jackd's dummy driver its times are
    // the smoothed clock's, milliseconds away from the cycle's real start.
    jack_nframes_t cycleFrame = 0;
    jack_time_t cycleUsecs = 0, nextUsecs = 0;
    float periodUsecs = 0;
    const bool times =
        jack_get_cycle_times(c.client, &cycleFrame, &cycleUsecs, &nextUsecs, &periodUsecs) == 0;
    // Frame values are unsigned, so each difference is taken modulo 2^32 and stays correct across
    // wrap-around of the frame counter.
    if (c.havePrevious) {
        if (frame - c.previousFrame != nframes)
            record(s, kStep, static_cast<int32_t>(frame - c.previousFrame));
        if (times && cycleFrame - c.previousCycleFrame != nframes)
            record(s, kCycleStep, static_cast<int32_t>(cycleFrame - c.previousCycleFrame));
        if (since >= nframes) record(s, kWokenLate, static_cast<int32_t>(since));
        // Bucket is min(4, since*4/nframes): with nframes 256, since 100 gives 400/256 = 1, since
        // 300 gives 4, the same case that kWokenLate notes.
        s.wokenQuarters[std::min<jack_nframes_t>(4, since * 4 / nframes)].fetch_add(1);
    }
    c.havePrevious = true;
    c.previousFrame = frame;
    c.previousCycleFrame = cycleFrame;
    s.cycles.fetch_add(1, std::memory_order_relaxed);

    // Only events of exactly eight bytes that start with 0xF0 and carry the second byte written
    // below count; anything else in the buffer is ignored and not counted in got.
    void* inBuf = jack_port_get_buffer(c.in, nframes);
    const jack_nframes_t n = jack_midi_get_event_count(inBuf);
    uint32_t got = 0;
    for (jack_nframes_t i = 0; i < n; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, inBuf, i) != 0 || ev.size != 8 || ev.buffer[0] != 0xF0 ||
            ev.buffer[1] != 0x7D)
            continue;
        uint32_t v = 0;
        // Bytes 2..6 carry 7 bits each, most significant first: bytes 0,0,0,1,72 give ((1<<7)|72)
        // = 200.
        for (int b = 2; b < 7; ++b)
            v = (v << 7) | (ev.buffer[b] & 0x7F);
        ++got;
        // A counter beyond the seen array is still counted in got but takes no tally and no note.
        if (v >= kMaxCounter) continue;
        if (s.seen[v] < 255) ++s.seen[v];
        // With lastRead 5, reading 8 notes a gap of 2, then reading 6 notes older with value 8-6 =
        // 2, and reading 8 again notes a repeat; lastRead stays 8 throughout.
        if (!c.readAny) {
            s.first.store(v);
        } else if (v == c.lastRead) {
            record(s, kRepeat, static_cast<int32_t>(v));
        } else if (v < c.lastRead) {
            record(s, kOlder, static_cast<int32_t>(c.lastRead - v));
        } else if (v > c.lastRead + 1) {
            record(s, kGap, static_cast<int32_t>(v - c.lastRead - 1));
        }
        c.readAny = true;
        c.lastRead = std::max(c.lastRead, v);
        s.last.store(c.lastRead);
    }
    // Before the first read the other side may not be sending yet, and after stop it sends
    // nothing, so both stretches are kept out of these counts.
    if (c.readAny && !c.shared->stop.load()) {
        if (got == 0) s.emptyCycles.fetch_add(1);
        if (got > 1) s.crowdedCycles.fetch_add(1);
    }

    void* outBuf = jack_port_get_buffer(c.out, nframes);
    // The output buffer must be cleared each cycle, or last cycle's events would be sent again.
    jack_midi_clear_buffer(outBuf);
    if (!c.shared->stop.load() && c.counter < kMaxCounter) {
        // Eight bytes at frame 0; if the reserve fails nothing is written and the counter is
        // retried next cycle.
        if (jack_midi_data_t* d = jack_midi_event_reserve(outBuf, 0, 8)) {
            d[0] = 0xF0;
            d[1] = 0x7D;
            for (int b = 0; b < 5; ++b)
                d[2 + b] = (c.counter >> (7 * (4 - b))) & 0x7F;
            d[7] = 0xF7;
            ++c.counter;
        }
    }
    // A second read of the frame time; if it differs from the one taken at entry, the next cycle
    // began while this one ran, and the note holds by how many frames.
    if (const jack_nframes_t now = jack_last_frame_time(c.client); now != frame)
        record(s, kOverran, static_cast<int32_t>(now - frame));
    return 0;
}

// A steady note is taken when the delayed-usecs value equals the one seen at the previous xrun
// callback; lastXrunDelay is -1 until the first callback stores a value.
void xrun(Client& c) {
    record(*c.side, kXrun, 0);
    const float delay = jack_get_xrun_delayed_usecs(c.client);
    if (delay == c.lastXrunDelay) record(*c.side, kXrunSteady, 0);
    c.lastXrunDelay = delay;
    atLeast(c.side->maxXrunDelay, delay);
}

int onXrun(void* arg) {
    xrun(*static_cast<Client*>(arg));
    return 0;
}

// JackNoStartServer keeps libjack from starting a server of its own; the client may be left open
// on failure, and closeClient later closes it because client is not null.
bool openClient(Client& c, const char* name) {
    jack_status_t status{};
    c.client = jack_client_open(name, JackNoStartServer, &status);
    if (!c.client) return false;
    c.in = jack_port_register(c.client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    c.out = jack_port_register(c.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!c.in || !c.out) return false;
    jack_set_process_callback(c.client, process, &c);
    jack_set_xrun_callback(c.client, onXrun, &c);
    // The buffer size is stored before activation and becomes the period reported for the run.
    c.side->period.store(jack_get_buffer_size(c.client));
    return jack_activate(c.client) == 0;
}

void closeClient(Client& c) {
    if (!c.client) return;
    atLeast(c.side->maxDelayed, jack_get_max_delayed_usecs(c.client));
    jack_deactivate(c.client);
    jack_client_close(c.client);
    c.client = nullptr;
}

// The box's process: its client runs until told to stop.
[[noreturn]] void runBox(Shared* shared) {
    // Runs in the forked child; its Client lives on this stack and its results go only to
    // shared->side[1].
    Client c;
    c.shared = shared;
    c.side = &shared->side[1];
    if (!openClient(c, "jacklossbox")) {
        c.side->failed.store(true);
        // _exit leaves without running the parent's inherited atexit handlers and static
        // destructors.
        _exit(1);
    }
    c.side->ready.store(true);
    while (!shared->stop.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A few cycles more, so what was sent last can arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Reads jackd's max delayed usecs before deactivating, then closes the client.
    closeClient(c);
    _exit(0);
}

// Starts a program found on PATH with stdin from /dev/null and stdout plus stderr to log, or
// /dev/null when log is empty; returns -1 if it could not be started.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Each stream is reopened on its fd in the child, and stderr becomes a duplicate of the new
    // stdout.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.empty() ? "/dev/null" : log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Polls every 10 ms and reaps the child; returns true once waitpid reports it, false after about
// ms milliseconds.
bool ended(pid_t pid, int ms) {
    for (int waited = 0;; waited += 10) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
        if (waited >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// SIGTERM first and up to three seconds to exit, then SIGKILL and three more; pid values of zero
// or less are ignored.
void stopProcess(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!ended(pid, 3000)) {
        kill(pid, SIGKILL);
        ended(pid, 3000);
    }
}

// A server is taken to answer if a throwaway client can open without starting one; used both
// before spawning jackd and to poll until it is up.
bool serverAnswers() {
    jack_status_t status{};
    jack_client_t* c = jack_client_open("jacklossprobe", JackNoStartServer, &status);
    if (!c) return false;
    jack_client_close(c);
    return true;
}

// One run's settings; server is only the label shown in the tables.
struct Config {
    std::string server; // "jackd async", "jackd -S" or "attached"
    bool async = true, attach = false, realtime = false, busy = false;
    // Zero for attached runs, where the server's own buffer size applies and is read into
    // Result::period instead.
    uint32_t period = 0;
};

// Everything a run reports, copied out of the shared block before it is unmapped; why explains a
// failed run when ok is false.
struct Result {
    Config cfg;
    bool ok = false;
    std::string why;
    double seconds = 0;
    double loadAverage = 0; // the machine's, over the last minute of the run
    uint32_t period = 0;
    // Counted from the reader's side: sent is the span from the first to the last counter it read,
    // not what the writer produced.
    uint64_t sent[2]{}, lost[2]{}, repeated[2]{}; // [0]: prog -> box, [1]: box -> prog
    uint32_t counts[2][kKinds]{};
    uint32_t woken[2][5]{};
    uint32_t empty[2]{}, crowded[2]{};
    float maxXrunDelay[2]{}, maxDelayed[2]{};
    uint32_t serverNotFinished = 0, serverOther = 0;
    // Losses and repeats (each gap, repeat or older counter read), and how many of them each
    // signal set missed.
    uint32_t anomalies = 0;
    uint32_t missed[kSets]{};
};

// The signal sets whose coverage is reported.
const char* const kSetNames[kSets] = {
    "xrun cb (prog)",    "xrun cb (either)", "xrun cb, delay unchanged (prog)", "frame step (prog)",
    "woken late (prog)", "overran (prog)",   "xrun cb or frame step (prog)",
};

// Whether a note of kind, taken by side sideIndex (0 prog, 1 box), belongs to set; only set 1
// takes notes from both sides.
bool inSet(int set, int sideIndex, int32_t kind) {
    switch (set) {
    case 0:
        return sideIndex == 0 && kind == kXrun;
    case 1:
        return kind == kXrun;
    case 2:
        return sideIndex == 0 && kind == kXrunSteady;
    case 3:
        return sideIndex == 0 && (kind == kStep || kind == kCycleStep);
    case 4:
        return sideIndex == 0 && kind == kWokenLate;
    case 5:
        return sideIndex == 0 && kind == kOverran;
    case 6:
        return sideIndex == 0 && (kind == kXrun || kind == kStep || kind == kCycleStep);
    }
    return false;
}

// Lines are compared lowercased; a line containing "not finished" counts only there, even if it
// also mentions an xrun or being late.
void countServerLog(const std::string& path, Result& r) {
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        if (lower.find("not finished") != std::string::npos)
            ++r.serverNotFinished;
        else if (lower.find("xrun") != std::string::npos || lower.find("late") != std::string::npos)
            ++r.serverOther;
    }
}

// Does one run from setup to teardown and fills a Result; every early return unmaps the shared
// block first.
Result runOnce(const Config& cfg, int seconds, int64_t windowUsecs, bool keepLog) {
    Result r;
    r.cfg = cfg;
    // Anonymous and shared, so the fork below gives the child the same pages rather than a copy.
    void* mem =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        r.why = "no shared memory";
        return r;
    }
    // Constructed in place so every atomic starts at its initializer; the matching destructor call
    // comes before munmap.
    Shared* shared = new (mem) Shared();

    pid_t jackd = -1, load = -1, box = -1;
    // Gives each run of this process its own log path, since the pid alone repeats across runs.
    static int serial = 0;
    const std::string log =
        "/tmp/jackloss-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".log";
    if (!cfg.attach) {
        const std::string name = "quorel-jackloss";
        // Set in this process's environment, so prog, the probe client and the forked box all look
        // for the server named here.
        setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
        std::vector<std::string> args{"jackd"};
        if (!cfg.realtime) args.push_back("--no-realtime");
        if (!cfg.async) args.push_back("-S");
        // For sync mode, no realtime and period 256 the command is: jackd --no-realtime -S -t
        // 10000 -n quorel-jackloss -d dummy -r 48000 -p 256.
        for (const char* a : {"-t", "10000", "-n"})
            args.push_back(a);
        args.push_back(name);
        for (const char* a : {"-d", "dummy", "-r", "48000", "-p"})
            args.push_back(a);
        args.push_back(std::to_string(cfg.period));
        // A server already answering under this name would be measured instead of the fresh one,
        // so the run is refused.
        if (serverAnswers()) {
            r.why = "a server named " + name + " runs already";
            munmap(mem, sizeof(Shared));
            return r;
        }
        jackd = spawn(args, log);
        bool up = false;
        // Up to 100 polls of 100 ms, about ten seconds, for jackd to accept clients; a failed
        // spawn skips the loop.
        for (int i = 0; i < 100 && jackd > 0 && !up; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            up = serverAnswers();
        }
        if (!up) {
            r.why = "jackd did not start (see " + log + ")";
            stopProcess(jackd);
            munmap(mem, sizeof(Shared));
            return r;
        }
    }

    // Forked only after the mapping and the server exist; the child never returns from runBox.
    box = fork();
    if (box == 0) runBox(shared);
    Client prog;
    prog.shared = shared;
    prog.side = &shared->side[0];
    bool ok = box > 0 && openClient(prog, "jacklossprog");
    // Waits up to 1000 × 10 ms for the box to be ready, leaving early if it reports failure.
    for (int i = 0; ok && i < 1000 && !shared->side[1].ready.load(); ++i) {
        if (shared->side[1].failed.load()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ok = ok && shared->side[1].ready.load();
    // The name JACK gave prog, which the connections use instead of the requested one.
    const std::string progName = ok ? jack_get_client_name(prog.client) : "";
    // Connects both directions; the box's port names are taken as given since it opened as
    // jacklossbox.
    ok = ok && jack_connect(prog.client, (progName + ":out").c_str(), "jacklossbox:in") == 0 &&
         jack_connect(prog.client, "jacklossbox:out", (progName + ":in").c_str()) == 0;
    if (ok) {
        // One stress-ng CPU worker for each core std::thread reports, started only after the
        // connections are made.
        if (cfg.busy)
            load = spawn({"stress-ng", "--cpu", std::to_string(std::thread::hardware_concurrency()),
                          "--quiet"},
                         "");
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        shared->stop.store(true);
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Read before the load stops, so the first figure in /proc/loadavg reflects the busy
        // stretch.
        std::ifstream("/proc/loadavg") >> r.loadAverage;
        stopProcess(load);
        // Lets the last counters in flight arrive before prog closes.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else {
        r.why = "the clients could not be made or connected";
    }
    // Repeated here for the failure path, where it was not yet set, so the box leaves its wait
    // loop.
    shared->stop.store(true);
    closeClient(prog);
    // The box sleeps 200 ms after stop and then closes, so five seconds is a grace period before
    // SIGKILL; its writes are complete once it is reaped.
    if (box > 0 && !ended(box, 5000)) {
        kill(box, SIGKILL);
        ended(box, 1000);
    }
    if (jackd > 0) {
        stopProcess(jackd);
        countServerLog(log, r);
        if (keepLog)
            std::printf("server's output: %s\n", log.c_str());
        else
            unlink(log.c_str());
    }

    if (ok) {
        r.ok = true;
        r.period = shared->side[0].period.load();
        for (int d = 0; d < 2; ++d) {
            // Direction d is read by side 1 - d: prog -> box by the box.
            const Side& reader = shared->side[1 - d];
            // A reader that read nothing keeps first at UINT32_MAX and leaves its direction at
            // zero.
            const uint32_t first = reader.first.load(), last = reader.last.load();
            if (first == UINT32_MAX) continue;
            // first 10 and last 109 give sent 100; a counter in that span with seen 0 is lost, and
            // one with seen 3 adds two repeats.
            r.sent[d] = last - first + 1;
            for (uint32_t v = first; v <= last; ++v) {
                if (reader.seen[v] == 0) ++r.lost[d];
                if (reader.seen[v] > 1) r.repeated[d] += reader.seen[v] - 1;
            }
        }
        for (int s = 0; s < 2; ++s) {
            const Side& side = shared->side[s];
            for (int k = 0; k < kKinds; ++k)
                r.counts[s][k] = side.counts[k].load();
            for (int q = 0; q < 5; ++q)
                r.woken[s][q] = side.wokenQuarters[q].load();
            r.empty[s] = side.emptyCycles.load();
            r.crowded[s] = side.crowdedCycles.load();
            r.maxXrunDelay[s] = side.maxXrunDelay.load();
            r.maxDelayed[s] = side.maxDelayed.load();
        }
        // Each gap, repeat or older counter read, against the signals noted near it.
        std::vector<uint64_t> sets[kSets];
        // Timestamps of every gap, repeat and older note from both sides; notes past kMaxNotes are
        // not among them.
        std::vector<uint64_t> anomalies;
        for (int s = 0; s < 2; ++s) {
            const Side& side = shared->side[s];
            // The note counter can pass the array size, so only stored notes are walked.
            const uint32_t n = std::min(side.notes.load(), kMaxNotes);
            for (uint32_t i = 0; i < n; ++i) {
                const Note& note = side.note[i];
                // kGap and the kinds after it are the anomalies, since they start at kSignalKinds.
                if (note.kind >= kSignalKinds) anomalies.push_back(note.usecs);
                for (int set = 0; set < kSets; ++set)
                    if (inSet(set, s, note.kind)) sets[set].push_back(note.usecs);
            }
        }
        r.anomalies = static_cast<uint32_t>(anomalies.size());
        for (int set = 0; set < kSets; ++set) {
            std::sort(sets[set].begin(), sets[set].end());
            for (uint64_t t : anomalies) {
                // With a 250 ms window, an anomaly at 1,000,000 us searches from 750,000; if the
                // first signal there is 1,300,000, past 1,250,000, the set missed it. The lower
                // bound is clamped at 0 so it does not wrap.
                const uint64_t from = t > uint64_t(windowUsecs) ? t - uint64_t(windowUsecs) : 0;
                auto it = std::lower_bound(sets[set].begin(), sets[set].end(), from);
                if (it == sets[set].end() || *it > t + uint64_t(windowUsecs)) ++r.missed[set];
            }
        }
    }
    // Explicit destructor call because the object was built with placement new in memory that is
    // not freed by delete.
    shared->~Shared();
    munmap(mem, sizeof(Shared));
    return r;
}

// The server label, with " RT" when the run asked jackd for realtime.
std::string label(const Result& r) {
    std::string s = r.cfg.server;
    if (r.cfg.realtime) s += " RT";
    return s;
}

// Three lost of 1200 sent gives "0.25%"; a zero whole prints "-" rather than dividing by zero.
std::string percent(uint64_t part, uint64_t whole) {
    if (whole == 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f%%", 100.0 * double(part) / double(whole));
    return buf;
}

// A failed run prints its configured period and the reason; a successful one prints the period
// read from the server, and the figure in brackets is prog's steady xrun count.
void printLine(const Result& r) {
    if (!r.ok) {
        std::printf("%s p%u %s: %s\n", label(r).c_str(), r.cfg.period, r.cfg.busy ? "busy" : "idle",
                    r.why.c_str());
        std::fflush(stdout);
        return;
    }
    std::printf("%s p%u %s %.0fs: prog->box %llu lost %llu rep %llu | box->prog %llu lost %llu "
                "rep %llu | xrun cb %u/%u step %u/%u woken late %u/%u overran %u/%u | server "
                "'not finished' %u | anomalies %u, missed by xrun(prog) %u, xrun|step(prog) %u, "
                "steady xrun(prog) %u [%u]\n",
                label(r).c_str(), r.period, r.cfg.busy ? "busy" : "idle", r.seconds,
                (unsigned long long)r.sent[0], (unsigned long long)r.lost[0],
                (unsigned long long)r.repeated[0], (unsigned long long)r.sent[1],
                (unsigned long long)r.lost[1], (unsigned long long)r.repeated[1],
                r.counts[0][kXrun], r.counts[1][kXrun], r.counts[0][kStep], r.counts[1][kStep],
                r.counts[0][kWokenLate], r.counts[1][kWokenLate], r.counts[0][kOverran],
                r.counts[1][kOverran], r.serverNotFinished, r.anomalies, r.missed[0], r.missed[6],
                r.missed[2], r.counts[0][kXrunSteady]);
    std::fflush(stdout);
}

// Splits on commas; std::stoul throws on an item that is empty or not a number, and nothing here
// catches it.
std::vector<uint32_t> numbers(const std::string& s) {
    std::vector<uint32_t> v;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        v.push_back(static_cast<uint32_t>(std::stoul(item)));
    return v;
}

// Splits on commas without trimming; main compares the items with exact text.
std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> v;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        v.push_back(item);
    return v;
}

} // namespace

// Parses the options, runs every combination and prints the tables; --seconds is kept at 1 or more
// and --window at 0 or more.
int main(int argc, char** argv) {
    int seconds = 30;
    int64_t windowMs = 250;
    std::vector<uint32_t> periods{64, 256, 1024};
    std::vector<std::string> modes{"async", "sync"}, loads{"idle", "busy"};
    bool realtime = false, attach = false, keepLogs = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the option's value, exiting with status 2 if the option is the last argument.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--seconds")
            seconds = std::max(1, std::atoi(next().c_str()));
        else if (a == "--periods")
            periods = numbers(next());
        else if (a == "--modes")
            modes = words(next());
        else if (a == "--load")
            loads = words(next());
        else if (a == "--window")
            windowMs = std::max(0, std::atoi(next().c_str()));
        else if (a == "--realtime")
            realtime = true;
        else if (a == "--attach")
            attach = true;
        else if (a == "--keep-logs")
            keepLogs = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--periods 64,256,1024] [--modes async,sync] "
                         "[--load idle,busy] [--realtime] [--attach] [--window MS] [--keep-logs]\n",
                         argv[0]);
            return 2;
        }
    }
    // Set before any client is opened, so the probe and both clients stay silent.
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);

    // Runs go load by load, then mode by mode, then period by period; a load other than "busy"
    // counts as idle and a mode other than "async" as sync.
    std::vector<Config> runs;
    for (const std::string& load : loads) {
        // Attached runs ignore modes and periods and make one run per load.
        if (attach) {
            Config c;
            c.server = "attached";
            c.attach = true;
            c.busy = load == "busy";
            runs.push_back(c);
            continue;
        }
        for (const std::string& mode : modes)
            for (uint32_t p : periods) {
                Config c;
                c.async = mode == "async";
                c.server = c.async ? "jackd async" : "jackd -S";
                c.realtime = realtime;
                c.busy = load == "busy";
                c.period = p;
                runs.push_back(c);
            }
    }
    std::vector<Result> results;
    // Each run ends before the next starts, and its line is printed at once, so progress shows
    // during a long sweep.
    for (const Config& c : runs) {
        results.push_back(runOnce(c, seconds, windowMs * 1000, keepLogs));
        printLine(results.back());
    }

    // The tables list only runs that succeeded; failed ones appeared only in their line above.
    std::printf("\nMIDI between the two clients (a counter each cycle, both ways):\n\n");
    std::printf("| server | period | load | load average | s | prog->box | lost | repeated | "
                "box->prog | lost | repeated |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Result& r : results) {
        if (!r.ok) continue;
        std::printf("| %s | %u | %s | %.1f | %.0f | %llu | %llu (%s) | %llu | %llu | %llu (%s) | "
                    "%llu |\n",
                    label(r).c_str(), r.period, r.cfg.busy ? "busy" : "idle", r.loadAverage,
                    r.seconds, (unsigned long long)r.sent[0], (unsigned long long)r.lost[0],
                    percent(r.lost[0], r.sent[0]).c_str(), (unsigned long long)r.repeated[0],
                    (unsigned long long)r.sent[1], (unsigned long long)r.lost[1],
                    percent(r.lost[1], r.sent[1]).c_str(), (unsigned long long)r.repeated[1]);
    }

    std::printf("\nSignals, prog / box (cycles: frame step = jack_last_frame_time moved by other "
                "than a period; woken late = jack_frames_since_cycle_start >= a period at the "
                "start; overran = the next cycle began while process ran):\n\n");
    std::printf("| server | period | load | xrun cb | delay unchanged | xrun delay max us | "
                "max delayed us | "
                "frame step | cycle-times step | woken late | woken >= half | overran | "
                "empty reads | double reads | server 'not finished' | other server lines |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Result& r : results) {
        if (!r.ok) continue;
        // "woken >= half" sums the three wake-up buckets from half a period up, including those a
        // period or more late.
        std::printf("| %s | %u | %s | %u / %u | %u / %u | %.0f / %.0f | %.0f / %.0f | %u / %u | "
                    "%u / %u | %u / %u | %u / %u | %u / %u | %u / %u | %u / %u | %u | %u |\n",
                    label(r).c_str(), r.period, r.cfg.busy ? "busy" : "idle", r.counts[0][kXrun],
                    r.counts[1][kXrun], r.counts[0][kXrunSteady], r.counts[1][kXrunSteady],
                    r.maxXrunDelay[0], r.maxXrunDelay[1], r.maxDelayed[0], r.maxDelayed[1],
                    r.counts[0][kStep], r.counts[1][kStep], r.counts[0][kCycleStep],
                    r.counts[1][kCycleStep], r.counts[0][kWokenLate], r.counts[1][kWokenLate],
                    r.woken[0][2] + r.woken[0][3] + r.woken[0][4],
                    r.woken[1][2] + r.woken[1][3] + r.woken[1][4], r.counts[0][kOverran],
                    r.counts[1][kOverran], r.empty[0], r.empty[1], r.crowded[0], r.crowded[1],
                    r.serverNotFinished, r.serverOther);
    }

    // The column order follows kSetNames, and each figure counts anomalies with no note of that
    // set within the window.
    std::printf("\nLosses and repeats (each gap, repeat or older counter read) that a signal "
                "missed: none of its notes within %lld ms:\n\n",
                static_cast<long long>(windowMs));
    std::printf("| server | period | load | losses and repeats |");
    for (const char* n : kSetNames)
        std::printf(" %s |", n);
    std::printf("\n|---|---|---|---|");
    for (int i = 0; i < kSets; ++i)
        std::printf("---|");
    std::printf("\n");
    for (const Result& r : results) {
        if (!r.ok) continue;
        std::printf("| %s | %u | %s | %u |", label(r).c_str(), r.period,
                    r.cfg.busy ? "busy" : "idle", r.anomalies);
        for (int i = 0; i < kSets; ++i)
            std::printf(" %u |", r.missed[i]);
        std::printf("\n");
    }
    return 0;
}
