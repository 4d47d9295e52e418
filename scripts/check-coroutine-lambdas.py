#!/usr/bin/env python3
"""Fails when a lambda is written inside a co_await expression.

g++ 12 destroys a lambda temporary of a co_await full-expression twice (its captures are
released twice: a double free or a dangling shared_ptr). Bind the lambda to a named variable
first, then await:  auto work = [x] { ... };  co_await runOn(pool, work);
"""
import pathlib
import re
import sys

LAMBDA = re.compile(r"(^|[(,=\s{])\[[^\[\]]*\]\s*(\(|\{|mutable\b|->)")


def statement_after(text, start):
    """The text from `start` up to the `;` that ends the statement (outside brackets)."""
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                return text[start:i]
        elif c == ";" and depth == 0:
            return text[start:i]
        i += 1
    return text[start:]


def main(roots):
    failures = []
    for root in roots:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.suffix not in (".h", ".cpp") or not path.is_file():
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            # Blank out line comments, keeping the line count.
            text = re.sub(r"//[^\n]*", "", text)
            for match in re.finditer(r"\bco_(await|return|yield)\b", text):
                stmt = statement_after(text, match.end())
                if "co_await" not in text[match.start():match.end() + len(stmt)]:
                    continue
                if LAMBDA.search(stmt):
                    line = text.count("\n", 0, match.start()) + 1
                    entry = f"{path}:{line}: lambda inside a co_await expression"
                    if entry not in failures:
                        failures.append(entry)
    for f in failures:
        print(f)
    if failures:
        print(__doc__.strip(), file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["src", "tests", "bench"]))
