#!/usr/bin/env python3
"""Checks a laid-out bundle: `check_bundle.py BUNDLE VERSION IDENTIFIER [HELPER...]`.

The Info.plist is read as a property list; the executable it names, the icon and every helper
program must be in their places, and the icon must be a whole .icns file.
"""

import os
import plistlib
import struct
import sys
from pathlib import Path


def main(bundle, version, identifier, *helpers):
    contents = Path(bundle) / "Contents"
    problems = []
    with open(contents / "Info.plist", "rb") as f:
        info = plistlib.load(f)
    expected = {"CFBundleName": "Varlo", "CFBundleIdentifier": identifier, "CFBundleShortVersionString": version,
                "CFBundleVersion": version, "CFBundlePackageType": "APPL"}
    for key, value in expected.items():
        if info.get(key) != value:
            problems.append(f"{key} is {info.get(key)!r}, not {value!r}")

    executable = contents / "MacOS" / info.get("CFBundleExecutable", "?")
    if not (executable.is_file() and os.access(executable, os.X_OK)):
        problems.append(f"{executable} is not an executable file")
    if sorted(p.name for p in (contents / "MacOS").iterdir()) != [executable.name]:
        problems.append(f"Contents/MacOS holds more than {executable.name}")

    icon = contents / "Resources" / info.get("CFBundleIconFile", "?")
    data = icon.read_bytes() if icon.is_file() else b""
    if len(data) < 8 or data[:4] != b"icns" or struct.unpack(">I", data[4:8])[0] != len(data):
        problems.append(f"{icon} is not a whole .icns file")

    for helper in helpers:
        path = contents / "Helpers" / helper
        if not (path.is_file() and os.access(path, os.X_OK)):
            problems.append(f"the helper {path} is missing")

    for p in problems:
        print(f"bundle {bundle}: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
