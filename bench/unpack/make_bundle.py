#!/usr/bin/env python3
"""Writes a synthetic application bundle: make_bundle.py DIR [MIB] [FILES].

About 250 MiB in about 2,000 files under DIR/Varlo.app, with mixed compressibility (a share
of random blocks, the rest repetitive text), so that `tar czf` of it comes to about 100 MB.
Fixed seed: the same bytes every run.
"""
import os
import random
import sys

root = os.path.join(sys.argv[1], "Varlo.app")
total = int(sys.argv[2] if len(sys.argv) > 2 else 250) << 20
files = int(sys.argv[3] if len(sys.argv) > 3 else 2000)
rng = random.Random(20261215)
words = [("".join(rng.choices("abcdefghijklmnopqrstuvwxyz", k=rng.randint(2, 10)))).encode() for _ in range(1000)]
text = b" ".join(rng.choices(words, k=400000))
BLOCK = 16384
random_share = 0.12

sizes = [rng.lognormvariate(0, 1.2) for _ in range(files)]
scale = total / sum(sizes)
for i, s in enumerate(sizes):
    size = max(1, int(s * scale))
    folder = os.path.join(root, "Contents", "Resources", "group%02d" % (i % 40), "sub%d" % (i % 7))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "file%04d.dat" % i), "wb") as f:
        left = size
        while left > 0:
            n = min(BLOCK, left)
            if rng.random() < random_share:
                f.write(rng.randbytes(n))
            else:
                start = rng.randrange(0, len(text) - n)
                f.write(text[start:start + n])
            left -= n
os.makedirs(os.path.join(root, "Contents", "MacOS"), exist_ok=True)
with open(os.path.join(root, "Contents", "MacOS", "varlo"), "wb") as f:
    f.write(b"#!/bin/sh\n")
os.chmod(os.path.join(root, "Contents", "MacOS", "varlo"), 0o755)
with open(os.path.join(root, "Contents", "Info.plist"), "w") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
            "<key>CFBundleExecutable</key><string>varlo</string></dict></plist>\n")
