#!/usr/bin/env python3
"""Checks that a change of layout is only that: every C++ file that differs
between REV and the working tree has the same tokens in both, comments and
white space aside (clang's raw lexer, clang++-14 -cc1 -dump-raw-tokens).

    python3 scripts/same_tokens.py [REV]      (default HEAD)

Exit status 0 when every changed .cpp and .h file keeps its tokens, 1 with
the first differing token of each file that does not. Run it after
scripts/format.sh and before committing the result. (Only __LINE__'s value
can differ in such a change: it is a token, not its number.)
"""

import os
import re
import subprocess
import sys
import tempfile

FLAGS = re.compile(r"\t(?: \[(?:StartOfLine|LeadingSpace|ExpandDisabled|UnClean='.*')\])*\t?$", re.S)


def tokens(text, suffix):
    """The file's tokens as (kind, spelling), comments and white space left out."""
    with tempfile.NamedTemporaryFile("w", suffix=suffix, encoding="utf-8", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        out = subprocess.run(["clang++-14", "-cc1", "-dump-raw-tokens", "-x", "c++", path],
                             capture_output=True, text=True, check=False)
    finally:
        os.unlink(path)
    dump = out.stdout + out.stderr
    # Each token's line ends with its location in the file lexed: split there.
    records = re.split(r"Loc=<" + re.escape(path) + r":\d+:\d+>\n", dump)
    result = []
    for record in records:
        if not record.strip():
            continue
        kind, _, rest = record.partition(" ")
        spelling = FLAGS.sub("", rest)
        if kind == "comment":
            continue
        if kind == "unknown" and not spelling.strip("'").replace("\\", "").strip():
            continue  # white space, a line splice included
        result.append((kind, spelling))
    if not result and text.strip():
        raise SystemExit(f"same_tokens.py: clang's lexer gave no tokens for {path}: {dump[:200]}")
    return result


def main():
    rev = sys.argv[1] if len(sys.argv) > 1 else "HEAD"
    root = subprocess.run(["git", "rev-parse", "--show-toplevel"], capture_output=True,
                          text=True, check=True).stdout.strip()
    os.chdir(root)
    changed = subprocess.run(["git", "diff", "--name-only", rev, "--", "*.cpp", "*.h"],
                             capture_output=True, text=True, check=True).stdout.split()
    differing = 0
    for name in changed:
        if not os.path.exists(name):
            print(f"{name}: removed")
            differing += 1
            continue
        shown = subprocess.run(["git", "show", f"{rev}:{name}"], capture_output=True, text=True)
        if shown.returncode != 0:
            print(f"{name}: new file")
            differing += 1
            continue
        suffix = os.path.splitext(name)[1]
        with open(name, encoding="utf-8") as f:
            now = tokens(f.read(), suffix)
        before = tokens(shown.stdout, suffix)
        if now != before:
            differing += 1
            at = next((i for i, (a, b) in enumerate(zip(before, now)) if a != b),
                      min(len(before), len(now)))
            was = before[at][1] if at < len(before) else "(end)"
            is_ = now[at][1] if at < len(now) else "(end)"
            print(f"{name}: token {at} was {was!r}, is {is_!r}")
    if differing:
        print(f"same_tokens.py: {differing} of {len(changed)} changed file(s) differ in more than layout")
        return 1
    print(f"same_tokens.py: {len(changed)} changed file(s), the same tokens in each")
    return 0


if __name__ == "__main__":
    sys.exit(main())
