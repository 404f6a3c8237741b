#!/usr/bin/env python3
"""The texts the program shows the user, read from its sources as they are now.

What the program shows goes through a few calls: message boxes through Desktop::messageBox,
the traffic logs' rows through TrafficLog::append and insertTop. A text reaches them whole,
built by concatenation, or through helpers (a function that passes its parameter on to one of
them is one of them too, found here by itself), locals and functions that return a text. Each
string literal that can end up in such a call is a fragment of a message; the checker asks the
troubleshooting page to hold every fragment that has a letter in it.

The captions that change as the program runs are set in a few places named below, which have
no helpers; every text they set counts.

This reads C++ as tokens, not as a compiler would. It errs towards finding too much: a literal
it takes for a message that is none shows up as missing, never a message as present.
"""

import os
import re
import sys
from dataclasses import dataclass, field

# name -> the argument that carries the text. append and insertTop count only on a TrafficLog.
SINKS = {"messageBox": 0, "append": 0, "insertTop": 0}
SINK_RECEIVER_TYPE = {"append": "TrafficLog", "insertTop": "TrafficLog"}
# Functions whose every text setter shows a caption that changes while the program runs: the
# download group's title, the save key's caption. Functions whose returned text is part of a
# caption: the logs' headings.
CAPTION_PLACES = {"setDownloadShown", "showSaveProgress", "saveEnded"}
CAPTION_SETTERS = {"setTitle", "setText", "setcaption"}
CAPTION_RETURNS = {"droppedNote"}

KEYWORDS = {
    "if", "for", "while", "switch", "catch", "return", "sizeof", "alignof", "decltype",
    "static_assert", "new", "delete", "throw", "co_return", "requires", "noexcept",
}
SPECIFIERS = {"const", "override", "final", "noexcept", "mutable", "volatile", "&", "&&"}
# Calls that hand a text on unchanged.
WRAPPERS = {"string", "string_view", "QString", "fromStdString", "fromUtf8", "fromLatin1",
            "QStringLiteral", "move", "toStdString", "c_str", "data", "arg", "str"}


@dataclass
class Tok:
    kind: str  # "id", "str", "num", "chr", "op"
    text: str
    line: int
    value: str = ""  # a string literal's text, escapes resolved


@dataclass
class Function:
    name: str
    file: "Source"
    params: list  # parameter names, in order
    start: int  # index of the body's "{"
    end: int  # index of its "}"


@dataclass
class Source:
    path: str
    toks: list
    functions: list = field(default_factory=list)
    where: dict = field(default_factory=dict)  # identifier -> its token indexes, in order

    def __post_init__(self):
        for k, t in enumerate(self.toks):
            if t.kind == "id":
                self.where.setdefault(t.text, []).append(k)


ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'",
           "a": "\a", "b": "\b", "f": "\f", "v": "\v", "?": "?"}


def unescape(body):
    out, i = [], 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            n = body[i + 1]
            if n == "x":
                m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
                out.append(chr(int(m.group(0), 16)) if m else "x")
                i += 2 + (len(m.group(0)) if m else 0)
                continue
            out.append(ESCAPES.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


TOKEN = re.compile(r"""
    (?P<ws>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^(\s]*)\((?P<rawbody>.*?)\)(?P=delim)")
  | (?P<str>(?:u8|u|U|L)?"(?P<body>(?:\\.|[^"\\\n])*)")
  | (?P<chr>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])*')
  | (?P<num>\.?[0-9](?:[0-9a-zA-Z_.']|[eEpP][+-])*)
  | (?P<id>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<op>->\*?|::|<<=?|>>=?|\+\+|--|&&|\|\||[-+*/%&|^!=<>]=|\.\.\.|.)
""", re.S | re.X)


def tokenize(text):
    toks, pos, line = [], 0, 1
    # Preprocessor lines carry no message; their continuation lines go with them.
    text = re.sub(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", lambda m: "\n" * m.group(0).count("\n"),
                  text, flags=re.M)
    while pos < len(text):
        m = TOKEN.match(text, pos)
        kind = m.lastgroup
        if m.group("raw") is not None:
            toks.append(Tok("str", m.group(0), line, m.group("rawbody")))
        elif m.group("str") is not None:
            toks.append(Tok("str", m.group(0), line, unescape(m.group("body"))))
        elif kind in ("chr", "num", "id", "op"):
            toks.append(Tok(kind, m.group(0), line))
        line += m.group(0).count("\n")
        pos = m.end()
    return toks


def matching(toks, i):
    """Index of the bracket that closes the one at i."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    opener, closer = toks[i].text, pairs[toks[i].text]
    depth = 0
    for j in range(i, len(toks)):
        if toks[j].kind != "op":
            continue
        if toks[j].text == opener:
            depth += 1
        elif toks[j].text == closer:
            depth -= 1
            if depth == 0:
                return j
    return len(toks) - 1


def opening(toks, j):
    """Index of the bracket that opens the one that closes at j."""
    pairs = {")": "(", "]": "[", "}": "{"}
    closer, opener = toks[j].text, pairs[toks[j].text]
    depth = 0
    for i in range(j, -1, -1):
        if toks[i].kind != "op":
            continue
        if toks[i].text == closer:
            depth += 1
        elif toks[i].text == opener:
            depth -= 1
            if depth == 0:
                return i
    return 0


def split_args(toks, open_i, close_i):
    """The comma-separated arguments between brackets, as (start, end) index ranges."""
    args, start, depth = [], open_i + 1, 0
    for k in range(open_i + 1, close_i):
        t = toks[k]
        if t.kind == "op" and t.text in "([{":
            depth += 1
        elif t.kind == "op" and t.text in ")]}":
            depth -= 1
        elif t.kind == "op" and t.text == "," and depth == 0:
            args.append((start, k))
            start = k + 1
    if start < close_i:
        args.append((start, close_i))
    return args


def param_names(toks, open_i, close_i):
    names = []
    for a, b in split_args(toks, open_i, close_i):
        # The name is the last identifier before a default value.
        stop = b
        for k in range(a, b):
            if toks[k].kind == "op" and toks[k].text == "=":
                stop = k
                break
        ids = [toks[k].text for k in range(a, stop) if toks[k].kind == "id"]
        names.append(ids[-1] if len(ids) > 1 else "")
    return names


def function_at(toks, brace):
    """The name and parameter list of the function whose body opens at brace, if it is one."""
    j = brace - 1
    while j >= 0 and toks[j].text in SPECIFIERS:
        j -= 1
    # A trailing return type: "-> Type" back to its arrow.
    k = j
    while k >= 0 and (toks[k].kind == "id" or toks[k].text in ("::", "<", ">", "&", "*", ",")):
        k -= 1
    if k >= 1 and toks[k].text == "->" and toks[k - 1].text == ")":
        j = k - 1
        while j >= 0 and toks[j].text in SPECIFIERS:
            j -= 1
    if j < 0 or toks[j].text != ")":
        return None
    while True:
        o = opening(toks, j)
        if o == 0 or toks[o - 1].kind != "id":
            return None  # a lambda's parameters, or no call shape at all
        # A constructor's member initialisers: back over them to its own parameters.
        before = toks[o - 2].text if o >= 2 else ""
        if before in (",",) or (before == ":" and o >= 3 and toks[o - 3].text == ")"):
            j = o - 2
            while j >= 0 and toks[j].text != ")":
                j -= 1
            if j < 0:
                return None
            continue
        name = toks[o - 1].text
        if name in KEYWORDS:
            return None
        return name, param_names(toks, o, j)


def find_functions(src):
    toks = src.toks
    for i, t in enumerate(toks):
        if t.kind == "op" and t.text == "{":
            found = function_at(toks, i)
            if found:
                name, params = found
                src.functions.append(Function(name, src, params, i, matching(toks, i)))


class Finder:
    def __init__(self, sources, base):
        self.sources = sources
        self.base = base  # where the places named in reports start
        self.by_name = {}
        for s in sources:
            find_functions(s)
            for f in s.functions:
                self.by_name.setdefault(f.name, []).append(f)
        self.tainted = {}  # function name -> set of argument indexes that reach the user
        for name, index in SINKS.items():
            self.tainted.setdefault(name, set()).add(index)
        self.texts = {}  # literal text -> set of "path:line"
        self.sinkcalls = 0
        self._log_names = None
        self._assigned = {}
        self._variables = {}
        self._returns = {}

    # Where the text of an expression can come from.

    def enclosing(self, src, i):
        best = None
        for f in src.functions:
            if f.start <= i <= f.end and (best is None or f.start > best.start):
                best = f
        return best

    def literal(self, src, t):
        self.texts.setdefault(t.value, set()).add(f"{os.path.relpath(src.path, self.base)}:{t.line}")

    def assignments(self, src, scope, name):
        """The expressions that give the variable name its value within scope (start, end)."""
        key = (src.path, scope, name)
        if key in self._assigned:
            return self._assigned[key]
        toks, out = src.toks, []
        start, end = scope
        for k in src.where.get(name, []):
            if k < start or k >= end or (k > 0 and toks[k - 1].text in (".", "->")):
                continue
            nxt = toks[k + 1] if k + 1 < len(toks) else None
            declared = k > 0 and (toks[k - 1].kind == "id" and toks[k - 1].text not in KEYWORDS
                                  or toks[k - 1].text in ("&", "*", ">", "&&"))
            if nxt and nxt.text in ("=", "+=", "<<"):
                e = self.statement_end(toks, k + 2, end)
                out.append((k + 2, e))
            elif nxt and nxt.text == "[" and declared and toks[matching(toks, k + 1) + 1].text == "=":
                e = matching(toks, k + 1) + 2
                out.append((e, self.statement_end(toks, e, end)))
            elif nxt and nxt.text in ("(", "{") and declared:
                c = matching(toks, k + 1)
                out.append((k + 2, c))
            elif nxt and nxt.text in (".", "->") and k + 3 < len(toks) and toks[k + 2].text in (
                    "push_back", "emplace_back", "append", "insert", "assign", "push_front",
                    "emplace") and toks[k + 3].text == "(":
                c = matching(toks, k + 3)
                out.append((k + 4, c))
        self._assigned[key] = out
        return out

    @staticmethod
    def statement_end(toks, k, limit):
        depth = 0
        while k < limit:
            t = toks[k]
            if t.kind == "op":
                if t.text in "([{":
                    depth += 1
                elif t.text in ")]}":
                    if depth == 0:
                        return k
                    depth -= 1
                elif t.text in (";", ",") and depth == 0:
                    return k
            k += 1
        return k

    def declared_char(self, src, scope, name):
        """Whether name is declared as characters (a table of them, or a character)."""
        toks = src.toks
        for k in range(scope[0], scope[1]):
            if toks[k].kind == "id" and toks[k].text == name and k > 0:
                back = [toks[m].text for m in range(max(0, k - 3), k)]
                if "char" in back and "std" not in back:
                    return True
        return False

    @staticmethod
    def constant(src, a, name):
        """Whether the declaration whose value starts at a is a constant's."""
        toks = src.toks
        k = a - 1
        while k >= 0 and toks[k].text not in (";", "{", "}"):
            if toks[k].text in ("const", "constexpr"):
                return True
            k -= 1
        return False

    def file_scope(self, src):
        return (0, len(src.toks))

    def sources_of(self, src, func, a, b, args_of_caller, seen):
        """Collects the literals an expression can carry; returns the callee-relative
        parameter indexes it reads (for the caller to map onto its own arguments)."""
        toks = src.toks
        params_read = set()
        k = a
        while k < b:
            t = toks[k]
            if t.kind == "str":
                self.literal(src, t)
                k += 1
                continue
            if t.kind != "id":
                k += 1
                continue
            nxt = toks[k + 1] if k + 1 < b + 1 and k + 1 < len(toks) else None
            member = k > 0 and toks[k - 1].text in (".", "->")
            if nxt is not None and nxt.text == "(" and k + 1 < b:
                close = matching(toks, k + 1)
                args = split_args(toks, k + 1, close)
                if t.text in WRAPPERS or t.text not in self.by_name:
                    # The text passes through unchanged, or the callee is not ours: its
                    # arguments may still be the text ("std::string(" (") + ...").
                    pass
                else:
                    params_read |= self.returned(src, func, t.text, args, seen)
                    k = close + 1
                    continue
                k += 2
                continue
            if member:
                k += 1
                continue
            # An object whose member is read: the text is the member's, found by its name;
            # the object itself carries it only through a call that hands it on unchanged.
            if (nxt is not None and nxt.text in (".", "->") and k + 2 < len(toks) and
                    toks[k + 2].text not in WRAPPERS):
                k += 1
                continue
            if nxt is not None and nxt.text == "[" and func is not None:
                scope = (func.start, func.end)
                if self.declared_char(src, scope, t.text) or self.declared_char(
                        src, self.file_scope(src), t.text):
                    k = matching(toks, k + 1) + 1
                    continue
            params_read |= self.variable(src, func, t.text, seen)
            k += 1
        return params_read

    def variable(self, src, func, name, seen):
        key = (src.path, func.start if func else -1, name)
        if key in self._variables:
            return self._variables[key]
        self._variables[key] = set()  # while it is being worked out: a cycle adds nothing
        read = self._variable(src, func, name, seen)
        self._variables[key] = read
        return read

    def _variable(self, src, func, name, seen):
        read = set()
        if func is not None and name in func.params:
            read.add(func.params.index(name))
        scopes = [(func.start, func.end)] if func is not None else []
        found = False
        for scope in scopes:
            for a, b in self.assignments(src, scope, name):
                found = True
                read |= self.sources_of(src, func, a, b, None, seen)
        if not found and not read and name.endswith("_"):
            # A member: whatever the class's functions give it, in this file or its twin.
            stem = os.path.splitext(src.path)[0]
            for s in self.sources:
                if os.path.splitext(s.path)[0] != stem:
                    continue
                for a, b in self.assignments(s, self.file_scope(s), name):
                    found = True
                    self.sources_of(s, self.enclosing(s, a), a, b, None, seen)
        if not found and not read:
            # A constant of the file (or of another file: a header's).
            for s in [src] + [x for x in self.sources if x is not src]:
                outside = [(a, b) for a, b in self.assignments(s, self.file_scope(s), name)
                           if self.enclosing(s, a) is None and self.constant(s, a, name)]
                for a, b in outside:
                    self.sources_of(s, None, a, b, None, seen)
                if outside:
                    break
        return read

    def returned(self, src, func, name, call_args, seen):
        """Literals a call of name can return; maps the callee's parameters it returns onto
        the call's arguments, read in the caller."""
        read = set()
        for callee in self.by_name.get(name, []):
            key = (callee.file.path, callee.start)
            if key not in self._returns:
                self._returns[key] = set()  # a recursion adds nothing
                toks = callee.file.toks
                got = set()
                for k in range(callee.start, callee.end):
                    if toks[k].kind == "id" and toks[k].text == "return":
                        e = self.statement_end(toks, k + 1, callee.end)
                        got |= self.sources_of(callee.file, callee, k + 1, e, None, seen)
                self._returns[key] = got
            for p in self._returns[key]:
                if p < len(call_args):
                    a, b = call_args[p]
                    read |= self.sources_of(src, func, a, b, None, seen)
        return read

    # Which calls reach the user.

    def log_names(self):
        """Identifiers declared anywhere with a TrafficLog type (members, parameters)."""
        if self._log_names is None:
            names = set()
            for s in self.sources:
                toks = s.toks
                for k, t in enumerate(toks):
                    if t.kind == "id" and t.text == "TrafficLog":
                        for m in range(k + 1, min(k + 6, len(toks))):
                            if toks[m].kind == "id" and toks[m].text not in ("const",):
                                names.add(toks[m].text)
                                break
                            if toks[m].text in (";", "(", "{", ","):
                                break
            self._log_names = names
        return self._log_names

    def receiver_ok(self, toks, k, name):
        want = SINK_RECEIVER_TYPE.get(name)
        if want is None:
            return True
        if k < 2 or toks[k - 1].text not in (".", "->"):
            return False
        r = toks[k - 2]
        if r.text == ")":
            o = opening(toks, k - 2)
            r = toks[o - 1] if o > 0 else r
        return r.kind == "id" and r.text in self.log_names()

    def mark(self, name, index):
        got = self.tainted.setdefault(name, set())
        if index not in got:
            got.add(index)
            self.changed = True

    def run(self):
        self.changed = True
        while self.changed:
            self.changed = False
            for s in self.sources:
                toks = s.toks
                for k, t in enumerate(toks):
                    if t.kind != "id" or t.text not in self.tainted:
                        continue
                    if k + 1 >= len(toks) or toks[k + 1].text != "(":
                        continue
                    # Outside a body it is the helper's own definition or declaration.
                    func = self.enclosing(s, k)
                    if func is None:
                        continue
                    if not self.receiver_ok(toks, k, t.text):
                        continue
                    if t.text in SINKS:
                        self.sinkcalls += 1
                    close = matching(toks, k + 1)
                    args = split_args(toks, k + 1, close)
                    for index in sorted(self.tainted[t.text]):
                        if index < len(args):
                            a, b = args[index]
                            for p in self.sources_of(s, func, a, b, None, set()):
                                self.mark(func.name, p)
        self.captions()
        return self.texts

    def captions(self):
        for s in self.sources:
            toks = s.toks
            for f in s.functions:
                if f.name in CAPTION_PLACES:
                    for k in range(f.start, f.end):
                        if toks[k].text in CAPTION_SETTERS and toks[k + 1].text == "(":
                            c = matching(toks, k + 1)
                            self.sources_of(s, f, k + 2, c, None, set())
                if f.name in CAPTION_RETURNS:
                    self.returned(s, f, f.name, [], set())


def read_sources(root):
    sources = []
    for folder, _, files in sorted(os.walk(root)):
        for name in sorted(files):
            if name.endswith((".cpp", ".h", ".hpp", ".cc")):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as fh:
                    sources.append(Source(path, tokenize(fh.read())))
    return sources


def user_texts(root):
    """{fragment: {"file:line", ...}} for every fragment with a letter in it, and how many
    calls of a sink were seen."""
    finder = Finder(read_sources(root), os.path.dirname(os.path.abspath(root)))
    texts = finder.run()
    kept = {}
    for text, where in texts.items():
        # A placeholder (Qt's %1, printf's %d, std::format's {}) stands for a value, as a
        # concatenation does.
        for part in re.split(r"%[1-9]|%l?[sdu]|\{[0-9]*\}", text):
            fragment = " ".join(part.split())
            if re.search(r"[A-Za-z]", fragment):
                kept.setdefault(fragment, set()).update(where)
    return kept, finder.sinkcalls


def normalised(text):
    """The doc's words as one line: a text may be wrapped, or quoted with "> " on each line."""
    return " ".join(re.sub(r"(?m)^\s*>\s?", "", text).split())


def check(root, doc_path):
    """Prints each shown text missing from the doc; (exit status, the missing texts)."""
    texts, sinkcalls = user_texts(root)
    if sinkcalls == 0:
        print(f"no call of {', '.join(sorted(SINKS))} found under {root}: the finder no "
              "longer understands the sources")
        return 1, []
    with open(doc_path, encoding="utf-8") as fh:
        doc = normalised(fh.read())
    missing = [t for t in sorted(texts) if t not in doc]
    for t in missing:
        print(f'missing from {doc_path}: "{t}"  (shown by {", ".join(sorted(texts[t]))})')
    if missing:
        print(f"{len(missing)} text(s) the program shows are not in {doc_path}: add each "
              "with what it means and what to do.")
        return 1, missing
    print(f"all {len(texts)} texts the program shows are in {doc_path}")
    return 0, []


def main(argv):
    if len(argv) < 3 or argv[1] not in ("check", "list") or (argv[1] == "check" and
                                                             len(argv) < 4):
        print("usage: usertexts.py check SRC_DIR DOC.md | list SRC_DIR", file=sys.stderr)
        return 2
    if argv[1] == "check":
        return check(argv[2], argv[3])[0]
    texts, _ = user_texts(argv[2])
    for text in sorted(texts):
        print(f"{text!r}  ({', '.join(sorted(texts[text]))})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
