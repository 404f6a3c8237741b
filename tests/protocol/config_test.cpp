// The settings store on real files in a temporary program folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "protocol/config.h"
#include "support/fakes.h"
#include "support/fulldisk.h"

namespace {

using Lines = std::vector<std::string>;

// The user and group id that the forked child of withoutPrivileges switches to, and that
// ownedByTheUnprivileged hands files to, so the child owns what it has to touch.
constexpr uid_t nobody = 65534;

// Runs fn as a user without the rights to write anywhere they do not own (forked when we
// run as root, whom no permission stops) and gives its result; -1 when that failed.
int withoutPrivileges(const std::function<int()>& fn) {
    // Permissions already bind a process that is not root, so fn runs in this process and its
    // result comes back as is, with no fork.
    if (::geteuid() != 0) return fn();
    const pid_t child = ::fork();
    if (child < 0) return -1;
    // The group is dropped before the user, because setgid is no longer permitted once setuid has
    // left root. Exit code 255 marks a failed drop. fn's result leaves as the exit status, so only
    // its low 8 bits reach the parent. Expectations checked inside fn run in the child and do not
    // show in the parent's results, which is why fn reports through its return value.
    if (child == 0) {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(255);
        ::_exit(fn());
    }
    int status = 0;
    // A child killed by a signal, or one that could not be waited for, counts as a failure.
    // Because 255 is the drop-failure marker, fn returning 255 also comes back as -1.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

// config::reset runs before and after every test, so no state of the settings module carries from
// one test into the next.
class Settings : public testing::Test {
  protected:
    void SetUp() override { config::reset(); }
    void TearDown() override { config::reset(); }

    // initconfig is only ever given the bare name "winmidi.ini", and the tests compare messages
    // and files against this full path in the program folder.
    std::string path() const { return folder.file("winmidi.ini"); }

    // Writes the bytes exactly, replacing any earlier contents. A failed ASSERT here returns only
    // from this helper, not from the test.
    void write(const std::string& bytes) const {
        QFile f(QString::fromStdString(path()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes.data(), static_cast<qint64>(bytes.size()));
    }

    // The ending goes after every line, the last one included: join({"a", "b"}) gives "a\nb\n".
    // Cases that need an open last line trim it off or add the bytes themselves.
    static std::string join(const Lines& lines, const std::string& ending = "\n") {
        std::string s;
        for (const auto& l : lines)
            s += l + ending;
        return s;
    }

    // The file's lines, each of which must end in LF.
    Lines saved() const {
        QFile f(QString::fromStdString(path()));
        // EXPECT rather than ASSERT, so a file that cannot be opened yields an empty list and the
        // comparisons that follow report the difference.
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray all = f.readAll();
        EXPECT_TRUE(all.endsWith('\n'));
        Lines out;
        qsizetype start = 0;
        // The split is only at LF, so a CR stays inside its line. Bytes after the last LF are not
        // returned, which is why the ending is checked first.
        for (qsizetype i = 0; i < all.size(); ++i) {
            if (all[i] == '\n') {
                out.emplace_back(all.constData() + start, static_cast<std::size_t>(i - start));
                start = i + 1;
            }
        }
        return out;
    }

    void load(const std::string& bytes) {
        write(bytes);
        // The file is written before initconfig reads it, so each test controls exactly the bytes
        // that are loaded.
        config::initconfig("winmidi.ini");
    }

    // file() builds paths inside the temporary folder. desktop.messages is where the tests find
    // what the settings code told the user.
    testsupport::TempProgramFolder folder;
    testsupport::FakeDesktop desktop;
};

// Hands path to the user withoutPrivileges runs as (it is ours already when we are not root).
bool ownedByTheUnprivileged(const std::string& path) {
    // When the process is not root it already owns what it created, so this returns true without
    // changing anything.
    return ::geteuid() != 0 || ::chown(path.c_str(), nobody, nobody) == 0;
}

TEST_F(Settings, MissingFileStartsEmptyAndSaveWritesPairsInOrderStored) {
    // A missing file is not an error: the table starts empty and no message is shown.
    config::initconfig("winmidi.ini");
    EXPECT_TRUE(desktop.messages.empty());
    EXPECT_EQ(config::getstring("midiin"), "");
    EXPECT_FALSE(config::state().cfound);
    config::putconfig("midiout", "Box Out");
    config::putconfig("Keyboard_left", 120);
    config::putconfig("MIDIOUT", "Box Out 2"); // same key, other case: replaced in place
    config::saveconfig();
    EXPECT_TRUE(desktop.messages.empty());
    // A saved file always has 256 lines, which is 128 key/value slots pairs. Here 4 lines are
    // filled and the other 252 are empty.
    Lines expected(256);
    // putconfig also rewrote the key text, so the spelling used last is the one that gets written.
    expected[0] = "MIDIOUT";
    expected[1] = "Box Out 2";
    expected[2] = "Keyboard_left";
    expected[3] = "120";
    EXPECT_EQ(saved(), expected);
}

TEST_F(Settings, KeysAreFoundWhateverTheirCase) {
    load(join({"MidiIn", "In 1", "midiout", "Out 1"}));
    EXPECT_EQ(config::getstring("midiin"), "In 1");
    EXPECT_TRUE(config::state().cfound);
    // findconfig gives the pair index. Pair 1 holds slots 2 and 3.
    EXPECT_EQ(config::findconfig("MIDIOUT"), 1);
    EXPECT_EQ(config::getstring("MIDIOUT"), "Out 1");
    EXPECT_EQ(config::findconfig("other"), 2); // the first free pair
    EXPECT_FALSE(config::state().cfound);
}

TEST_F(Settings, OddLineCountLeavesLastValueEmpty) {
    load(join({"midiin", "In 1", "midiout"}));
    EXPECT_EQ(config::getstring("midiout"), "");
    // A key that is found but has an empty value still sets cfound, unlike a key that is missing.
    EXPECT_TRUE(config::state().cfound);
    EXPECT_EQ(config::getstring("midiin"), "In 1");
}

TEST_F(Settings, LastLineWithoutEndingIsRead) {
    load("midiin\nIn 1\nmidiout\nOut 1");
    EXPECT_EQ(config::getstring("midiout"), "Out 1");
}

TEST_F(Settings, EmptyFirstLineHidesEverythingAndTakesTheNextKey) {
    load(join({"", "orphan", "midiin", "In 1"}));
    // The lookup stops at the first empty key. Pair 0 has one, so midiin in pair 1 is never
    // reached.
    EXPECT_EQ(config::getstring("midiin"), "");
    EXPECT_FALSE(config::state().cfound);
    // The empty key makes pair 0 the first free pair, so "" and "orphan" are replaced while pair 1
    // stays as it was.
    config::putconfig("midiout", "Out 1");
    config::saveconfig();
    const Lines lines = saved();
    ASSERT_EQ(lines.size(), 256u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
              (Lines{"midiout", "Out 1", "midiin", "In 1"}));
}

TEST_F(Settings, DuplicateKeyChangesTheEarlierPairOnly) {
    load(join({"midiin", "A", "MIDIIN", "B"}));
    // The lookup takes the first match in table order, so "MIDIIN" in pair 1 is shadowed and keeps
    // "B".
    EXPECT_EQ(config::getstring("MidiIn"), "A");
    config::putconfig("midiin", "C");
    config::saveconfig();
    const Lines lines = saved();
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4), (Lines{"midiin", "C", "MIDIIN", "B"}));
}

TEST_F(Settings, ValueThatEqualsAKeyIsNeverTakenForOne) {
    load(join({"a", "b", "b", "c"}));
    // Only even slots are compared as keys. The "b" in slot 1 is a value, so the match is pair 1,
    // whose value is "c".
    EXPECT_EQ(config::getstring("b"), "c");
    EXPECT_EQ(config::findconfig("b"), 1);
}

TEST_F(Settings, CrLfAndLoneCrEndALineLikeLf) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"CR LF", join({"midiin", "In 1", "Keyboard_top", "-40"}, "\r\n")},
        {"CR", join({"midiin", "In 1", "Keyboard_top", "-40"}, "\r")},
        {"mixed, last line open", "midiin\r\nIn 1\rKeyboard_top\n-40"},
        {"CR, then CR LF: an empty line", "midiin\rIn 1\r\nKeyboard_top\r\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh table, and the fixture resets only once per test.
        config::reset();
        load(c.bytes);
        EXPECT_TRUE(desktop.messages.empty());
        EXPECT_EQ(config::getstring("midiin"), "In 1");
        EXPECT_EQ(config::findconfig("keyboard_top"), 1);
        config::saveconfig();
        const Lines lines = saved();
        ASSERT_EQ(lines.size(), 256u);
        // Save writes only LF, so the CR endings that were read do not come back.
        EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3),
                  (Lines{"midiin", "In 1", "Keyboard_top"}));
    }
    // A CR and its LF in two reads of the file (16 KiB each) still end one line.
    config::reset();
    // Lines of maxLineBytes - 1 bytes stay under the bound. With 4096, head is 3 × 4097 = 12291
    // bytes, and last is 16383 - 12291 = 4092 bytes. The CR therefore lands on byte 16384, the
    // last byte of the first read, and its LF is the first byte of the second read.
    const std::string full(config::maxLineBytes - 1, 'k');
    const std::string head = join({full, full, full}, "\r\n");
    const std::string last(16 * 1024 - 1 - head.size(), 'k');
    load(head + last + "\r\n" + "value\r\n");
    EXPECT_TRUE(desktop.messages.empty());
    EXPECT_EQ(config::state().parray[3], last);
    EXPECT_EQ(config::state().parray[4], "value");
    // An empty slot 5 shows that the split CR and LF made one ending rather than adding an empty
    // line.
    EXPECT_EQ(config::state().parray[5], "");
}

TEST_F(Settings, BinaryJunkAndLongLinesLoadWholeAndAreWrittenBackWhole) {
    // The length is given explicitly so the embedded NUL byte stays part of the string.
    const std::string junk("k\0\xFF\x80", 4);
    const std::string tail("\xFE\xFF\0\x01", 4);
    const std::string longLine(config::maxLineBytes, 'x');
    // Two-byte characters up to the bound: counted in bytes, none is split.
    std::string wide;
    // The loop stops before a pair of bytes would cross the bound. Since 4096 is even, wide ends
    // up exactly 4096 bytes long.
    while (wide.size() + 2 <= config::maxLineBytes)
        wide += "\xC3\xA9";
    // longLine is exactly maxLineBytes long and loads without a message, so the bound itself is
    // allowed.
    load(junk + "\n" + longLine + "\r\n" + "midiin\n" + wide + "\nmidiout\n" + tail + "\n");
    EXPECT_TRUE(desktop.messages.empty());
    const auto& t = config::state().parray;
    EXPECT_EQ(t[0], junk);
    EXPECT_EQ(t[1], longLine);
    EXPECT_EQ(config::getstring("midiin"), wide);
    EXPECT_EQ(config::getstring("midiout"), tail);
    // What was read is written back byte for byte.
    config::saveconfig();
    const Lines lines = saved();
    ASSERT_EQ(lines.size(), 256u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 6),
              (Lines{junk, longLine, "midiin", wide, "midiout", tail}));
}

TEST_F(Settings, FullTableNeverOverwritesTheFirstPair) {
    Lines lines;
    for (int i = 0; i < 128; ++i) {
        lines.push_back("k" + std::to_string(i));
        lines.push_back("v" + std::to_string(i));
    }
    load(join(lines));
    EXPECT_EQ(config::getstring("new"), "");
    EXPECT_FALSE(config::state().cfound);
    // With no free pair, findconfig returns 0, the same as the index of the first pair. Only
    // cfound tells the two apart.
    EXPECT_EQ(config::findconfig("new"), 0);
    const auto before = config::state().parray;
    config::putconfig("new", "x");
    config::putconfig("newer", 5);
    // A new key with a full table is dropped rather than stored in pair 0.
    EXPECT_EQ(config::state().parray, before);
    config::putconfig("K5", "changed"); // an existing key still takes a new value
    EXPECT_EQ(config::getstring("k5"), "changed");
    EXPECT_EQ(config::state().parray[0], "k0");
    EXPECT_EQ(config::state().parray[1], "v0");
}

TEST_F(Settings, NumbersReadAsTheirLeadingDecimal) {
    load(join({"a", "-12", "b", "12abc", "c", "abc", "d", "", "e", "99999999999", "f",
               "-99999999999", "g", "-", "h", " 7"}));
    struct Case {
        const char* key;
        int32_t value;
        bool found;
    };
    // The leading decimal is read up to the first non-digit. Text with no digits, an empty value,
    // a lone "-" and a leading space all give 0. Values past the range clamp to the int32 limits.
    // A missing key also gives 0, but with cfound false.
    const Case cases[] = {{"a", -12, true}, {"b", 12, true},         {"c", 0, true},
                          {"d", 0, true},   {"e", 2147483647, true}, {"f", -2147483647 - 1, true},
                          {"g", 0, true},   {"h", 0, true},          {"missing", 0, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(config::getint(c.key), c.value) << c.key;
        EXPECT_EQ(config::state().cfound, c.found) << c.key;
    }
    // A 64-bit argument goes through the integer overload and is stored as decimal text.
    config::putconfig("n", -2147483647LL - 1);
    EXPECT_EQ(config::getstring("n"), "-2147483648");
    EXPECT_EQ(config::getint("n"), -2147483647 - 1);
}

TEST_F(Settings, LineBreakInAValueDoesNotShiftTheFile) {
    config::initconfig("winmidi.ini");
    // Each CR and each LF in a value is saved as a space, giving "two lines ". That keeps every
    // pair at exactly two lines of the file.
    config::putconfig("midiin", "two\nlines\r");
    config::putconfig("midiout", "Out");
    config::saveconfig();
    const Lines lines = saved();
    ASSERT_EQ(lines.size(), 256u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
              (Lines{"midiin", "two lines ", "midiout", "Out"}));
}

TEST_F(Settings, SaveReplacesTheWholeFile) {
    // 256 lines of "x" with CR LF endings fill every slot, and every pair holds the key "x".
    load(join(Lines(256, "x"), "\r\n"));
    config::putconfig("y", "1"); // every pair holds the key "x": the table is full
    config::saveconfig();
    // Even when nothing changed, save rewrites the file with LF endings.
    EXPECT_EQ(saved(), Lines(256, "x"));
    EXPECT_EQ(QDir(QString::fromStdString(folder.path())).entryList(QDir::Files),
              QStringList{"winmidi.ini"}); // no temporary file left behind
}

TEST_F(Settings, AFileThatCannotBeReadWholeIsToldOnceAndNeverOverwritten) {
    // What stands where the settings file goes; each leaves the table empty, says why once,
    // and is still there, untouched, after the save.
    const std::string line(config::maxLineBytes, 'x');
    std::string wide; // two-byte characters, one byte beyond the bound
    while (wide.size() <= config::maxLineBytes)
        wide += "\xC3\xA9";
    // The loop stops at 4098 bytes. Dropping the last byte gives 4097 bytes, which ends in a lead
    // byte with no second byte.
    wide.pop_back();
    // A file of these bytes in the settings file's place, or elsewhere behind a link there.
    const auto file = [this](const std::string& bytes, bool linked = false) {
        return [this, bytes, linked](const std::string& p) {
            const std::string at = linked ? folder.file("elsewhere.ini") : p;
            std::ofstream(at, std::ios::binary | std::ios::trunc) << bytes;
            // The link target is relative, so it resolves to elsewhere.ini in the same folder.
            if (linked) std::filesystem::create_symlink("elsewhere.ini", p);
        };
    };
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); },
         "Is a directory"},
        // Opening a FIFO for reading waits for a writer; a device never ends.
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
        {"a link to a device",
         [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
         "not a regular file"},
        // Opens as a regular file, then fails to read part-way.
        {"a read error",
         [](const std::string& p) { std::filesystem::create_symlink("/proc/self/mem", p); },
         "Input/output error"},
        {"a file larger than any settings file", file("midiin\n" + std::string(2u << 20, 'x')),
         "line 2 is longer than 4096 bytes"},
        {"a first line one byte too long", file(line + "x\nvalue\n"),
         "line 1 is longer than 4096 bytes"},
        {"a last line too long", file(join(Lines(255, "k")) + line + "x"), "line 256 is longer"},
        {"a line of two-byte characters too long", file("midiin\n" + wide + "\n"),
         "line 2 is longer"},
        {"a link to a file with a line too long", file("k\n" + line + "x\n", true),
         "line 2 is longer"},
    };
    // The bytes of a regular file (a link followed); nothing for what cannot be read whole.
    const auto contents = [](const std::string& p) {
        QFile f(QString::fromStdString(p));
        // is_regular_file follows links. A FIFO, a folder or a link to /dev/zero therefore gives
        // empty bytes instead of blocking or reading forever.
        if (!std::filesystem::is_regular_file(p) || !f.open(QIODevice::ReadOnly))
            return QByteArray();
        return f.readAll();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config::reset();
        desktop.messages.clear();
        // remove_all, because an earlier case may have left a folder at this path.
        std::filesystem::remove_all(path());
        std::filesystem::remove(folder.file("elsewhere.ini"));
        c.make(path());
        // symlink_status does not follow links, so the check after the save can tell whether a
        // link was replaced by a file.
        const auto status = std::filesystem::symlink_status(path());
        const QByteArray bytes = contents(path());
        // The value is put before the load, so the empty table afterwards shows that the failed
        // load also cleared earlier entries.
        config::putconfig("left", "over");
        config::initconfig("winmidi.ini");
        const auto& t = config::state().parray;
        EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](auto& s) { return s.empty(); }))
            << "the table starts empty";
        ASSERT_EQ(desktop.messages.size(), 1u);
        const std::string& m = desktop.messages[0];
        EXPECT_NE(m.find(path()), std::string::npos) << m;
        EXPECT_NE(m.find("could not be read: "), std::string::npos) << m;
        EXPECT_NE(m.find(c.reason), std::string::npos) << m;
        EXPECT_NE(m.find("will not be saved"), std::string::npos) << m;

        config::putconfig("midiin", "In 1");
        config::saveconfig();
        // After a failed load, saving does nothing and adds no further message. The one message
        // from the load stays the only one.
        config::saveconfig();
        EXPECT_EQ(desktop.messages.size(), 1u);
        EXPECT_EQ(std::filesystem::symlink_status(path()).type(), status.type());
        EXPECT_TRUE(contents(path()) == bytes) << "the file changed";
    }
}

TEST_F(Settings, AFileOfMoreThan256LinesLoadsItsFirst256AndTheNextSaveDropsTheRest) {
    // Lines numbered from 1, so a shift shows; pair 0 is a real setting.
    Lines numbered{"Keyboard_left", "120"};
    for (int i = 3; i <= 300; ++i)
        numbered.push_back("line " + std::to_string(i));
    const Lines first(numbered.begin(), numbered.begin() + 256);
    const std::string tooLong(config::maxLineBytes + 1, 'x');
    struct Case {
        const char* what;
        std::string bytes;
        bool linked; // the bytes lie elsewhere, behind a link in the file's place
    };
    const Case cases[] = {
        {"300 lines", join(numbered), false},
        // What an editor does to the 256 lines the program writes.
        {"256 lines, then an empty one", join(first) + "\n", false},
        {"256 lines with CR LF, then one without an ending", join(first, "\r\n") + "more", false},
        {"256 lines ending in CR, then LF and one more", join(first, "\r") + "\nmore\n", false},
        {"a line too long after the 256th", join(first) + tooLong + "\n", false},
        {"a link to a file of 300 lines", join(numbered), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config::reset();
        desktop.messages.clear();
        std::filesystem::remove(path());
        const std::string at = c.linked ? folder.file("elsewhere.ini") : path();
        std::ofstream(at, std::ios::binary | std::ios::trunc) << c.bytes;
        if (c.linked) std::filesystem::create_symlink("elsewhere.ini", path());

        config::initconfig("winmidi.ini");
        // gtest evaluates the streamed text only when the check fails, so front() is never called
        // on an empty list.
        EXPECT_TRUE(desktop.messages.empty()) << desktop.messages.front();
        EXPECT_EQ(config::getint("Keyboard_left"), 120);
        EXPECT_EQ(config::state().parray[255], "line 256");
        // The 7LL argument takes the integer overload, and the value is saved as "7".
        config::putconfig("Keyboard_left", 7LL);
        config::saveconfig();
        EXPECT_TRUE(desktop.messages.empty());
        // The link stays in place, and the write goes to the file it points to.
        EXPECT_EQ(std::filesystem::is_symlink(path()), c.linked);
        Lines expected = first;
        expected[1] = "7";
        EXPECT_EQ(saved(), expected);
        std::filesystem::remove(folder.file("elsewhere.ini"));
    }
}

TEST_F(Settings, TheLargestFileOfFullLinesIsReadAndWrittenBackWhole) {
    // 256 lines of the longest length with CR LF endings, the last without one.
    const std::string line(config::maxLineBytes, 'x');
    // 256 × 4096 bytes plus 255 CR LF endings: 1,049,086 bytes once the last ending is cut off.
    const std::string bytes = join(Lines(256, line), "\r\n");
    load(bytes.substr(0, bytes.size() - 2));
    EXPECT_TRUE(desktop.messages.empty());
    EXPECT_EQ(config::state().parray[255], line);
    config::saveconfig();
    EXPECT_EQ(saved(), Lines(256, line));
}

TEST_F(Settings, ATextTooLongForALineIsNotStored) {
    // Written, it would make a file that is not read whole at the next start.
    config::initconfig("winmidi.ini");
    const std::string longest(config::maxLineBytes, 'v');
    // A value of exactly the bound is stored. The next call, one byte longer, leaves it unchanged.
    config::putconfig("midiin", longest);
    config::putconfig("midiin", longest + "v");
    config::putconfig(longest + "k", "value");
    EXPECT_EQ(config::getstring("midiin"), longest);
    // The overlong key was not stored, so pair 1 is still the first free one and cfound is false.
    EXPECT_EQ(config::findconfig(longest + "k"), 1);
    EXPECT_FALSE(config::state().cfound);
}

TEST_F(Settings, ALinkedFileIsReadAndWrittenWhereTheLinkLeads) {
    const std::string real = folder.file("real");
    std::filesystem::create_directory(real);
    std::ofstream(real + "/settings.ini") << join({"midiin", "In 1"});
    std::filesystem::create_symlink("real/settings.ini", path());
    config::initconfig("winmidi.ini");
    EXPECT_EQ(config::getstring("midiin"), "In 1");
    config::putconfig("midiout", "Out 1");
    config::saveconfig();
    EXPECT_TRUE(desktop.messages.empty());
    EXPECT_TRUE(std::filesystem::is_symlink(path()));
    EXPECT_EQ(std::filesystem::read_symlink(path()), "real/settings.ini");
    const Lines lines = saved();
    ASSERT_EQ(lines.size(), 256u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
              (Lines{"midiin", "In 1", "midiout", "Out 1"}));
    // Hidden files are listed too, and none is left in the link target's folder after the save.
    EXPECT_EQ(QDir(QString::fromStdString(real)).entryList(QDir::Files | QDir::Hidden),
              QStringList{"settings.ini"});
}

TEST_F(Settings, AFullDiskKeepsTheOldFileAndIsTold) {
    // A file of a few settings, as the program writes it.
    Lines old(256);
    old[0] = "midiin";
    old[1] = std::string(3000, 'i');
    old[2] = "Keyboard_left";
    old[3] = "120";
    // 256 LF-ended lines, about 3300 bytes. The new file with two more 3000-byte values needs over
    // 9000 bytes, so 4096 bytes of room holds only part of it.
    const std::string oldBytes = join(old);
    struct Case {
        const char* what;
        std::size_t room;
        bool folderTakesNewFiles;
    };
    const Case cases[] = {
        {"no room", 0, true},
        {"room for part of the file", 4096, true},
        {"room for part of it, written in place", 4096, false},
    };
    for (const testsupport::FullDisk how : testsupport::fullDisks) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(testsupport::describe(how)) + ", " + c.what);
            config::reset();
            desktop.messages.clear();
            write(oldBytes);
            const auto run = testsupport::onFullDisk(how, folder.path(), c.room, [&] {
                // A read-only folder with dropped capabilities takes no new file, which forces the
                // save to write in place.
                if (!c.folderTakesNewFiles &&
                    (::chmod(folder.path().c_str(), 0500) != 0 || !testsupport::dropCapabilities()))
                    return std::string("could not take the folder's rights away");
                config::initconfig("winmidi.ini");
                config::putconfig("midiout", std::string(3000, 'o'));
                config::putconfig("other", std::string(3000, 'x'));
                config::saveconfig();
                std::string said;
                for (const auto& m : desktop.messages)
                    said += m + "\n";
                return said;
            });
            ::chmod(folder.path().c_str(), 0700);
            // When this kind of full disk cannot be set up, the remaining cases for it are
            // skipped.
            if (!run.unavailable.empty()) break;
            ASSERT_EQ(run.failure, "");
            EXPECT_EQ(run.report, "The settings could not be saved to \"" + path() +
                                      "\": " + testsupport::noRoomReason(how) + "\n");
            QFile f(QString::fromStdString(path()));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll().toStdString(), oldBytes);
            EXPECT_EQ(
                QDir(QString::fromStdString(folder.path())).entryList(QDir::Files | QDir::Hidden),
                QStringList{"winmidi.ini"});
        }
    }
}

TEST_F(Settings, AFileWithoutReadPermissionIsNeverOverwritten) {
    write(join({"midiin", "In 1"}));
    // Mode 0200 lets the owner write but not read, so the unprivileged child cannot load the file.
    ASSERT_EQ(::chmod(path().c_str(), 0200), 0);
    ASSERT_TRUE(ownedByTheUnprivileged(folder.path()));
    const int messages = withoutPrivileges([&] {
        config::initconfig("winmidi.ini");
        // 100 marks a load that did not leave the table empty or did not say the file will not be
        // saved.
        if (config::getstring("midiin") != "" || desktop.messages.size() != 1 ||
            desktop.messages[0].find("will not be saved") == std::string::npos)
            return 100;
        config::putconfig("midiout", "Out");
        config::saveconfig();
        return static_cast<int>(desktop.messages.size());
    });
    // Read permission comes back before saved() reads the file.
    ASSERT_EQ(::chmod(path().c_str(), 0600), 0);
    // Saving after the failed load adds no message, and the file keeps its old lines.
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(saved(), (Lines{"midiin", "In 1"}));
}

TEST_F(Settings, UnwritableFolderKeepsTheOldFileAndSaysWhy) {
    // The program folder lies beneath a plain file, so nothing can be created in it.
    const std::string blocker = folder.file("plain");
    {
        QFile f(QString::fromStdString(blocker));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // The program folder path lies beneath a plain file, so no file can be created at it.
    platform::setProgramFolder(blocker + "/sub");
    config::initconfig("winmidi.ini");
    config::putconfig("midiin", "In 1");
    config::saveconfig();
    ASSERT_EQ(desktop.messages.size(), 1u);
    const std::string target = blocker + "/sub/winmidi.ini";
    EXPECT_NE(desktop.messages[0].find(target), std::string::npos) << desktop.messages[0];
    EXPECT_NE(desktop.messages[0].find("could not be saved"), std::string::npos);
    // Points the program folder back at the fixture's folder.
    platform::setProgramFolder(folder.path());
}

TEST_F(Settings, FileThatCannotBeReplacedIsReported) {
    // A folder stands where the file goes: the new file cannot be renamed into place.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path())));
    // initconfig is bypassed because loading a folder in that place would fail and block the save.
    // Setting the name alone lets saveconfig try to write.
    config::state().filename = "winmidi.ini";
    config::putconfig("midiin", "In 1");
    config::saveconfig();
    ASSERT_EQ(desktop.messages.size(), 1u);
    EXPECT_NE(desktop.messages[0].find(path()), std::string::npos) << desktop.messages[0];
    EXPECT_TRUE(QFileInfo(QString::fromStdString(path())).isDir());
    // Once the rename fails, no temporary file is left in the folder.
    EXPECT_EQ(QDir(QString::fromStdString(folder.path())).entryList(QDir::Files), QStringList{});
}

TEST_F(Settings, AFolderThatTakesNoNewFileHasTheFileWrittenInPlace) {
    // The folder takes no temporary file; whether the file itself can be written decides.
    for (const bool fileWritable : {true, false}) {
        SCOPED_TRACE(fileWritable);
        config::reset();
        write(join({"midiin", "Old"}));
        config::initconfig("winmidi.ini");
        config::putconfig("midiin", "New");
        const std::string dir = folder.path();
        // The child runs as that user and must own the folder and the file for their mode bits to
        // apply.
        ASSERT_TRUE(ownedByTheUnprivileged(dir));
        ASSERT_TRUE(ownedByTheUnprivileged(path()));
        ASSERT_EQ(::chmod(path().c_str(), fileWritable ? 0600 : 0400), 0);
        // Mode 0500 lets the owner list the folder but not create files in it.
        ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
        const int messages = withoutPrivileges([&] {
            config::saveconfig();
            return static_cast<int>(desktop.messages.size());
        });
        ::chmod(dir.c_str(), 0700);
        ::chmod(path().c_str(), 0600);
        // -1 means the child never ran saveconfig.
        ASSERT_GE(messages, 0);
        EXPECT_EQ(messages, fileWritable ? 0 : 1);
        const Lines lines = saved();
        if (fileWritable) {
            ASSERT_EQ(lines.size(), 256u);
            EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2), (Lines{"midiin", "New"}));
        } else {
            EXPECT_EQ(lines, (Lines{"midiin", "Old"}));
        }
        EXPECT_EQ(QDir(QString::fromStdString(dir)).entryList(QDir::Files),
                  QStringList{"winmidi.ini"});
    }
}

// With no initconfig, no file name was ever set, so saveconfig writes nothing and reports nothing.
TEST_F(Settings, NothingIsSavedBeforeAFileWasNamed) {
    config::putconfig("midiin", "In 1");
    config::saveconfig();
    EXPECT_TRUE(desktop.messages.empty());
    EXPECT_EQ(QDir(QString::fromStdString(folder.path())).entryList(QDir::Files), QStringList{});
}

class FakePlace final : public config::WindowPlace {
  public:
    // The title is the prefix of the keys, as in "Keyboard_left" and "Keyboard_top".
    std::string title() const override { return "Keyboard"; }
    int32_t left() const override { return x; }
    int32_t top() const override { return y; }
    void setLeft(int32_t v) override { x = v; }
    void setTop(int32_t v) override { y = v; }
    // Nonzero starting values show which edges getwindowpoz left alone.
    int32_t x = 10, y = 20;
};

TEST_F(Settings, WindowPlaceRestoresEachStoredEdgeOnly) {
    // The stored key is in capitals but still matches, and only the left edge is stored.
    load(join({"KEYBOARD_LEFT", "-35"}));
    FakePlace w;
    config::getwindowpoz(w);
    EXPECT_EQ(w.x, -35);
    EXPECT_EQ(w.y, 20);

    w.x = 400;
    w.y = -7;
    // putwindowpoz writes both edges and replaces the key text with "Keyboard_left", as the saved
    // lines show.
    config::putwindowpoz(w);
    EXPECT_EQ(config::getstring("Keyboard_left"), "400");
    EXPECT_EQ(config::getstring("Keyboard_top"), "-7");
    config::saveconfig();
    Lines expected(256);
    expected[0] = "Keyboard_left";
    expected[1] = "400";
    expected[2] = "Keyboard_top";
    expected[3] = "-7";
    EXPECT_EQ(saved(), expected);

    FakePlace again;
    // A fresh place starting at 10 and 20 takes both stored edges.
    config::getwindowpoz(again);
    EXPECT_EQ(again.x, 400);
    EXPECT_EQ(again.y, -7);
}

} // namespace
