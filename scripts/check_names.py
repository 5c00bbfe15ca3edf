#!/usr/bin/env python3
"""No new name starts with an underscore and a capital letter (CONTRIBUTING.md,
Naming): C++ reserves those. The names below keep that spelling: the class
helpers the library's interface names so, and the Windows and CRT names the
platform provides. Any other such identifier in a tracked C++ file is
reported with its place; the ctest test docs.no_reserved_helper_names runs this.

    python3 scripts/check_names.py [SOURCE_DIR]
"""

import re
import sys
from pathlib import Path

# The helpers of the public classes and the transport client, named so by
# the library's interface.
INTERFACE = {
    "_AddCookies", "_Connect", "_CrackedUrl", "_DownLoadFile", "_FailWrite", "_Flush",
    "_GetFileDirFromPath", "_IsDownloadFinish", "_OnData", "_OpenTargetFile", "_PostHttpRequest",
    "_ReadResponseEx", "_RecordFailure", "_RemoveStatusCallback", "_ReplaceClient", "_Report",
    "_Request", "_ResetDownloadState", "_ResponseCompression", "_Retarget", "_Send",
    "_SendHTTPRequest", "_SendRequest", "_SendUnpacked", "_SetAutoRedirect", "_SetError",
    "_SetTimeouts", "_Speed", "_StopClient", "_TakeSink", "_TraceUrl", "_UnpackRequest",
    "_WorkThreadFunction", "_WriteThrough",
}
# Windows' and the C runtime's own.
SYSTEM = {
    "_WIN32", "_WIN64", "_WINSOCKAPI_", "_WIN32_WINNT", "_MSC_VER", "_Exit", "_IOFBF",
    "_O_APPEND", "_O_BINARY", "_O_CREAT", "_O_WRONLY", "_S_IREAD", "_S_IWRITE", "_SH_DENYNO",
}

# The folders of C++ sources (build trees sit beside them, not inside).
FOLDERS = ("include", "client", "transport", "serialization", "foundation", "platform", "tools",
           "tests", "bench", "examples")

NAME = re.compile(r"(?<![A-Za-z0-9_])_[A-Z][A-Za-z0-9_]*")


def main(argv):
    root = Path(argv[0] if argv else Path(__file__).resolve().parent.parent)
    files = sorted(path for folder in FOLDERS for pattern in ("*.cpp", "*.h", "*.h.in")
                   for path in (root / folder).rglob(pattern))
    found = 0
    for path in files:
        name = path.relative_to(root)
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            for match in NAME.finditer(line):
                if match.group(0) not in INTERFACE | SYSTEM:
                    print(f"{name}:{number}: {match.group(0)}: no new name starts with '_' and "
                          "a capital (CONTRIBUTING.md, Naming)")
                    found += 1
    if not files:
        print("check_names.py: no C++ files found")
        return 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
