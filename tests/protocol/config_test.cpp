// The settings store on real files in a temporary program folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <memory>
#include <string>
#include <vector>

#include "protocol/config.h"
#include "support/fakes.h"

namespace {

using Lines = std::vector<std::string>;

class Settings : public testing::Test {
  protected:
    void SetUp() override { config::reset(); }
    void TearDown() override { config::reset(); }

    std::string path() const { return folder.file("winmidi.ini"); }

    void write(const std::string& bytes) const {
        QFile f(QString::fromStdString(path()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes.data(), static_cast<qint64>(bytes.size()));
    }

    static std::string join(const Lines& lines, const std::string& ending = "\n") {
        std::string s;
        for (const auto& l : lines)
            s += l + ending;
        return s;
    }

    // The file's lines, each of which must end in LF.
    Lines saved() const {
        QFile f(QString::fromStdString(path()));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray all = f.readAll();
        EXPECT_TRUE(all.endsWith('\n'));
        Lines out;
        qsizetype start = 0;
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
        config::initconfig("winmidi.ini");
    }

    testsupport::TempProgramFolder folder;
    testsupport::FakeDesktop desktop;
};

TEST_F(Settings, MissingFileStartsEmptyAndSaveWritesPairsInOrderStored) {
    config::initconfig("winmidi.ini");
    EXPECT_TRUE(desktop.messages.empty());
    EXPECT_EQ(config::getstring("midiin"), "");
    EXPECT_FALSE(config::state().cfound);
    config::putconfig("midiout", "Box Out");
    config::putconfig("Keyboard_left", 120);
    config::putconfig("MIDIOUT", "Box Out 2"); // same key, other case: replaced in place
    config::saveconfig();
    EXPECT_TRUE(desktop.messages.empty());
    Lines expected(256);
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
    EXPECT_EQ(config::findconfig("MIDIOUT"), 1);
    EXPECT_EQ(config::getstring("MIDIOUT"), "Out 1");
    EXPECT_EQ(config::findconfig("other"), 2); // the first free pair
    EXPECT_FALSE(config::state().cfound);
}

TEST_F(Settings, OddLineCountLeavesLastValueEmpty) {
    load(join({"midiin", "In 1", "midiout"}));
    EXPECT_EQ(config::getstring("midiout"), "");
    EXPECT_TRUE(config::state().cfound);
    EXPECT_EQ(config::getstring("midiin"), "In 1");
}

TEST_F(Settings, LastLineWithoutEndingIsRead) {
    load("midiin\nIn 1\nmidiout\nOut 1");
    EXPECT_EQ(config::getstring("midiout"), "Out 1");
}

TEST_F(Settings, EmptyFirstLineHidesEverythingAndTakesTheNextKey) {
    load(join({"", "orphan", "midiin", "In 1"}));
    EXPECT_EQ(config::getstring("midiin"), "");
    EXPECT_FALSE(config::state().cfound);
    config::putconfig("midiout", "Out 1");
    config::saveconfig();
    const Lines lines = saved();
    ASSERT_EQ(lines.size(), 256u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
              (Lines{"midiout", "Out 1", "midiin", "In 1"}));
}

TEST_F(Settings, DuplicateKeyChangesTheEarlierPairOnly) {
    load(join({"midiin", "A", "MIDIIN", "B"}));
    EXPECT_EQ(config::getstring("MidiIn"), "A");
    config::putconfig("midiin", "C");
    config::saveconfig();
    const Lines lines = saved();
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4), (Lines{"midiin", "C", "MIDIIN", "B"}));
}

TEST_F(Settings, ValueThatEqualsAKeyIsNeverTakenForOne) {
    load(join({"a", "b", "b", "c"}));
    EXPECT_EQ(config::getstring("b"), "c");
    EXPECT_EQ(config::findconfig("b"), 1);
}

TEST_F(Settings, ThreeHundredLinesLoadTheFirst256AndSaveDropsTheRest) {
    Lines lines;
    for (int i = 0; i < 300; ++i)
        lines.push_back(i % 2 ? "v" + std::to_string(i / 2) : "k" + std::to_string(i / 2));
    load(join(lines));
    EXPECT_EQ(config::getstring("k127"), "v127");
    EXPECT_EQ(config::getstring("k128"), "");
    EXPECT_FALSE(config::state().cfound);
    config::saveconfig();
    EXPECT_EQ(saved(), Lines(lines.begin(), lines.begin() + 256));
}

TEST_F(Settings, CrLfFilesReadLikeLfFiles) {
    load(join({"midiin", "In 1", "Keyboard_top", "-40"}, "\r\n"));
    EXPECT_EQ(config::getstring("midiin"), "In 1");
    EXPECT_EQ(config::getint("keyboard_top"), -40);
    config::saveconfig();
    EXPECT_EQ(saved()[1], "In 1");
}

TEST_F(Settings, BinaryJunkAndOverlongLinesLoadWithoutHarm) {
    const std::string junk("k\0\xFF\x80", 4);
    const std::string tail("\xFE\xFF\0\x01", 4);
    const std::string longLine(100000, 'x');
    // A long line of two-byte characters: the cut must not split one.
    std::string wide;
    for (int i = 0; i < 3000; ++i)
        wide += "\xC3\xA9";
    load(junk + "\n" + longLine + "\r\n" + "midiin\n" + wide + "\nmidiout\n" + tail + "\n");
    EXPECT_TRUE(desktop.messages.empty());
    const auto& t = config::state().parray;
    EXPECT_EQ(t[0], junk);
    EXPECT_EQ(t[1], std::string(config::maxLineBytes, 'x'));
    // Every line keeps its place after the long ones.
    EXPECT_EQ(config::getstring("midiin"), wide.substr(0, config::maxLineBytes));
    EXPECT_EQ(config::getstring("midiout"), tail);
    // What was read is written back byte for byte.
    config::saveconfig();
    const Lines lines = saved();
    ASSERT_EQ(lines.size(), 256u);
    EXPECT_EQ(lines[0], junk);
    EXPECT_EQ(lines[5], tail);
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
    EXPECT_EQ(config::findconfig("new"), 0);
    const auto before = config::state().parray;
    config::putconfig("new", "x");
    config::putconfig("newer", 5);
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
    const Case cases[] = {{"a", -12, true}, {"b", 12, true},         {"c", 0, true},
                          {"d", 0, true},   {"e", 2147483647, true}, {"f", -2147483647 - 1, true},
                          {"g", 0, true},   {"h", 0, true},          {"missing", 0, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(config::getint(c.key), c.value) << c.key;
        EXPECT_EQ(config::state().cfound, c.found) << c.key;
    }
    config::putconfig("n", -2147483647LL - 1);
    EXPECT_EQ(config::getstring("n"), "-2147483648");
    EXPECT_EQ(config::getint("n"), -2147483647 - 1);
}

TEST_F(Settings, LineBreakInAValueDoesNotShiftTheFile) {
    config::initconfig("winmidi.ini");
    config::putconfig("midiin", "two\nlines\r");
    config::putconfig("midiout", "Out");
    config::saveconfig();
    const Lines lines = saved();
    ASSERT_EQ(lines.size(), 256u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
              (Lines{"midiin", "two lines ", "midiout", "Out"}));
}

TEST_F(Settings, SaveReplacesTheWholeFile) {
    load(join(Lines(300, "x")) + "tail");
    config::putconfig("y", "1"); // every pair holds the key "x": the table is full
    config::saveconfig();
    EXPECT_EQ(saved(), Lines(256, "x"));
    EXPECT_EQ(QDir(QString::fromStdString(folder.path())).entryList(QDir::Files),
              QStringList{"winmidi.ini"}); // no temporary file left behind
}

TEST_F(Settings, UnreadableFileLeavesTableEmptyAndSaysWhy) {
    config::putconfig("left", "over");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path()))); // a folder where the file should be
    config::initconfig("winmidi.ini");
    for (const auto& s : config::state().parray)
        EXPECT_EQ(s, "");
    ASSERT_EQ(desktop.messages.size(), 1u);
    EXPECT_NE(desktop.messages[0].find(path()), std::string::npos) << desktop.messages[0];
    EXPECT_NE(desktop.messages[0].find("could not be read: "), std::string::npos);
    EXPECT_GT(desktop.messages[0].size(), desktop.messages[0].find(": ") + 2); // a reason follows
}

TEST_F(Settings, UnreadablePermissionsSaySo) {
    write(join({"midiin", "In 1"}));
    QFile::setPermissions(QString::fromStdString(path()), QFileDevice::Permissions());
    QFile probe(QString::fromStdString(path()));
    if (probe.open(QIODevice::ReadOnly)) GTEST_SKIP() << "running with rights that read any file";
    config::initconfig("winmidi.ini");
    EXPECT_EQ(config::getstring("midiin"), "");
    ASSERT_EQ(desktop.messages.size(), 1u);
    EXPECT_NE(desktop.messages[0].find(path()), std::string::npos);
}

TEST_F(Settings, UnwritableFolderKeepsTheOldFileAndSaysWhy) {
    // The program folder lies beneath a plain file, so nothing can be created in it.
    const std::string blocker = folder.file("plain");
    {
        QFile f(QString::fromStdString(blocker));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    platform::setProgramFolder(blocker + "/sub");
    config::initconfig("winmidi.ini");
    config::putconfig("midiin", "In 1");
    config::saveconfig();
    ASSERT_EQ(desktop.messages.size(), 1u);
    const std::string target = blocker + "/sub/winmidi.ini";
    EXPECT_NE(desktop.messages[0].find(target), std::string::npos) << desktop.messages[0];
    EXPECT_NE(desktop.messages[0].find("could not be saved"), std::string::npos);
    platform::setProgramFolder(folder.path());
}

TEST_F(Settings, FileThatCannotBeReplacedIsReported) {
    // A folder stands where the file goes: the new file cannot be renamed into place.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path())));
    config::state().filename = "winmidi.ini";
    config::putconfig("midiin", "In 1");
    config::saveconfig();
    ASSERT_EQ(desktop.messages.size(), 1u);
    EXPECT_NE(desktop.messages[0].find(path()), std::string::npos) << desktop.messages[0];
    EXPECT_TRUE(QFileInfo(QString::fromStdString(path())).isDir());
    EXPECT_EQ(QDir(QString::fromStdString(folder.path())).entryList(QDir::Files), QStringList{});
}

TEST_F(Settings, ReadOnlyFolderKeepsTheOldFile) {
    write(join({"midiin", "Old"}));
    config::initconfig("winmidi.ini");
    config::putconfig("midiin", "New");
    const QString dir = QString::fromStdString(folder.path());
    const auto perms = QFile::permissions(dir);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    QFile probe(dir + "/probe");
    const bool canWrite = probe.open(QIODevice::WriteOnly);
    if (canWrite) probe.remove();
    if (!canWrite) config::saveconfig();
    QFile::setPermissions(dir, perms);
    if (canWrite) GTEST_SKIP() << "running with rights that write any folder";
    ASSERT_EQ(desktop.messages.size(), 1u);
    EXPECT_NE(desktop.messages[0].find(path()), std::string::npos);
    EXPECT_EQ(saved(), (Lines{"midiin", "Old"}));
}

TEST_F(Settings, NothingIsSavedBeforeAFileWasNamed) {
    config::putconfig("midiin", "In 1");
    config::saveconfig();
    EXPECT_TRUE(desktop.messages.empty());
    EXPECT_EQ(QDir(QString::fromStdString(folder.path())).entryList(QDir::Files), QStringList{});
}

class FakePlace final : public config::WindowPlace {
  public:
    std::string title() const override { return "Keyboard"; }
    int32_t left() const override { return x; }
    int32_t top() const override { return y; }
    void setLeft(int32_t v) override { x = v; }
    void setTop(int32_t v) override { y = v; }
    int32_t x = 10, y = 20;
};

TEST_F(Settings, WindowPlaceRestoresEachStoredEdgeOnly) {
    load(join({"KEYBOARD_LEFT", "-35"}));
    FakePlace w;
    config::getwindowpoz(w);
    EXPECT_EQ(w.x, -35);
    EXPECT_EQ(w.y, 20);

    w.x = 400;
    w.y = -7;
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
    config::getwindowpoz(again);
    EXPECT_EQ(again.x, 400);
    EXPECT_EQ(again.y, -7);
}

} // namespace
