#!/usr/bin/env python3
"""README's tables of codes, made from the headers that define the codes.

Each family of codes has one home, and its enumerators carry their meaning
as the comment lines above them:

  include/kzhttp/smart_http.h     KZSmartHttp::KZE_STEP          step codes
  include/kzhttp/download_http.h  KZDownloadHttp::KZE_STEP       step codes
                                  KZDownloadHttp::KZE_RANGE_REFUSAL  219's reasons
  include/kzhttp/transport.h      TRANSPORT_STAGE                transport stages
  tools/kzget/outcome.h           kzget::ExitCode                kzget's exit status

README.md holds the tables between "<!-- BEGIN generated: NAME -->" and
"<!-- END generated: NAME -->" lines. Without options the script checks them
(exit status 1 and a diff when README and the headers disagree, which the
ctest test docs.readme_codes runs); --write puts the tables made afresh into
README.md. kzget's --help text (tools/kzget/options.cpp) is checked to list
the same exit statuses.

    python3 scripts/codes_table.py [--write] [SOURCE_DIR]
"""

import difflib
import re
import sys
from pathlib import Path


def enum_entries(path, name):
    """[(identifier, value, meaning)] of enum `name` in the file at `path`:
    the meaning is the comment lines right above each enumerator, joined."""
    text = path.read_text(encoding="utf-8")
    match = re.search(r"\benum\s+(?:class\s+)?" + re.escape(name) + r"\b[^{;]*\{(.*?)\};",
                      text, re.S)
    if not match:
        raise SystemExit(f"{path}: enum {name} not found")
    entries, comment = [], []
    for line in match.group(1).splitlines():
        line = line.strip()
        if line.startswith("//"):
            comment.append(line[2:].strip())
            continue
        item = re.match(r"([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(\d+)\s*,?\s*(?://\s*(.*))?$", line)
        if item:
            meaning = " ".join(comment + ([item.group(3)] if item.group(3) else []))
            if not meaning:
                raise SystemExit(f"{path}: {name}::{item.group(1)} has no comment saying "
                                 "what it means")
            entries.append((item.group(1), int(item.group(2)), meaning))
        elif line:
            raise SystemExit(f"{path}: enum {name}: cannot read the line {line!r}")
        comment = []
    if not entries:
        raise SystemExit(f"{path}: enum {name} has no enumerators")
    return entries


def step_table(smart, download):
    """One row per step code and class; a code both classes give the same
    name and meaning is one row for both."""
    rows = []
    by_value = {}
    for owner, entries in (("KZSmartHttp", smart), ("KZDownloadHttp", download)):
        for ident, value, meaning in entries:
            by_value.setdefault(value, []).append((owner, ident, meaning))
    for value in sorted(by_value):
        owners = by_value[value]
        if len(owners) == 2 and owners[0][1:] == owners[1][1:]:
            owners = [("both", owners[0][1], owners[0][2])]
        for owner, ident, meaning in owners:
            rows.append(f"| {value} | {owner} | `{ident}` | {meaning} |")
    return ["| Step | Class | Name | Failing step |", "|---|---|---|---|"] + rows


def simple_table(head, entries):
    rows = [f"| {value} | `{ident}` | {meaning} |" for ident, value, meaning in entries]
    return [f"| {head} | Name | Meaning |", "|---|---|---|"] + rows


def blocks(root):
    smart = enum_entries(root / "include/kzhttp/smart_http.h", "KZE_STEP")
    download = enum_entries(root / "include/kzhttp/download_http.h", "KZE_STEP")
    reasons = enum_entries(root / "include/kzhttp/download_http.h", "KZE_RANGE_REFUSAL")
    stages = enum_entries(root / "include/kzhttp/transport.h", "TRANSPORT_STAGE")
    exits = enum_entries(root / "tools/kzget/outcome.h", "ExitCode")
    return {
        "step-codes": step_table(smart, download),
        "range-refusals": simple_table("Second field of 219", reasons),
        "transport-stages": simple_table("Stage", stages),
        "kzget-exit-status": simple_table("Exit status", exits),
    }, exits


def with_blocks(readme, made):
    """README's text with each generated block replaced by the one made."""
    out, name, seen = [], None, set()
    for line in readme.splitlines():
        begin = re.match(r"<!-- BEGIN generated: ([a-z-]+) -->$", line)
        end = re.match(r"<!-- END generated: ([a-z-]+) -->$", line)
        if begin:
            name = begin.group(1)
            if name not in made:
                raise SystemExit(f"README.md: no table is made for the block {name!r}")
            out.append(line)
            out.extend(made[name])
            seen.add(name)
        elif end:
            if end.group(1) != name:
                raise SystemExit(f"README.md: block {end.group(1)!r} ends but was not begun")
            name = None
            out.append(line)
        elif name is None:
            out.append(line)
    if name is not None:
        raise SystemExit(f"README.md: block {name!r} is not ended")
    missing = set(made) - seen
    if missing:
        raise SystemExit("README.md: no block for " + ", ".join(sorted(missing)))
    return "\n".join(out) + "\n"


def help_exit_statuses(root):
    """The exit statuses kzget --help lists (the numbers that start the lines
    of its EXIT STATUS section)."""
    text = root.joinpath("tools/kzget/options.cpp").read_text(encoding="utf-8")
    section = re.search(r'"EXIT STATUS\\n"(.*?)"\\n"', text, re.S)
    if not section:
        raise SystemExit("tools/kzget/options.cpp: no EXIT STATUS section in the help text")
    return [int(n) for n in re.findall(r'^\s*"\s{4}(\d+)\s', section.group(1), re.M)]


def main(argv):
    write = "--write" in argv
    args = [a for a in argv if not a.startswith("--")]
    root = Path(args[0] if args else Path(__file__).resolve().parent.parent)
    made, exits = blocks(root)
    readme_path = root / "README.md"
    readme = readme_path.read_text(encoding="utf-8")
    fresh = with_blocks(readme, made)
    status = 0
    if write:
        if fresh != readme:
            readme_path.write_text(fresh, encoding="utf-8")
            print("README.md: tables of codes written")
    elif fresh != readme:
        sys.stdout.writelines(difflib.unified_diff(readme.splitlines(True), fresh.splitlines(True),
                                                   "README.md", "README.md from the headers"))
        print("README.md and the headers disagree: run python3 scripts/codes_table.py --write")
        status = 1
    listed = help_exit_statuses(root)
    defined = [value for _, value, _ in exits]
    if listed != defined:
        print(f"kzget --help lists the exit statuses {listed}, tools/kzget/outcome.h defines "
              f"{defined}")
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
