#!/usr/bin/env python3
"""The finder of shown texts on small sources, each in a shape the program's own code uses."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import usertexts  # noqa: E402

# name, files, texts that must be found, texts that must not.
CASES = [
    ("a literal straight to a message box",
     {"a.cpp": 'void f() { platform::desktop().messageBox("Midi Output Not Open"); }'},
     ["Midi Output Not Open"], []),
    ("fragments of a concatenation, a value between them",
     {"a.cpp": 'void f(int n) { desktop().messageBox("Locate to " + s(n) + " not sent."); }'},
     ["Locate to", "not sent."], []),
    ("a helper that passes its parameter on, two deep, and its callers' texts",
     {"a.cpp": """
        void tell(std::string text) {
            QTimer::singleShot(0, app, [text = std::move(text)] { desktop().messageBox(text); });
        }
        void endIt(Module& m, const std::string& why) {
            const std::string text = "The download of " + m.path + " " + why;
            tell(text);
        }
        void g(Module& m) { endIt(m, std::string("ended: it went away.") + again); }
        const char* const again = " Press Reset.";
        void unrelated() { std::string s = "not a message"; log(s); }
     """},
     ["The download of", "ended: it went away.", "Press Reset."], ["not a message"]),
    ("a local built with += and a choice, and a list joined by a helper",
     {"a.cpp": """
        std::string counted(int n, const char* one, const char* many) {
            return std::to_string(n) + " " + (n == 1 ? one : many);
        }
        std::string joined(const std::vector<std::string>& parts) {
            std::string out;
            for (std::size_t i = 0; i < parts.size(); ++i) out += parts[i];
            return out;
        }
        void f(int n, bool jack) {
            std::vector<std::string> seen;
            seen.push_back("the server reported " + counted(n, "xrun", "xruns"));
            std::string why = "was stopped: " + joined(seen);
            if (jack) why += " Run jackd with -S.";
            desktop().messageBox(why);
        }
     """},
     ["the server reported", "xrun", "xruns", "was stopped:", "Run jackd with -S."], []),
    ("a function whose returned text is shown, its value chosen by a condition",
     {"a.cpp": """
        std::string errorText(bool input, int error) {
            if (input) return std::to_string(error) + (error == 4 ? ": Input In Use" : ": Input unknown");
            return std::to_string(error) + ": Output unknown";
        }
        void f(int e) { desktop().messageBox(errorText(true, e)); }
     """},
     [": Input In Use", ": Input unknown", ": Output unknown"], []),
    ("rows of a TrafficLog count, other lists' appends do not",
     {"log.h": """
        class Thing {
            QPointer<midiports::TrafficLog> list;
            midiports::TrafficLog* inLog_ = nullptr;
            QList<QRect> screens;
        };""",
      "a.cpp": """
        void Thing::f() {
            list->append("Input: Open");
            inLog_->insertTop("inport.connectSource " + std::to_string(0));
            screens.append("not a row");
            std::string s;
            s.append("nor this");
            list->append(row());
            list->append(kClosed);
        }
        std::string Thing::row() const { return "Input: M:N went away"; }
        static const char kClosed[] = "Input: Closed";"""},
     ["Input: Open", "inport.connectSource", "Input: M:N went away", "Input: Closed"],
     ["not a row", "nor this"]),
    ("a table of hex digits indexed for a value is no text",
     {"a.cpp": """
        std::string H(int v) {
            static const char digits[] = "0123456789ABCDEF";
            std::string out;
            out.insert(out.begin(), digits[v & 15]);
            return out;
        }
        void f(Log* inLog) { inLog->append("Input: Error " + H(3)); }
        struct X { TrafficLog* inLog; };
     """},
     ["Input: Error"], ["0123456789ABCDEF"]),
    ("a member's reason, given in the class's own file, read through its accessor",
     {"file.h": """
        class Reader {
          public:
            const std::string& why() const { return why_; }
          private:
            std::string why_;
        };""",
      "file.cpp": """
        Reader::Reader(const std::string& path) : fd_(open(path)), why_() {
            if (fd_ < 0) why_ = "it is not a regular file";
        }""",
      "use.cpp": """
        void f(Reader& file, const std::string& name) {
            desktop().messageBox("Couldn't open the firmware file: " + file.why());
            auto save = std::make_unique<Saver>("midiio.txt", "***** Midi In *****");
            desktop().messageBox("Couldn't save " + save->path() + ": " + name.c_str());
        }
        void g(Reader& r) { f(r, "a name"); }"""},
     ["Couldn't open the firmware file:", "it is not a regular file", "Couldn't save",
      "a name"],
     ["***** Midi In *****"]),
    ("a constructor with member initialisers passes its parameter on as a helper does",
     {"a.cpp": """
        Note::Note(const std::string& why) : Base(std::move(v)), done_([this] { go(); }), n_(0) {
            view_.inLog->append(why);
        }
        void Ports::notify() { Note(std::string("Input: ") + row() + " went away"); }
        struct View { TrafficLog* inLog = nullptr; };
     """},
     ["Input:", "went away"], []),
    ("the captions of the places that change them, with Qt's placeholders",
     {"a.cpp": """
        void main::setDownloadShown(int shown) {
            QString title = QStringLiteral("Download");
            if (shown == 1) title = QStringLiteral("Download stalled");
            dlbox->setTitle(title);
        }
        void midiio::showSaveProgress() { key->setText(QStringLiteral("Saving... %1%").arg(5)); }
        void main::build() { key->setText(QStringLiteral("Play")); }
     """},
     ["Download", "Download stalled", "Saving..."], ["Play", "Saving... %1%"]),
    ("a text put together in a stream or by std::format",
     {"a.cpp": """
        void f(int n) {
            std::ostringstream os;
            os << "Input: Long Error " << n;
            desktop().messageBox(os.str());
            desktop().messageBox(std::format("The box sent {} blocks", n));
        }
     """},
     ["Input: Long Error", "The box sent", "blocks"], ["The box sent {} blocks"]),
    ("comments, preprocessor lines and escapes",
     {"a.cpp": """
        #include "not/a/message.h"
        #define X "nor this"
        // desktop().messageBox("commented out");
        void f() { desktop().messageBox("The settings file \\"" + p + "\\" could not be read"); }
     """},
     ['The settings file "', '" could not be read'], ["commented out", "nor this"]),
]


class Finder(unittest.TestCase):
    def test_cases(self):
        for name, files, found, absent in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for path, text in files.items():
                    with open(os.path.join(root, path), "w", encoding="utf-8") as fh:
                        fh.write(text)
                texts, _ = usertexts.user_texts(root)
                for t in found:
                    self.assertIn(t, texts, f"{name}: {t!r} not found in {sorted(texts)}")
                for t in absent:
                    self.assertNotIn(t, texts, f"{name}: {t!r} taken for a shown text")


class Check(unittest.TestCase):
    def run_check(self, doc_text):
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "src"))
            with open(os.path.join(root, "src", "a.cpp"), "w", encoding="utf-8") as fh:
                fh.write('void f(int n) { desktop().messageBox("The firmware file " + p +\n'
                         '                                     " is larger than 16 MiB."); }')
            doc = os.path.join(root, "doc.md")
            with open(doc, "w", encoding="utf-8") as fh:
                fh.write(doc_text)
            return usertexts.check(os.path.join(root, "src"), doc)

    def test_a_text_wrapped_across_lines_in_the_doc_is_there(self):
        status, missing = self.run_check('"The firmware file PATH is larger\nthan 16 MiB."\n')
        self.assertEqual((status, missing), (0, []))

    def test_a_text_quoted_across_lines_in_the_doc_is_there(self):
        status, missing = self.run_check('> "The firmware file PATH is larger\n> than 16 MiB."\n')
        self.assertEqual((status, missing), (0, []))

    def test_a_missing_text_fails_and_is_named(self):
        status, missing = self.run_check('"The firmware file PATH is too large."\n')
        self.assertEqual(status, 1)
        self.assertEqual(missing, ["is larger than 16 MiB."])

    def test_sources_without_any_shown_text_fail(self):
        with tempfile.TemporaryDirectory() as root:
            doc = os.path.join(root, "doc.md")
            open(doc, "w").close()
            status, _ = usertexts.check(root, doc)
        self.assertEqual(status, 1)


if __name__ == "__main__":
    unittest.main()
