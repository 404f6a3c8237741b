// The whole-file writer on real files: a save is all there or the old file is untouched, on a
// full disk too.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/wholefilewriter.h"
#include "support/fakes.h"
#include "support/fulldisk.h"

namespace {

namespace fs = std::filesystem;
using platform::WholeFileWriter;

// A missing or unreadable file gives an empty string, because the stream yields no characters.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Truncates first, so a shorter text never leaves bytes of an earlier, longer file behind.
void writePlain(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every name in the folder, hidden ones too: a temporary file left behind shows here.
std::vector<std::string> names(const std::string& folder) {
    // The names are sorted so each test can compare the whole listing with one vector.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type; a failed stat is
// reported and gives 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Writes text in pieces of `piece` bytes and commits; "" or why it failed.
std::string save(WholeFileWriter& w, const std::string& text, std::size_t piece = 1000) {
    if (!w.open(QIODevice::WriteOnly)) return "open: " + w.errorString().toStdString();
    // The last piece is whatever is left. For example, 5000 bytes in pieces of 333 make 15 writes
    // of 333 and one write of 5.
    for (std::size_t at = 0; at < text.size(); at += piece) {
        const auto n = static_cast<qint64>(std::min(piece, text.size() - at));
        // A short count is treated as a failure.
        if (w.write(text.data() + at, n) != n) {
            const std::string why = "write: " + w.errorString().toStdString();
            EXPECT_FALSE(w.commit()) << "a failed write is never committed";
            return why;
        }
    }
    // A commit failure is reported apart from a write failure, so a test can tell at which step
    // the writer stopped.
    if (!w.commit()) return "commit: " + w.errorString().toStdString();
    return {};
}

// Every 64th character is a newline. For example, text(128) has newlines at indices 63 and 127 and
// c everywhere else.
std::string text(std::size_t n, char c = 'n') {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += i % 64 == 63 ? '\n' : c;
    return s;
}

class WholeFile : public testing::Test {
  protected:
    // Names resolve inside the fixture's temporary folder, so each test starts from an empty
    // folder of its own.
    std::string path(const std::string& name = "file.txt") const { return folder.file(name); }
    testsupport::TempProgramFolder folder;
};

TEST_F(WholeFile, ANewFileIsWrittenAndAnOldOneReplacedWithItsModeKept) {
    struct Case {
        const char* what;
        std::optional<std::string> old;
        std::string now;
    };
    const Case cases[] = {{"no file before", std::nullopt, text(5000)},
                          {"a longer old file", text(9000, 'o'), text(5000)},
                          {"a shorter old file", std::string("old\n"), text(5000)},
                          {"an empty new file over an old one", text(100, 'o'), ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case with no file, so one case's result cannot become the next case's old
        // file.
        fs::remove(path());
        if (c.old) {
            writePlain(path(), *c.old);
            fs::permissions(path(), fs::perms(0640));
        }
        WholeFileWriter w(path());
        EXPECT_EQ(save(w, c.now, 333), "");
        // written() counts the bytes accepted across all writes, so it matches the text length
        // even when the text is empty.
        EXPECT_EQ(w.written(), c.now.size());
        EXPECT_EQ(readAll(path()), c.now);
        // A single name in the folder shows that no temporary file is left beside the result.
        EXPECT_EQ(names(folder.path()), std::vector<std::string>{"file.txt"});
        if (c.old) {
            EXPECT_EQ(modeOf(path()), 0640u);
        }
    }
}

TEST_F(WholeFile, WhatIsNotCommittedLeavesTheOldFileAndNoTrace) {
    struct Case {
        const char* what;
        void (*end)(WholeFileWriter&);
    };
    // Three ways to end without committing: an explicit cancel, a plain close, and letting the
    // writer go out of scope.
    const Case cases[] = {
        {"cancelled", [](WholeFileWriter& w) { w.cancelWriting(); }},
        {"closed", [](WholeFileWriter& w) { w.close(); }},
        {"dropped", [](WholeFileWriter&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writePlain(path(), "old\n");
        {
            WholeFileWriter w(path());
            ASSERT_TRUE(w.open(QIODevice::WriteOnly));
            ASSERT_EQ(w.write("new and longer\n"), 15);
            // While the first open is active, a second open fails, and writing continues on the
            // first one.
            EXPECT_FALSE(w.open(QIODevice::WriteOnly)) << "a second open changes nothing";
            ASSERT_EQ(w.write("still going\n"), 12);
            c.end(w);
        }
        // Whichever way the writer ended, the old content is still there.
        EXPECT_EQ(readAll(path()), "old\n");
        EXPECT_EQ(names(folder.path()), std::vector<std::string>{"file.txt"});
    }
}

TEST_F(WholeFile, IsWrittenAndCommittedOnAWorkerThread) {
    // 3 << 20 is 3 MiB, so the 256 KiB pieces make 12 writes from the worker thread.
    const std::string big = text(3 << 20);
    std::string result = "not run";
    std::thread worker([&] {
        WholeFileWriter w(path());
        result = save(w, big, 256 * 1024);
    });
    worker.join();
    EXPECT_EQ(result, "");
    EXPECT_EQ(readAll(path()), big);
}

TEST_F(WholeFile, ALinkedFileIsWrittenWhereTheLinkLeadsAndTheLinkStays) {
    // The link's folder takes no new file: the temporary file goes beside the target.
    const std::string links = folder.file("links");
    const std::string real = folder.file("real");
    fs::create_directories(links);
    fs::create_directories(real);
    struct Case {
        const char* what;
        std::string link;   // what the link in `links` holds
        std::string chain;  // a second link in `real` it goes through, when not empty
        std::string target; // the file finally written
        bool exists;
    };
    const Case cases[] = {
        {"relative", "../real/a.ini", "", real + "/a.ini", true},
        {"absolute", real + "/b.ini", "", real + "/b.ini", true},
        {"through a second link", "../real/c-link", "c.ini", real + "/c.ini", true},
        {"to no file yet", "../real/d.ini", "", real + "/d.ini", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string link = links + "/settings.ini";
        fs::remove(link);
        fs::create_symlink(c.link, link);
        if (!c.chain.empty()) fs::create_symlink(c.chain, real + "/c-link");
        if (c.exists) writePlain(c.target, "old\n");
        // Removing write rights from the folder holding the link means a temporary file placed
        // there would fail. Running without capabilities stops root from getting past that.
        ASSERT_EQ(::chmod(links.c_str(), 0500), 0);
        const int result = testsupport::withoutCapabilities([&] {
            WholeFileWriter w(link);
            if (save(w, "new\n") != "") return 1;
            // 0 means the save succeeded and target() names the same file as the expected target,
            // 1 means the save failed, and 2 means the target differs.
            return fs::equivalent(w.target(), c.target) ? 0 : 2;
        });
        // Write rights are given back before the checks, so an assertion that fails still leaves
        // the folder removable.
        ASSERT_EQ(::chmod(links.c_str(), 0700), 0);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(readAll(c.target), "new\n");
        EXPECT_TRUE(fs::is_symlink(link));
        // The link itself is unchanged: it still holds the same relative or absolute text.
        EXPECT_EQ(fs::read_symlink(link), c.link);
        EXPECT_EQ(names(links), std::vector<std::string>{"settings.ini"});
        // No name containing ".ini." may be left in the target folder.
        for (const auto& name : names(real))
            EXPECT_EQ(name.find(".ini."), std::string::npos) << "left behind: " << name;
    }
}

TEST_F(WholeFile, WhatCannotBeWrittenIsRefusedAtOpenAndStaysAsItWas) {
    struct Case {
        const char* what;
        void (*make)(const std::string& path);
        std::string reason;
    };
    const Case cases[] = {
        {"a folder", [](const std::string& p) { fs::create_directory(p); }, "Is a directory"},
        {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, "not a regular file"},
        {"a link to a device", [](const std::string& p) { fs::create_symlink("/dev/null", p); },
         "not a regular file"},
        {"a link to itself", [](const std::string& p) { fs::create_symlink("file.txt", p); },
         "Too many levels of symbolic links"},
        {"a missing folder", [](const std::string&) {}, "No such file or directory"},
        {"a read-only file",
         [](const std::string& p) {
             writePlain(p, "old\n");
             fs::permissions(p, fs::perms(0400));
         },
         "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path());
        // This case alone points into a subfolder that does not exist, so its make step creates
        // nothing.
        const bool missingFolder = std::string(c.what) == "a missing folder";
        const std::string target = missingFolder ? folder.file("gone/file.txt") : path();
        c.make(target);
        // The entry's type, taken without following links, is recorded so the test can check that
        // a refused open left it untouched.
        const auto before = fs::symlink_status(target).type();
        const int result = testsupport::withoutCapabilities([&] {
            WholeFileWriter w(target);
            // The in-place fallback is allowed, which shows that even the fallback refuses these
            // targets at open.
            w.setInPlaceFallback(true);
            // 1 means the open succeeded, 2 means the error text lacks the expected reason, and 0
            // means the open was refused for that reason.
            if (w.open(QIODevice::WriteOnly)) return 1;
            return w.errorString().toStdString().find(c.reason) == std::string::npos ? 2 : 0;
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(fs::symlink_status(target).type(), before);
        // Only the read-only file has content to compare. The other targets are folders, FIFOs,
        // links or missing.
        if (fs::is_regular_file(fs::symlink_status(target))) {
            EXPECT_EQ(readAll(target), "old\n");
        }
    }
    fs::remove_all(path());
    // After the last case is removed, the folder must hold nothing, so no refused open created a
    // file.
    EXPECT_EQ(names(folder.path()), std::vector<std::string>{});
}

TEST_F(WholeFile, AFolderThatTakesNoNewFileHasTheFileOverwrittenInPlaceWhenAllowed) {
    struct Case {
        const char* what;
        bool allowed;
        std::string now;
        std::string result; // the file afterwards
    };
    const std::string old = text(3000, 'o');
    const Case cases[] = {
        {"longer", true, text(7000), text(7000)},
        {"shorter: the rest is cut off", true, "short\n", "short\n"},
        {"not allowed", false, text(7000), old},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writePlain(path(), old);
        // A folder with mode 0500 cannot take the temporary file, so a write can only go into the
        // existing file.
        ASSERT_EQ(::chmod(folder.path().c_str(), 0500), 0);
        const int result = testsupport::withoutCapabilities([&] {
            WholeFileWriter w(path());
            w.setInPlaceFallback(c.allowed);
            const std::string why = save(w, c.now);
            // When in-place writing is allowed, the save must succeed. When it is not, the open
            // must fail with "Permission denied" and the old file stays.
            if (c.allowed) return why.empty() ? 0 : 1;
            return why == "open: Permission denied" ? 0 : 2;
        });
        ASSERT_EQ(::chmod(folder.path().c_str(), 0700), 0);
        EXPECT_EQ(result, 0);
        // The shorter case shows that in-place writing cuts the file to the new length and leaves
        // no tail of the old one.
        EXPECT_EQ(readAll(path()), c.result);
        EXPECT_EQ(names(folder.path()), std::vector<std::string>{"file.txt"});
    }
}

TEST_F(WholeFile, AFullDiskNeverTearsTheOldFile) {
    const std::string old = text(4081, 'o');
    struct Case {
        const char* what;
        std::size_t room;
        std::size_t size;
        std::size_t piece;
    };
    const Case cases[] = {
        {"no room at all", 0, 5000, 5000},
        {"room for part of it, in one write", 4096, 3 * 4096 + 100, 3 * 4096 + 100},
        {"room for part of it, in many writes", 4096, 3 * 4096 + 100, 1000},
    };
    // Every case runs under each full-disk method the support code offers.
    for (const testsupport::FullDisk how : testsupport::fullDisks) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(testsupport::describe(how)) + ", " + c.what);
            writePlain(path(), old);
            const auto run = testsupport::onFullDisk(how, folder.path(), c.room, [&] {
                WholeFileWriter w(path());
                return save(w, text(c.size), c.piece);
            });
            // When this method cannot be set up here, the remaining cases for it are skipped.
            if (!run.unavailable.empty()) break;
            ASSERT_EQ(run.failure, "");
            // Running out of room shows up at a write, and save then checks that commit fails too.
            // The old file stays whole and no temporary file remains.
            EXPECT_EQ(run.report, "write: " + testsupport::noRoomReason(how));
            EXPECT_EQ(readAll(path()), old);
            EXPECT_EQ(names(folder.path()), std::vector<std::string>{"file.txt"});
        }
    }
}

TEST_F(WholeFile, InPlaceOnAFullDiskWritesOnlyWhenAllOfItHasRoom) {
    // The old file has one page; one more is free (or files may hold one page).
    const std::string old = text(4081, 'o');
    struct Case {
        const char* what;
        std::string now;
        bool fits;
    };
    const Case cases[] = {
        {"far more than the room", text(3 * 4096), false},
        {"shorter than the old file", text(4000), true},
    };
    for (const testsupport::FullDisk how : testsupport::fullDisks) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(testsupport::describe(how)) + ", " + c.what);
            writePlain(path(), old);
            const auto run = testsupport::onFullDisk(how, folder.path(), 4096, [&] {
                // The rights are taken away inside the full-disk run, so the in-place path is the
                // only one the writer can use there.
                if (::chmod(folder.path().c_str(), 0500) != 0 || !testsupport::dropCapabilities())
                    return std::string("could not take the folder's rights away");
                WholeFileWriter w(path());
                w.setInPlaceFallback(true);
                return save(w, c.now);
            });
            ::chmod(folder.path().c_str(), 0700);
            if (!run.unavailable.empty()) break;
            ASSERT_EQ(run.failure, "");
            // In place, a lack of room is reported at commit, not at a write. The old content
            // survives when the new text does not fit.
            EXPECT_EQ(run.report, c.fits ? "" : "commit: " + testsupport::noRoomReason(how));
            EXPECT_EQ(readAll(path()), c.fits ? c.now : old);
            EXPECT_EQ(names(folder.path()), std::vector<std::string>{"file.txt"});
        }
    }
}

} // namespace
