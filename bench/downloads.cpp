// Whole-program firmware downloads, N per JACK set-up, and how each one ended: whole (the end
// block after an image equal to the file), stopped (the program ended it without its end block
// and told the user), stalled (nothing ended it, and no block reached the box for 10 s: the
// user would be left waiting), corrupt (an end block after an image that differs from the
// file), other (anything else, e.g. the program sent its end block but the box never got it),
// and downloads that never started (the ports did not open).
//
// Each download is made as the user makes it (tests/e2e/jackdownload.h, shared with the
// end-to-end test): the real program in-process on Qt's offscreen platform, the boxsim program
// as the box, a 16 KiB image. Set-ups: jackd -S and jackd's default (asynchronous) mode at each
// period (`--no-realtime`, dummy driver, 48000 Hz, `-t 10000`, as the tests start it), and
// PipeWire's JACK server with WirePlumber (tests/pipewire/start-pipewire.sh) at each quantum;
// each idle and beside `stress-ng --cpu 4`.
//
//   bench_downloads [--servers sync,async,pipewire] [--periods 64,256,1024] [--quanta 256,1024]
//                   [--load idle,busy] [--runs N] [--minutes M] [--image-kib K] [--work DIR]
//
// --runs: downloads per set-up (3); --minutes: a set-up starts no download after that long
// (no bound by default); --work: the folder of the set-ups' logs and of PipeWire's files
// (/tmp/quorel-bench-downloads-UID).
//
// Each set-up runs in a child process of its own (under pw-jack for PipeWire, whose libjack
// it must load), in a process group of its own that also holds its boxes; its jackd, which
// leaves for a session of its own, it reports by number and start time, and the parent ends
// one that outlived the child. The parent starts PipeWire and stress-ng, reads the child's
// report of each download, and bounds it: a child silent for longer than a download may take
// is ended. A child that ends early (a crash, a server that no longer lets a session start) is
// started again for the runs left, after a new PipeWire; three such in a row without a
// download end the set-up. SIGINT, SIGTERM and SIGHUP end the run: the servers, the boxes and
// stress-ng are stopped and the tables of what ran are printed. Should the parent itself be
// killed, its children get SIGTERM from the kernel (the child then ends its jackd and boxes),
// and a PipeWire left behind is stopped by the next run's start in the same --work folder.
//
// Prints a line per download as it ends, then per set-up a markdown table row: runs, the
// outcomes, the machine's load average (1 minute) over its downloads, the median seconds of a
// whole download and the set-up's wall time; and the stops by reason: the start of each
// message after the file name, numbers as N, with how many of them had the box's blocks still
// equal to the file's (a download stopped before anything touched it).
#include <QApplication>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "e2e/jackdownload.h"
#include "support/firmwareimage.h"

#ifndef QUOREL_SOURCE_DIR
#error "QUOREL_SOURCE_DIR names the source folder (for the PipeWire fixture's scripts)"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> v;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, sep))
        v.push_back(item);
    if (!s.empty() && s.back() == sep) v.emplace_back();
    return v;
}

// What a download's report carries from the child to the parent, one field each.
constexpr char kSep = '\t';

std::string oneLine(std::string s) {
    for (char& c : s)
        if (c == kSep || c == '\n' || c == '\r') c = ' ';
    return s;
}

// ----------------------------------------------------------------------------------------
// The child: one set-up's downloads, each reported on stdout as "@dl" and its fields.

// When the process started (clock ticks since boot), while it runs (or, with `zombie`, until
// it is reaped): with its number, which another process may get once it is gone, it names one
// process.
std::optional<unsigned long long> startTime(pid_t pid, bool zombie = false) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return std::nullopt;
    // The command may hold spaces and parentheses: the fields follow its last ") ".
    const auto close = line.rfind(") ");
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 2));
    std::string field, state;
    unsigned long long start = 0;
    for (int i = 0; i < 20 && fields >> field; ++i) {
        if (i == 0) state = field;
        if (i == 19) start = std::stoull(field);
    }
    if ((state == "Z" && !zombie) || start == 0) return std::nullopt;
    return start;
}

// The session's jackd, which leaves this process's group for a session of its own (setsid).
volatile sig_atomic_t gServer = -1;

// A signal ends this process, its jackd and its boxes (the parent signals the group, but the
// kernel's signal at the parent's death reaches this process alone). The jackd goes first,
// while its clients are still there: a synchronous one hangs once a client dies without
// closing, and then ignores SIGTERM. Nothing here may wait unbounded, or on the event loop.
void endGroup(int) {
    if (const pid_t server = pid_t(gServer); server > 0) {
        ::kill(server, SIGTERM);
        pid_t reaped = 0;
        for (int i = 0; i < 100 && (reaped = ::waitpid(server, nullptr, WNOHANG)) == 0; ++i) {
            const timespec tick{0, 20'000'000};
            ::nanosleep(&tick, nullptr);
        }
        // Unreaped, the number is still that server's.
        if (reaped == 0) ::kill(server, SIGKILL);
    }
    ::kill(0, SIGKILL);
}

// The start of a message after the file's name, up to what it says happened.
std::string reasonOf(const std::string& message, const std::string& path) {
    std::string r = message;
    const std::string lead = "The download of " + path + " ";
    if (r.starts_with(lead)) r = r.substr(lead.size());
    if (const auto during = r.find(" during the download"); during != std::string::npos)
        r.resize(during);
    else if (const auto end = r.find_first_of(",."); end != std::string::npos)
        r.resize(end);
    return r;
}

struct ChildOptions {
    std::optional<e2e::JackdSetup> jackd; // empty: the server that runs
    int runs = 3;
    double seconds = 0; // start no download after this long; 0: no bound
    int imageKiB = 16;
};

void report(int run, const char* outcome, const e2e::Download& d, const std::string& path,
            const std::string& why) {
    const std::string message = d.told.empty() ? why : d.told.front();
    std::string shown = message;
    if (!path.empty())
        if (const auto at = shown.find(path); at != std::string::npos)
            shown.replace(at, path.size(), "…/image.bin");
    std::printf("@dl%c%d%c%s%c%.2f%c%d%c%d%c%d%c%lld%c%lld%c%d%c%s%c%s%c%s%c%d%c%d%c%d\n", kSep,
                run, kSep, outcome, kSep, d.seconds, kSep, d.blocksAtTheBox, kSep,
                d.blocksInTheFile, kSep, d.acksHeard, kSep, static_cast<long long>(d.xruns), kSep,
                static_cast<long long>(d.lateCycles), kSep, d.firstDifferentBlock, kSep,
                oneLine(d.caption).c_str(), kSep, oneLine(shown).c_str(), kSep,
                oneLine(reasonOf(message, path)).c_str(), kSep, int(d.told.size()), kSep,
                d.blocksSent, kSep, int(d.recordComplete));
    std::fflush(stdout);
}

const char* outcomeOf(const e2e::Download& d) {
    if (!d.opened) return "not started";
    if (d.endBlock) return d.whole ? "whole" : "corrupt";
    if (d.ended && !d.told.empty()) return "stopped";
    if (!d.ended && !d.timedOut) return "stalled";
    return "other";
}

int childMain(const ChildOptions& o) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::signal(sig, endGroup);
    const Clock::time_point start = Clock::now();
    const std::size_t imageBytes = std::size_t(o.imageKiB) * 1024;
    // A download that keeps moving still ends: far beyond a slow one (a block and its answer
    // each wait a period or two).
    const int limitMs = std::max(600000, int(imageBytes / e2e::kBlockBytes) * 200);
    std::unique_ptr<e2e::Session> s;
    std::string path;
    testsupport::Bytes image;
    int unstarted = 0;
    // A download that did not start takes no run: the runs are downloads made.
    for (int run = 1; run <= o.runs;) {
        if (o.seconds > 0 && secondsSince(start) >= o.seconds) break;
        std::printf("@alive\n");
        std::fflush(stdout);
        if (!s) {
            gServer = -1;
            s = std::make_unique<e2e::Session>(o.jackd);
            // The parent ends it should this process die without stopping it.
            if (const pid_t server = s->serverPid(); server > 0)
                if (const auto started = startTime(server)) {
                    gServer = server;
                    std::printf("@server%c%d%c%llu\n", kSep, int(server), kSep, *started);
                    std::fflush(stdout);
                }
            if (s->why.empty()) {
                path = s->program->folder.file("image.bin");
                image = testsupport::writeFirmwareImage(path, imageBytes, 29);
                if (image.empty()) s->why = "the image could not be written";
            }
        }
        e2e::Download d;
        std::string why;
        if (!s->why.empty()) {
            d.opened = false;
            why = s->why;
        } else {
            d = e2e::download(*s, path, image, limitMs);
            if (!d.opened) why = d.told.empty() ? "the ports did not open" : d.told.front();
        }
        report(run, outcomeOf(d), d, d.opened ? path : std::string(), why);
        if (d.opened) {
            unstarted = 0;
            ++run;
            continue;
        }
        // The server may have thrown the program or the box out without telling them: the user
        // starts it all again. A server that lets no session start is the parent's to renew.
        s.reset();
        gServer = -1;
        if (++unstarted == 3) {
            std::printf("@gone\n");
            std::fflush(stdout);
            return 4;
        }
    }
    s.reset();
    std::printf("@done\n");
    std::fflush(stdout);
    return 0;
}

// ----------------------------------------------------------------------------------------
// The parent: servers, load, children, tables.

volatile sig_atomic_t gStop = 0;
int gWake[2] = {-1, -1};

void onStop(int sig) {
    gStop = sig;
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(gWake[1], &b, 1);
}

// A process the parent started in a group of its own, to be stopped with everything it
// started there (stress-ng's workers, a child's boxes). The kernel sends it SIGTERM should
// the parent die. Its group is signalled only before it is reaped, so the number cannot have
// gone to another meanwhile.
class Proc {
  public:
    ~Proc() { stop(0); }
    // args[0] is looked up on PATH; `env`: NAME=VALUE to set, NAME= alone to unset. stdout goes
    // to a pipe read through out() when `pipeOut`, else to `log`; stderr to `log` ("": nowhere).
    bool start(const std::vector<std::string>& args, const std::vector<std::string>& env,
               bool pipeOut, const std::string& log) {
        int fds[2] = {-1, -1};
        if (pipeOut && ::pipe2(fds, O_CLOEXEC) != 0) return false;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
                ::signal(sig, SIG_DFL);
            for (const std::string& e : env) {
                const auto eq = e.find('=');
                if (eq + 1 == e.size())
                    ::unsetenv(e.substr(0, eq).c_str());
                else
                    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
            }
            const int null = ::open("/dev/null", O_RDWR);
            const int logFd =
                log.empty() ? null : ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(null, 0);
            ::dup2(pipeOut ? fds[1] : logFd, 1);
            ::dup2(logFd, 2);
            std::vector<char*> argv;
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(errno));
            ::_exit(127);
        }
        if (pipeOut) ::close(fds[1]);
        if (pid_ < 0) {
            if (pipeOut) ::close(fds[0]);
            return false;
        }
        ::setpgid(pid_, pid_);
        if (pipeOut) out_ = fds[0];
        return true;
    }
    int out() const { return out_; }
    bool running() const { return pid_ > 0; }
    // Whether it ended (still unreaped).
    bool ended() {
        if (pid_ <= 0) return true;
        siginfo_t info{};
        return ::waitid(P_PID, pid_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }
    // Whether it ends by itself within ms.
    bool endsWithin(int ms) {
        const Clock::time_point t = Clock::now();
        while (!ended() && secondsSince(t) * 1000 < ms)
            ::poll(nullptr, 0, 20);
        return ended();
    }
    // Ends its group (SIGTERM, then after graceMs SIGKILL) and reaps it; its wait status.
    int stop(int graceMs) {
        if (pid_ <= 0) return status_;
        if (!ended()) {
            ::kill(-pid_, SIGTERM);
            endsWithin(graceMs);
        }
        // Whatever of its group is left (a crashed child's jackd) goes with it.
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
        if (out_ >= 0) ::close(out_);
        out_ = -1;
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = 0;
};

// A server a child reported, by number and start time.
struct ServerProcess {
    pid_t pid = -1;
    unsigned long long start = 0;
    bool alive() const { return startTime(pid) == start; }
    bool reaped() const { return startTime(pid, true) != start; }
};

// Ends a child's jackd that outlived the child (one killed, or crashed): SIGTERM, then SIGKILL;
// and waits until the system has reaped it, since jackd takes a server whose process is still
// there, a zombie too, for one that runs under the name the next child's jackd wants.
void endServer(const ServerProcess& server) {
    for (int sig : {SIGTERM, SIGKILL}) {
        if (!server.alive()) break;
        ::kill(server.pid, SIGCONT);
        ::kill(server.pid, sig);
        const Clock::time_point t = Clock::now();
        while (server.alive() && secondsSince(t) < 5)
            ::poll(nullptr, 0, 20);
    }
    const Clock::time_point t = Clock::now();
    while (!server.reaped() && secondsSince(t) < 60)
        ::poll(nullptr, 0, 50);
}

// Runs a command to its end, at most `seconds` (and no longer than the bench runs); true when
// it exited 0.
bool runCommand(const std::vector<std::string>& args, const std::string& log, double seconds,
                bool evenWhenStopping = false) {
    Proc p;
    if (!p.start(args, {}, false, log)) return false;
    const Clock::time_point t = Clock::now();
    while (!p.ended() && secondsSince(t) < seconds && (evenWhenStopping || !gStop))
        ::poll(nullptr, 0, 50);
    const bool done = p.ended();
    const int status = p.stop(2000);
    return done && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct SetUp {
    std::string server; // "sync", "async" or "pipewire"
    int period = 0;     // frames: jackd's period or PipeWire's quantum
    bool busy = false;
    std::string label() const {
        const std::string name = server == "sync"    ? "jackd -S"
                                 : server == "async" ? "jackd async"
                                                     : "PipeWire";
        return name + " " + std::to_string(period) + " " + (busy ? "busy" : "idle");
    }
};

struct Outcome {
    int run = 0;
    std::string outcome;
    double seconds = 0;
    int blocksSent = 0, blocksAtTheBox = 0, blocksInTheFile = 0, acks = 0;
    bool recordComplete = true;
    long long xruns = 0, lateCycles = 0;
    int firstDifferent = -1;
    std::string caption, message, reason;
    int told = 0;
    double load = 0;
};

struct SetUpResult {
    SetUp setUp;
    std::vector<Outcome> downloads;
    double wall = 0;
    std::vector<std::string> notes; // what went wrong around the downloads
};

double loadAverage() {
    double l = 0;
    std::ifstream("/proc/loadavg") >> l;
    return l;
}

std::optional<Outcome> parseReport(const std::string& line) {
    const std::vector<std::string> f = split(line, kSep);
    if (f.size() != 16 || f[0] != "@dl") return std::nullopt;
    Outcome o;
    try {
        o.run = std::stoi(f[1]);
        o.outcome = f[2];
        o.seconds = std::stod(f[3]);
        o.blocksAtTheBox = std::stoi(f[4]);
        o.blocksInTheFile = std::stoi(f[5]);
        o.acks = std::stoi(f[6]);
        o.xruns = std::stoll(f[7]);
        o.lateCycles = std::stoll(f[8]);
        o.firstDifferent = std::stoi(f[9]);
        o.caption = f[10];
        o.message = f[11];
        o.reason = f[12];
        o.told = std::stoi(f[13]);
        o.blocksSent = std::stoi(f[14]);
        o.recordComplete = f[15] == "1";
    } catch (const std::exception&) {
        return std::nullopt;
    }
    o.load = loadAverage();
    return o;
}

// The first n characters (not bytes) of a UTF-8 text.
std::string firstChars(const std::string& s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t chars = 0; i < s.size() && chars < n; ++chars)
        for (++i; i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++i) {
        }
    return s.substr(0, i);
}

void printDownload(const SetUp& su, int number, const Outcome& o) {
    std::string line = "[" + su.label() + "] download " + std::to_string(number) + ": " + o.outcome;
    char buf[512];
    if (o.outcome == "not started") {
        line += ": " + firstChars(o.message, 160);
    } else {
        std::snprintf(buf, sizeof buf,
                      " after %.1f s; the program sent %d blocks, the box got %d of %d (%s%s), "
                      "the program heard %d acknowledgements; xruns %lld, late cycles %lld; "
                      "caption \"%s\"; load %.1f",
                      o.seconds, o.blocksSent, o.blocksAtTheBox, o.blocksInTheFile,
                      o.firstDifferent < 0
                          ? "the file's so far"
                          : ("block " + std::to_string(o.firstDifferent) + " differs").c_str(),
                      o.recordComplete ? "" : "; its record may lack the last", o.acks, o.xruns,
                      o.lateCycles, o.caption.c_str(), o.load);
        line += buf;
        if (o.told) line += "\n    told: \"" + firstChars(o.message, 80) + "\"";
        if (o.told > 1) line += " and " + std::to_string(o.told - 1) + " more";
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Numbers as N, and a counted word as its plural, so one reason is one row.
std::string reasonKey(const std::string& reason) {
    std::string k;
    for (std::size_t i = 0; i < reason.size();) {
        if (std::isdigit(static_cast<unsigned char>(reason[i]))) {
            while (i < reason.size() && std::isdigit(static_cast<unsigned char>(reason[i])))
                ++i;
            k += 'N';
        } else {
            k += reason[i++];
        }
    }
    for (const char* word : {"xrun", "cycle", "data block", "event"}) {
        const std::string one = std::string("N ") + word;
        for (std::size_t at = 0; (at = k.find(one, at)) != std::string::npos;) {
            at += one.size();
            if (at >= k.size() || k[at] != 's') k.insert(at, "s");
        }
    }
    return k;
}

std::string median(std::vector<double> v) {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double m = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", m);
    return buf;
}

const char* const kOutcomes[] = {"whole", "stopped", "stalled", "corrupt", "other", "not started"};

void printTableHead() {
    std::printf("| set-up | runs | whole | stopped | stalled | corrupt | other | not started | "
                "load average | median s per whole | wall s |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|\n");
}

void printTableRow(const SetUpResult& r) {
    std::map<std::string, int> n;
    std::vector<double> whole;
    double lo = 1e9, hi = 0;
    for (const Outcome& o : r.downloads) {
        ++n[o.outcome];
        if (o.outcome == "whole") whole.push_back(o.seconds);
        lo = std::min(lo, o.load);
        hi = std::max(hi, o.load);
    }
    char load[48] = "-";
    if (!r.downloads.empty()) std::snprintf(load, sizeof load, "%.1f-%.1f", lo, hi);
    std::printf("| %s | %zu |", r.setUp.label().c_str(),
                r.downloads.size() - std::size_t(n["not started"]));
    for (const char* o : kOutcomes)
        std::printf(" %d |", n[o]);
    std::printf(" %s | %s | %.0f |\n", load, median(whole).c_str(), r.wall);
}

void printReasons(const std::vector<SetUpResult>& results) {
    struct Count {
        int stops = 0, intact = 0;
    };
    std::map<std::pair<std::string, std::string>, Count> reasons;
    for (const SetUpResult& r : results)
        for (const Outcome& o : r.downloads)
            if (o.outcome == "stopped") {
                Count& c = reasons[{r.setUp.label(), reasonKey(o.reason)}];
                ++c.stops;
                c.intact += o.firstDifferent < 0;
            }
    if (reasons.empty()) {
        std::printf("\nNo download was stopped.\n");
        return;
    }
    std::printf("\nStops by reason (the message after the file name, numbers as N; \"intact\": "
                "the box's blocks were still the file's):\n\n"
                "| set-up | reason | stops | intact |\n|---|---|---|---|\n");
    for (const auto& [key, c] : reasons)
        std::printf("| %s | %s | %d | %d |\n", key.first.c_str(), key.second.c_str(), c.stops,
                    c.intact);
}

void printSummary(const std::vector<SetUpResult>& results) {
    std::printf("\n");
    printTableHead();
    for (const SetUpResult& r : results)
        printTableRow(r);
    printReasons(results);
    for (const SetUpResult& r : results)
        for (const std::string& n : r.notes)
            std::printf("note [%s]: %s\n", r.setUp.label().c_str(), n.c_str());
    std::fflush(stdout);
}

struct Options {
    std::vector<std::string> servers{"sync", "async", "pipewire"};
    std::vector<int> periods{64, 256, 1024}, quanta{256, 1024};
    std::vector<std::string> loads{"idle", "busy"};
    int runs = 3;
    double minutes = 0;
    int imageKiB = 16;
    std::string work;
};

bool onPath(const std::string& program) {
    for (const std::string& dir : split(qEnvironmentVariable("PATH").toStdString(), ':'))
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// PipeWire with WirePlumber, as the tests' fixture starts it, in a folder of the bench's own.
class PipeWire {
  public:
    explicit PipeWire(std::string folder, std::string log)
        : folder_(std::move(folder)), log_(std::move(log)) {}
    ~PipeWire() { stop(); }
    bool start(int quantum) {
        stop();
        started_ = true;
        return runCommand(
            {"sh", script("start-pipewire.sh"), folder_, std::to_string(quantum), "48000"}, log_,
            120);
    }
    void stop() {
        if (started_)
            runCommand({"sh", script("stop-pipewire.sh"), folder_, "leftover"}, log_, 60, true);
        started_ = false;
    }
    std::vector<std::string> clientEnvironment() const {
        return {"XDG_RUNTIME_DIR=" + folder_ + "/runtime",
                "PIPEWIRE_RUNTIME_DIR=" + folder_ + "/runtime",
                "JACK_DEFAULT_SERVER=", "PIPEWIRE_REMOTE=",
                "LSAN_OPTIONS=suppressions=" QUOREL_SOURCE_DIR "/tests/pipewire/lsan.supp"};
    }

  private:
    static std::string script(const char* name) {
        return std::string(QUOREL_SOURCE_DIR "/tests/pipewire/") + name;
    }
    std::string folder_, log_;
    bool started_ = false;
};

std::string fileName(const SetUp& su) {
    std::string s = su.server + "-" + std::to_string(su.period) + "-" + (su.busy ? "busy" : "idle");
    return s;
}

// One set-up: its server and load, and children until its runs are done.
SetUpResult runSetUp(const SetUp& su, const Options& o, const std::string& self) {
    SetUpResult r;
    r.setUp = su;
    const Clock::time_point start = Clock::now();
    const std::string log = o.work + "/" + fileName(su) + ".log";
    ::unlink(log.c_str());
    std::printf("\n== %s (log %s) ==\n", su.label().c_str(), log.c_str());
    std::fflush(stdout);

    Proc load;
    if (su.busy && !load.start({"stress-ng", "--cpu", "4", "--quiet"}, {}, false, log))
        r.notes.push_back("stress-ng did not start");
    std::optional<PipeWire> pipewire;
    const int imageBlocks = int(std::size_t(o.imageKiB) * 1024 / e2e::kBlockBytes) + 1;
    // A child reports each download; one silent for longer than a download and a new session
    // may take is stuck.
    const double silence = std::max(600.0, imageBlocks * 0.2) + 300;
    int failures = 0;
    const auto made = [&] {
        return int(std::count_if(r.downloads.begin(), r.downloads.end(),
                                 [](const Outcome& d) { return d.outcome != "not started"; }));
    };
    while (made() < o.runs && !gStop && failures < 3) {
        const double left = o.minutes > 0 ? o.minutes * 60 - secondsSince(start) : 0;
        if (o.minutes > 0 && left <= 0) break;
        std::vector<std::string> args{self,
                                      "--child",
                                      su.server,
                                      std::to_string(su.period),
                                      std::to_string(o.runs - made()),
                                      std::to_string(left),
                                      std::to_string(o.imageKiB)};
        std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen"};
        if (su.server == "pipewire") {
            if (!pipewire) pipewire.emplace(o.work + "/pipewire", log);
            if (!pipewire->start(su.period)) {
                r.notes.push_back("PipeWire did not start (see " + log + ")");
                ++failures;
                continue;
            }
            args.insert(args.begin(), "pw-jack");
            const auto more = pipewire->clientEnvironment();
            env.insert(env.end(), more.begin(), more.end());
        } else {
            // The children's jackd: "<this>-own", one name for every run, so the entry a killed
            // server leaves in JACK's small table of servers is taken back by the next.
            env.push_back("JACK_DEFAULT_SERVER=quorel-dlbench");
        }
        Proc child;
        if (!child.start(args, env, true, log)) {
            r.notes.push_back("the child did not start");
            ++failures;
            continue;
        }
        const int before = made();
        std::vector<ServerProcess> servers;
        bool done = false, gone = false, silent = false;
        std::string pending;
        Clock::time_point heard = Clock::now();
        while (!gStop) {
            pollfd fds[2] = {{child.out(), POLLIN, 0}, {gWake[0], POLLIN, 0}};
            ::poll(fds, 2, 1000);
            if (fds[1].revents & POLLIN) {
                char b[16];
                [[maybe_unused]] const ssize_t n = ::read(gWake[0], b, sizeof b);
            }
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                if (secondsSince(heard) > silence) {
                    silent = true;
                    break;
                }
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(child.out(), buf, sizeof buf);
            if (n <= 0) break;
            heard = Clock::now();
            pending.append(buf, std::size_t(n));
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (line == "@done") done = true;
                if (line == "@gone") gone = true;
                if (line.starts_with("@server")) {
                    const std::vector<std::string> f = split(line, kSep);
                    if (f.size() == 3)
                        servers.push_back({pid_t(std::atoi(f[1].c_str())),
                                           std::strtoull(f[2].c_str(), nullptr, 10)});
                }
                if (const auto outcome = parseReport(line)) {
                    r.downloads.push_back(*outcome);
                    printDownload(su, int(r.downloads.size()), r.downloads.back());
                }
            }
        }
        // A child that closed its output is on its way out: its session's servers and boxes
        // are its to stop.
        if (!gStop && !silent) child.endsWithin(30000);
        const int status = child.stop(10000);
        for (const ServerProcess& server : servers)
            endServer(server);
        if (gStop) break;
        if (done) break;
        if (made() > before)
            failures = 0;
        else
            ++failures;
        std::string why =
            silent ? "the child was silent for " + std::to_string(int(silence)) + " s and was ended"
            : gone ? "no session could start three times in a row"
            : WIFSIGNALED(status)
                ? "the child died of signal " + std::to_string(WTERMSIG(status))
                : "the child exited with status " + std::to_string(WEXITSTATUS(status));
        r.notes.push_back(why + " after " + std::to_string(made()) +
                          " downloads made; starting again");
        std::printf("[%s] %s\n", su.label().c_str(), r.notes.back().c_str());
        std::fflush(stdout);
    }
    if (failures >= 3) r.notes.push_back("given up after three failed starts in a row");
    if (pipewire) pipewire->stop();
    load.stop(10000);
    r.wall = secondsSince(start);
    std::printf("\n");
    printTableHead();
    printTableRow(r);
    std::fflush(stdout);
    return r;
}

[[noreturn]] void usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s [--servers sync,async,pipewire] [--periods 64,256,1024] "
                 "[--quanta 256,1024] [--load idle,busy] [--runs N] [--minutes M] "
                 "[--image-kib K] [--work DIR]\n",
                 self);
    std::exit(2);
}

std::vector<int> numbers(const std::string& s, const char* self) {
    std::vector<int> v;
    for (const std::string& item : split(s, ',')) {
        char* end = nullptr;
        const long n = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end || n <= 0 || n > 8192) usage(self);
        v.push_back(int(n));
    }
    return v;
}

int parentMain(int argc, char** argv) {
    Options o;
    o.work = "/tmp/quorel-bench-downloads-" + std::to_string(::getuid());
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage(argv[0]);
            return argv[++i];
        };
        if (a == "--servers")
            o.servers = split(next(), ',');
        else if (a == "--periods")
            o.periods = numbers(next(), argv[0]);
        else if (a == "--quanta")
            o.quanta = numbers(next(), argv[0]);
        else if (a == "--load")
            o.loads = split(next(), ',');
        else if (a == "--runs")
            o.runs = numbers(next(), argv[0]).at(0);
        else if (a == "--minutes")
            o.minutes = std::atof(next().c_str());
        else if (a == "--image-kib")
            o.imageKiB = numbers(next(), argv[0]).at(0);
        else if (a == "--work")
            o.work = next();
        else
            usage(argv[0]);
    }
    for (const std::string& s : o.servers)
        if (s != "sync" && s != "async" && s != "pipewire") usage(argv[0]);
    for (const std::string& l : o.loads)
        if (l != "idle" && l != "busy") usage(argv[0]);
    if (o.imageKiB > 16 * 1024) usage(argv[0]);

    ::mkdir(o.work.c_str(), 0755);
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    self[n] = 0;

    if (::pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<SetUp> setUps;
    for (const std::string& server : o.servers)
        for (int p : server == "pipewire" ? o.quanta : o.periods)
            for (const std::string& load : o.loads)
                setUps.push_back({server, p, load == "busy"});

    std::printf("bench_downloads: %zu set-ups, %d downloads of %d KiB each%s; %ld cores, load "
                "average now %.1f; logs in %s\n",
                setUps.size(), o.runs, o.imageKiB,
                o.minutes > 0 ? (", at most " + std::to_string(o.minutes) + " min each").c_str()
                              : "",
                ::sysconf(_SC_NPROCESSORS_ONLN), loadAverage(), o.work.c_str());
    std::fflush(stdout);

    std::vector<SetUpResult> results;
    for (const SetUp& su : setUps) {
        if (gStop) break;
        const bool pipewire = su.server == "pipewire";
        std::string missing;
        for (const char* tool : {"jackd", "stress-ng", "pw-jack", "pipewire", "wireplumber",
                                 "pw-cli", "dbus-run-session"}) {
            const std::string t = tool;
            const bool needed = (t == "jackd" && !pipewire) || (t == "stress-ng" && su.busy) ||
                                (pipewire && t != "jackd" && t != "stress-ng");
            if (needed && !onPath(t)) missing += (missing.empty() ? "" : ", ") + t;
        }
        if (!missing.empty()) {
            std::printf("\n== %s: skipped, %s not installed (scripts/deps.sh installs them) ==\n",
                        su.label().c_str(), missing.c_str());
            continue;
        }
        results.push_back(runSetUp(su, o, self));
    }
    if (gStop) std::printf("\nStopped by signal %d; what ran so far:\n", int(gStop));
    printSummary(results);
    return gStop ? 128 + int(gStop) : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 7 && std::string(argv[1]) == "--child") {
        ChildOptions o;
        const std::string server = argv[2];
        if (server != "pipewire") o.jackd = e2e::JackdSetup{server == "sync", std::atoi(argv[3])};
        o.runs = std::atoi(argv[4]);
        o.seconds = std::atof(argv[5]);
        o.imageKiB = std::atoi(argv[6]);
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        return childMain(o);
    }
    return parentMain(argc, argv);
}
