#!/usr/bin/env python3
"""Writes a gzip-compressed tar of an app whose folder d/d/d/... is DEPTH levels deep, one entry
per level: make_chain.py OUT.tar.gz [DEPTH] (default 20,000)."""
import gzip
import io
import sys
import tarfile

out = sys.argv[1]
depth = int(sys.argv[2]) if len(sys.argv) > 2 else 20000


def add(tar, name, kind=tarfile.DIRTYPE, data=b"", mode=0o755):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.mtime = 1_600_000_000
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    tar.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)


with gzip.open(out, "wb", compresslevel=9) as gz:
    with tarfile.open(fileobj=gz, mode="w|", format=tarfile.GNU_FORMAT) as tar:
        add(tar, "Varlo.app/")
        add(tar, "Varlo.app/Contents/")
        add(tar, "Varlo.app/Contents/MacOS/")
        add(tar, "Varlo.app/Contents/MacOS/varlo", tarfile.REGTYPE, b"#!/bin/sh\n")
        add(tar, "Varlo.app/Contents/Info.plist", tarfile.REGTYPE,
            b'<plist version="1.0"><dict><key>CFBundleExecutable</key><string>varlo</string></dict></plist>\n',
            0o644)
        path = "Varlo.app/Contents/Resources"
        for _ in range(depth):
            path += "/d"
            add(tar, path + "/")
