#!/usr/bin/env python3
"""Writes gzip-compressed tar archives, one per named case: craft.py OUTDIR OUTSIDE CASE..."""
import gzip
import io
import os
import sys
import tarfile


def add_file(tar, name, data=b"x", mode=0o644, **extra):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    info.mtime = 1_600_000_000
    for key, value in extra.items():
        setattr(info, key, value)
    tar.addfile(info, io.BytesIO(data))


def add(tar, name, kind, **extra):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
    info.mtime = 1_600_000_000
    for key, value in extra.items():
        setattr(info, key, value)
    tar.addfile(info)


def build(case, tar):
    add(tar, "app/", tarfile.DIRTYPE)
    if case == "dotdot":
        add_file(tar, "app/../escape.txt")
    elif case == "deep_dotdot":
        add_file(tar, "app/a/b/../../../escape.txt")
    elif case == "absolute_remainder":
        add_file(tar, "app//OUTSIDE/escape.txt")
    elif case == "write_through_symlink":
        add(tar, "app/sub", tarfile.DIRTYPE)
        add(tar, "app/link", tarfile.SYMTYPE, linkname="sub")
        add_file(tar, "app/link/escape.txt")
    elif case == "symlink_absolute":
        add(tar, "app/link", tarfile.SYMTYPE, linkname="OUTSIDE")
    elif case == "symlink_up":
        add(tar, "app/sub", tarfile.DIRTYPE)
        add(tar, "app/sub/link", tarfile.SYMTYPE, linkname="../../escape")
    elif case == "symlink_chain":
        add(tar, "app/here", tarfile.SYMTYPE, linkname=".")
        add(tar, "app/out", tarfile.SYMTYPE, linkname="here/../escape")
    elif case == "hardlink_dotdot":
        add(tar, "app/hl", tarfile.LNKTYPE, linkname="app/../../escape")
    elif case == "hardlink_absolute":
        add(tar, "app/hl", tarfile.LNKTYPE, linkname="OUTSIDE")
    elif case == "char_device":
        add(tar, "app/dev", tarfile.CHRTYPE, devmajor=1, devminor=3)
    elif case == "fifo":
        add(tar, "app/fifo", tarfile.FIFOTYPE)
    elif case == "pax_path_override":
        # The ustar name looks harmless; the pax header replaces it.
        add_file(tar, "app/fine.txt", pax_headers={"path": "app/../escape.txt"})
    elif case == "gnu_long_name_dotdot":
        add_file(tar, "app/" + "d" * 120 + "/../../escape.txt")
    # cases that install:
    elif case == "setuid":
        add_file(tar, "app/tool", b"#!/bin/sh\n", mode=0o6755)
    elif case == "sticky_dir":
        add(tar, "app/shared", tarfile.DIRTYPE, mode=0o1777)
    elif case == "hardlink_inside":
        add_file(tar, "app/a.txt", b"shared")
        add(tar, "app/b.txt", tarfile.LNKTYPE, linkname="app/a.txt")
    elif case == "replace_existing":
        add_file(tar, "app/f", b"first")
        add_file(tar, "app/f", b"second")
        add(tar, "app/l", tarfile.SYMTYPE, linkname="f")
        add_file(tar, "app/l", b"file over link")
        add_file(tar, "app/g", b"link over file")
        add(tar, "app/g", tarfile.SYMTYPE, linkname="f")
    elif case == "leading_root":
        add_file(tar, "/inner/f.txt", b"root")
    elif case == "relative_links":
        add(tar, "app/Versions", tarfile.DIRTYPE)
        add(tar, "app/Versions/A", tarfile.DIRTYPE)
        add_file(tar, "app/Versions/A/lib", b"lib")
        add(tar, "app/Versions/Current", tarfile.SYMTYPE, linkname="A")
        add(tar, "app/lib", tarfile.SYMTYPE, linkname="Versions/Current/lib")
    elif case == "empty":
        pass
    else:
        raise SystemExit("unknown case " + case)


def write_case(case, output, outside):
    buf = io.BytesIO()
    fmt = tarfile.GNU_FORMAT if case == "gnu_long_name_dotdot" else tarfile.PAX_FORMAT
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as tar:
        if case != "empty":
            build(case, _Rewriter(tar, outside))
    with open(output, "wb") as f:
        f.write(gzip.compress(buf.getvalue()))


def main():
    outdir, outside = sys.argv[1], sys.argv[2]
    for case in sys.argv[3:]:
        write_case(case, os.path.join(outdir, case + ".tgz"), outside)


class _Rewriter:
    """Replaces the word OUTSIDE in names and link names by the real outside directory."""

    def __init__(self, tar, outside):
        self.tar, self.outside = tar, outside

    def addfile(self, info, fileobj=None):
        info.name = info.name.replace("OUTSIDE", self.outside.lstrip("/") if info.name.startswith("app//") else self.outside)
        info.linkname = info.linkname.replace("OUTSIDE", self.outside)
        if "path" in info.pax_headers:
            info.pax_headers["path"] = info.pax_headers["path"].replace("OUTSIDE", self.outside)
        self.tar.addfile(info, fileobj)


if __name__ == "__main__":
    main()
