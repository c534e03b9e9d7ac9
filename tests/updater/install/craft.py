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


PLIST = (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
         b"<key>CFBundleExecutable</key><string>%s</string></dict></plist>\n")

# Cases whose tree is not a runnable app; every other case gets Info.plist and its executable.
NOT_AN_APP = {"top_only", "no_plist", "plist_without_executable", "executable_missing",
              "executable_not_executable", "executable_escapes", "empty"}


def app_basics(tar):
    add_file(tar, "app/Contents/Info.plist", PLIST % b"varlo")
    add_file(tar, "app/Contents/MacOS/varlo", b"#!/bin/sh\n", mode=0o755)


def build(case, tar):
    top_mode = {"top_read_only": 0o555, "top_no_access": 0o000}.get(case, 0o755)
    add(tar, "app/", tarfile.DIRTYPE, mode=top_mode)
    if case not in NOT_AN_APP:
        app_basics(tar)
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
    elif case == "hardlink_to_symlink":
        # Inside at its own depth, out at the hard link's.
        add(tar, "app/a/b/c/", tarfile.DIRTYPE)
        add(tar, "app/a/b/c/sh", tarfile.SYMTYPE, linkname="../../../OUTSIDE_REL")
        add(tar, "app/Contents/MacOS/varlo", tarfile.LNKTYPE, linkname="app/a/b/c/sh")
    elif case == "locked_chain":
        add(tar, "app/locked", tarfile.DIRTYPE, mode=0o000)
        add(tar, "app/locked/here", tarfile.SYMTYPE, linkname=".")
        add(tar, "app/locked/out", tarfile.SYMTYPE, linkname="here/../../escape")
    elif case == "link_loop":
        add(tar, "app/x", tarfile.SYMTYPE, linkname="y")
        add(tar, "app/y", tarfile.SYMTYPE, linkname="x/z")
    elif case == "hardlink_missing":
        add(tar, "app/hl", tarfile.LNKTYPE, linkname="app/not-there")
    elif case == "newline_name":
        add_file(tar, "app/x\nupdate install failed: forged\x1b[31m/../../escape")
    elif case == "long_name":
        add_file(tar, "app/" + "n" * 4096 + "/../escape")
    elif case == "top_only":
        pass
    elif case == "no_plist":
        add_file(tar, "app/Contents/MacOS/varlo", b"#!/bin/sh\n", mode=0o755)
    elif case == "plist_without_executable":
        add_file(tar, "app/Contents/Info.plist", b'<plist version="1.0"><dict/></plist>')
        add_file(tar, "app/Contents/MacOS/varlo", b"#!/bin/sh\n", mode=0o755)
    elif case == "executable_missing":
        add_file(tar, "app/Contents/Info.plist", PLIST % b"other")
        add_file(tar, "app/Contents/MacOS/varlo", b"#!/bin/sh\n", mode=0o755)
    elif case == "executable_not_executable":
        add_file(tar, "app/Contents/Info.plist", PLIST % b"varlo")
        add_file(tar, "app/Contents/MacOS/varlo", b"#!/bin/sh\n", mode=0o644)
    elif case == "executable_escapes":
        add_file(tar, "app/Contents/Info.plist", PLIST % b"../../../../bin/sh")
        add_file(tar, "app/Contents/MacOS/varlo", b"#!/bin/sh\n", mode=0o755)
    elif case in GZIP_EDITS:
        add_file(tar, "app/Contents/Resources/data", bytes(range(256)) * 64)
    # cases that install:
    elif case in ("top_read_only", "top_no_access", "multi_member"):
        pass
    elif case == "implicit_dirs":
        add_file(tar, "app/x/y/z.txt", b"z")
    elif case == "dangling_link":
        add(tar, "app/dangling", tarfile.SYMTYPE, linkname="missing/../missing-too")
    elif case == "locked_folder":
        add(tar, "app/Contents/Locked", tarfile.DIRTYPE, mode=0o000)
        add_file(tar, "app/Contents/Locked/inside", b"locked")
    elif case == "deep_siblings":
        # Deeper than the descriptors kept open, back up, and down another branch.
        deep = "app/" + "/".join(["d"] * 150)
        add_file(tar, deep + "/first", b"1")
        add_file(tar, "app/d/d/d/d/d/side", b"2")
        add_file(tar, deep + "/e/" + "/".join(["f"] * 100) + "/last", b"3")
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


GZIP_EDITS = {"gzip_crc_flipped", "gzip_length_wrong", "gzip_stored_byte_flipped", "gzip_trailing_garbage",
              "gzip_in_gzip"}


def compress(case, data):
    """The gzip file of the tar bytes, edited as the case says."""
    if case == "multi_member":
        # Three members, then zero padding.
        cut1, cut2 = len(data) // 3, 2 * len(data) // 3
        return (gzip.compress(data[:cut1]) + gzip.compress(data[cut1:cut2], compresslevel=1)
                + gzip.compress(data[cut2:]) + bytes(1024))
    if case == "gzip_stored_byte_flipped":
        out = bytearray(gzip.compress(data, compresslevel=0))
        out[len(out) // 2] ^= 0x20  # inside a stored block: still decodes
        return bytes(out)
    out = bytearray(gzip.compress(data))
    if case == "gzip_crc_flipped":
        out[-8] ^= 0x01
    elif case == "gzip_length_wrong":
        out[-4] ^= 0x01
    elif case == "gzip_trailing_garbage":
        out += b"\0\0junk"
    elif case == "gzip_in_gzip":
        out = bytearray(gzip.compress(bytes(out)))
    return bytes(out)


def write_case(case, output, outside):
    buf = io.BytesIO()
    fmt = tarfile.GNU_FORMAT if case in ("gnu_long_name_dotdot", "long_name", "deep_siblings") else tarfile.PAX_FORMAT
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as tar:
        if case != "empty":
            build(case, _Rewriter(tar, outside))
    with open(output, "wb") as f:
        f.write(compress(case, buf.getvalue()))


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
        info.linkname = info.linkname.replace("OUTSIDE_REL", self.outside.lstrip("/") + "/escape")
        info.linkname = info.linkname.replace("OUTSIDE", self.outside)
        if "path" in info.pax_headers:
            info.pax_headers["path"] = info.pax_headers["path"].replace("OUTSIDE", self.outside)
        self.tar.addfile(info, fileobj)


if __name__ == "__main__":
    main()
