#!/usr/bin/env python3
"""Finds co_await in the places of an expression that g++ 12 miscompiles.

g++ 12 destroys temporaries twice, or moves from the wrong place, when a
co_await stands inside a conditional (?:, &&, ||), inside the condition of an
if or while, inside a braced initializer, or in a function's argument list.
The code awaits into a named local first (see src/runtime/task.hpp): a
co_await must begin its statement, or follow co_return, (void), or the "="
of an assignment or declaration. This check reads every C++ file under the
given folders and lists the statements that break that rule; it exits 1
when there are any.
"""
import pathlib
import re
import sys

FINE_PREFIX = re.compile(r"^\s*(?:co_return\s+|\(void\)\s*|[\w:<>,\.\*&\s\[\]\->]*?[^=!<>]=\s*)?$")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: " " * len(m.group(0)), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def strip_strings(text):
    return re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)


def skip_guard(prefix):
    """Removes leading `if (...)`, `while (...)`, `for (...)`, `else`, `}`
    and `{` from a statement's prefix; returns None when the co_await sits
    inside the guard's parentheses."""
    while True:
        prefix = prefix.lstrip()
        m = re.match(r"^(?:else\b|[{}])", prefix)
        if m:
            prefix = prefix[m.end():]
            continue
        m = re.match(r"^(?:if|while|for|switch)\s*(?:constexpr\s*)?\(", prefix)
        if not m:
            return prefix
        depth, i = 1, m.end()
        while i < len(prefix) and depth:
            depth += {"(": 1, ")": -1}.get(prefix[i], 0)
            i += 1
        if depth:
            return None  # the co_await is inside the condition
        prefix = prefix[i:]


def offenders(text):
    text = strip_strings(strip_comments(text))
    for m in re.finditer(r"\bco_await\b", text):
        # The statement so far: back to the last ; { or } at this level.
        start = m.start()
        depth = 0
        i = start - 1
        while i >= 0:
            c = text[i]
            if c in ")]":
                depth += 1
            elif c in "([":
                if depth == 0:
                    break
                depth -= 1
            elif c in ";{}" and depth == 0:
                break
            i -= 1
        prefix = text[i + 1:start]
        bad = i >= 0 and text[i] in "(["  # inside parentheses or brackets
        if i >= 0 and text[i] == "{":
            # A braced initializer (Type{...}, = {...}), not a block.
            before = text[:i].rstrip()
            # A function's or lambda's body, its return type written after.
            before = re.sub(r"\)\s*(?:mutable\s*)?(?:noexcept\s*)?->\s*[\w:<>,\s\*&]+$", ")", before)
            word = re.search(r"(\w+)$", before)
            bad = bool(before) and (before[-1] in ">=," or (word and word.group(1) not in ("else", "do", "try", "const", "override", "final", "noexcept", "mutable")))
        if not bad:
            rest = skip_guard(prefix)
            bad = rest is None or not FINE_PREFIX.match(rest) or re.search(r"\?|&&|\|\|", rest)
        if bad:
            line = text.count("\n", 0, start) + 1
            yield line, text[text.rfind("\n", 0, start) + 1:text.find("\n", start)].strip()


def main(folders):
    found = 0
    for folder in folders:
        for path in sorted(pathlib.Path(folder).rglob("*")):
            if path.suffix not in (".cpp", ".hpp"):
                continue
            for line, code in offenders(path.read_text(errors="replace")):
                print(f"{path}:{line}: co_await in a place g++ 12 miscompiles: {code}")
                found += 1
    if found:
        print(f"{found} co_await(s) to rewrite: await into a named local first (src/runtime/task.hpp)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["src"]))
