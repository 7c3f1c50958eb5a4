#!/usr/bin/env python3
"""Checks that no co_await expression builds a temporary g++ 12 mishandles (see common/async.h).

g++ 12.2 destroys twice a lambda or a braced (aggregate) temporary written inside a co_await
expression, and miscompiles a co_await in a branch of a conditional expression. Such values are
built as named locals first and moved in; a conditional becomes an if statement.

  scripts/check_co_await.py [PATH...]      (default: the C++ sources of this repository)
  scripts/check_co_await.py --expect DIR   (the checker's own test, see below)

Prints every offending co_await as "file:line: co_await in <what>" and exits 1 when there is one.
With --expect, checks the files under DIR instead: a line marked with the comment
"// expect: <kinds>: <note>" (kinds of lambda, braced, conditional) must be reported for those
kinds, and no other line at all; exits 1 when the findings differ from the marks.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
# The C++ sources below the repository root that are checked by default: what the engine, the
# shell, the stand-ins, the benchmarks and the fuzz targets are built from.
DEFAULT_ROOTS = ("engine/src", "engine/server_entry.cpp", "desktop/shell/src", "tools", "bench", "fuzz")
EXPECT_MARK = re.compile(r"// expect: ([a-z, ]+)")
# The kinds of finding, with how a report names them.
KINDS = {"lambda": "a lambda", "braced": "a braced temporary", "conditional": "a branch of a conditional"}

IDENT_CHARS = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_")
OPENERS = set("([{")
CLOSERS = set(")]}")
CO_AWAIT = re.compile(r"\bco_await\b")
RAW_PREFIXES = ("R", "u8R", "uR", "UR", "LR")
RAW_DELIMITER = re.compile(r'"([^ ()\\\t\n]{0,16})\(')


def blank(text):
    """Returns `text` with comments and string and character literals turned into spaces, line
    breaks kept, so that offsets and line numbers still match the source."""
    out = list(text)
    i, n = 0, len(text)

    def wipe(start, end):
        for k in range(start, min(end, n)):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            wipe(i, end)
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            wipe(i, end)
            i = end
        elif c == '"':
            prefix = i
            while prefix > 0 and text[prefix - 1] in IDENT_CHARS:
                prefix -= 1
            raw = RAW_DELIMITER.match(text, i) if text[prefix:i] in RAW_PREFIXES else None
            if raw:
                close = ")" + raw.group(1) + '"'
                end = text.find(close, raw.end())
                end = n if end < 0 else end + len(close)
            else:
                end = i + 1
                while end < n and text[end] not in '"\n':
                    end += 2 if text[end] == "\\" else 1
                end += 1
            wipe(i + 1, end - 1)
            i = end
        elif c == "'":
            # A digit separator (1'000) sits inside a number; anything else opens a character.
            start = i
            while start > 0 and text[start - 1] in IDENT_CHARS:
                start -= 1
            if start < i and text[start].isdigit():
                i += 1
                continue
            end = i + 1
            while end < n and text[end] not in "'\n":
                end += 2 if text[end] == "\\" else 1
            wipe(i + 1, end)
            i = end + 1
        else:
            i += 1
    return "".join(out)


def skip_space(s, i):
    while i < len(s) and s[i].isspace():
        i += 1
    return i


def match_group(s, i):
    """The offset just past the group opened at s[i], or len(s) when it never closes."""
    depth = 0
    while i < len(s):
        c = s[i]
        if c in OPENERS:
            depth += 1
        elif c in CLOSERS:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return len(s)


def match_template_args(s, i):
    """The offset past the template argument list opened by the '<' at s[i], or None when that
    '<' is a comparison."""
    depth = 0
    while i < len(s):
        c = s[i]
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
            if depth == 0:
                return i + 1
        elif c in "([":
            i = match_group(s, i) - 1
        elif c in ";{})]":
            return None
        i += 1
    return None


def identifier_end(s, i):
    while i < len(s) and s[i] in IDENT_CHARS:
        i += 1
    return i


def operand_end(s, i):
    """The end of the operand of a co_await whose keyword ends at s[i]: a postfix expression
    (names, member access, calls, subscripts, braced initialisers, template arguments) or a
    parenthesised expression."""
    i = skip_space(s, i)
    while i < len(s) and s[i] in "*&!~-+":
        i = skip_space(s, i + 1)
    if i < len(s) and s[i] in OPENERS:
        i = match_group(s, i)
    elif s.startswith("::", i):
        i = identifier_end(s, skip_space(s, i + 2))
    else:
        i = identifier_end(s, i)
    while True:
        j = skip_space(s, i)
        if s.startswith("::", j):
            i = identifier_end(s, skip_space(s, j + 2))
        elif s.startswith("->", j) or (j < len(s) and s[j] == "." and not s.startswith("...", j)):
            k = j + (2 if s[j] == "-" else 1)
            k = skip_space(s, k)
            if s.startswith("template", k):
                k = skip_space(s, k + len("template"))
            i = identifier_end(s, k)
        elif j < len(s) and s[j] in OPENERS:
            i = match_group(s, j)
        elif j < len(s) and s[j] == "<" and j > 0 and s[i - 1] in IDENT_CHARS:
            end = match_template_args(s, j)
            if end is None:
                return i
            after = skip_space(s, end)
            if not (after < len(s) and (s[after] in "({" or s.startswith("::", after))):
                return i
            i = end
        else:
            return i


def lambda_in(s, start, end):
    """True when s[start:end] holds a lambda expression: a '[' that begins an expression (not a
    subscript) whose ']' is followed by a parameter list, a body, template parameters or a
    specifier."""
    i = start
    while i < end:
        if s[i] == "[" and not s.startswith("[[", i):
            k = i - 1
            while k >= start and s[k].isspace():
                k -= 1
            before = s[k] if k >= start else "("
            if before not in IDENT_CHARS and before not in ")]":
                close = match_group(s, i)
                after = skip_space(s, close)
                if after < end and (s[after] in "({<" or s.startswith(("mutable", "->", "constexpr", "noexcept"), after)):
                    return True
        i += 1
    return False


def in_conditional_branch(s, at):
    """True when the co_await at s[at] lies in a branch of a conditional expression: a '?' before
    it in its statement, at its own nesting level or an enclosing one, and not cut off from it by
    a comma of that level (`f(a ? b : c, co_await g())` awaits outside the conditional)."""
    depth = 0  # below 0: levels that enclose the co_await
    cut = 1  # a '?' counts only at a level below this one
    i = at - 1
    while i >= 0:
        c = s[i]
        if c in CLOSERS:
            depth += 1
        elif c in OPENERS:
            if c == "{" and depth == 0:
                return False  # the block, lambda body or initialiser that holds the statement
            depth -= 1
        elif c == ";" and depth <= 0:
            return False
        elif c == "," and depth <= 0:
            cut = min(cut, depth)
        elif c == "?" and depth < cut:
            return True
        i -= 1
    return False


def findings(text):
    """{line: kinds} of the offending co_await expressions in a source text."""
    s = blank(text)
    found = {}
    for m in CO_AWAIT.finditer(s):
        end = operand_end(s, m.end())
        kinds = set()
        if lambda_in(s, m.end(), end):
            kinds.add("lambda")
        elif "{" in s[m.end():end]:
            kinds.add("braced")
        if in_conditional_branch(s, m.start()):
            kinds.add("conditional")
        if kinds:
            found.setdefault(s.count("\n", 0, m.start()) + 1, set()).update(kinds)
    return found


def source_files(paths):
    """The C++ sources among `paths` and below the folders among them, in a stable order."""
    for path in paths:
        if os.path.isfile(path):
            yield path
            continue
        for folder, dirs, files in os.walk(path):
            dirs[:] = sorted(d for d in dirs if d not in ("node_modules", "build") and not d.startswith("."))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(folder, name)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def check(paths):
    """Reports every offending co_await under `paths`; 1 when there is one."""
    bad = 0
    for path in source_files(paths):
        for line, kinds in sorted(findings(read(path)).items()):
            what = " and ".join(KINDS[k] for k in KINDS if k in kinds)
            print(f"{path}:{line}: co_await in {what}; build the value in a named local first (common/async.h)")
            bad += 1
    if bad:
        return 1
    print("check_co_await: no co_await builds a temporary or sits in a conditional")
    return 0


def check_expectations(folder):
    """Compares the findings in the files under `folder` with their "// expect:" marks."""
    differ = 0
    files = list(source_files([folder]))
    if not files:
        print(f"check_co_await: no sources under {folder}", file=sys.stderr)
        return 2
    for path in files:
        text = read(path)
        marked = {}
        for n, line in enumerate(text.splitlines(), 1):
            mark = EXPECT_MARK.search(line)
            if mark:
                marked[n] = {k.strip() for k in mark.group(1).split(",") if k.strip()}
        reported = findings(text)
        for line in sorted(set(marked) | set(reported)):
            want, got = marked.get(line, set()), reported.get(line, set())
            if want != got:
                print(f"{path}:{line}: expected {sorted(want) or 'nothing'}, reported {sorted(got) or 'nothing'}")
                differ = 1
    if not differ:
        print(f"check_co_await: the findings in {folder} match their marks")
    return differ


def main(argv):
    if len(argv) == 2 and argv[0] == "--expect":
        return check_expectations(argv[1])
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    paths = argv or [os.path.join(repo, root) for root in DEFAULT_ROOTS]
    missing = [p for p in paths if not os.path.exists(p)]
    if missing:
        print(f"check_co_await: no such file or folder: {', '.join(missing)}", file=sys.stderr)
        return 2
    return check(paths)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
