#!/usr/bin/env python3
"""Writes a synthetic application bundle for the update benchmark.

Usage: make_bundle.py BUNDLE_DIR VERSION [--mib N] [--files N]

About 250 MiB in about 2,000 files, laid out like an application bundle (one large executable,
a few frameworks, many small resources) with mixed compressibility: "media" files are random
bytes (already-compressed images and asset catalogues), "text" files are word text (scripts,
strings, JSON) and "code" files mix the two in 4 KiB blocks, so that `tar czf` of the bundle
comes to roughly 100 MB. The contents are the same for every run (fixed seed).
"""

import argparse
import math
import os
import random

BLOCK = 4096
# Share of random blocks per kind; the rest is word text.
RANDOM_SHARE = {"media": 1.0, "code": 0.1, "text": 0.0}


def make_corpus(rng, size):
    # Words of a made-up language with word frequencies following Zipf's law: gzip takes
    # this to a bit under 30 %, like real scripts and string tables.
    syllables = ["ka", "to", "re", "mi", "sa", "lo", "ne", "ti", "pa", "ro",
                 "de", "li", "ma", "su", "va", "el", "an", "or", "is", "un"]
    vocabulary = ["".join(rng.choices(syllables, k=rng.randint(1, 4))) for _ in range(3000)]
    vocabulary += ["{", "}", "(", ")", ";", "=", "return", "function", "const", "\n", "\n  ", "0", "1", "true"]
    weights = [1.0 / (rank + 1) for rank in range(len(vocabulary))]
    rng.shuffle(weights)
    words = rng.choices(vocabulary, weights=weights, k=size // 4)
    return " ".join(words).encode()[:size]


class Writer:
    def __init__(self, rng, corpus):
        self.rng = rng
        self.corpus = corpus

    def block(self, kind, length):
        if self.rng.random() < RANDOM_SHARE[kind]:
            return self.rng.randbytes(length)
        # A slice far from the previous one: gzip's 32 KiB window finds no long repeats.
        start = self.rng.randrange(0, len(self.corpus) - length)
        return self.corpus[start:start + length]

    def write(self, path, kind, size, mode=0o644):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            left = size
            while left > 0:
                n = min(BLOCK, left)
                out.write(self.block(kind, n))
                left -= n
        os.chmod(path, mode)


def info_plist(version):
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key>
  <string>varlo</string>
  <key>CFBundleIdentifier</key>
  <string>com.varlo.desktop</string>
  <key>CFBundleShortVersionString</key>
  <string>{version}</string>
</dict>
</plist>
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bundle")
    parser.add_argument("version")
    parser.add_argument("--mib", type=int, default=250)
    parser.add_argument("--files", type=int, default=2000)
    args = parser.parse_args()

    rng = random.Random(20261215)
    writer = Writer(rng, make_corpus(rng, 8 << 20))
    contents = os.path.join(args.bundle, "Contents")
    total = args.mib << 20

    # The large pieces: the executable, framework binaries, one asset catalogue.
    large = [("MacOS/varlo", "code", 40 << 20, 0o755), ("Resources/Assets.car", "media", 8 << 20, 0o644)]
    for i in range(8):
        large.append((f"Frameworks/Lib{i}.framework/Versions/A/Lib{i}", "code", (4 + 2 * i) << 20, 0o755))
    written = 0
    for rel, kind, size, mode in large:
        size = size * args.mib // 250  # a smaller bundle for a quick try keeps the proportions
        writer.write(os.path.join(contents, rel), kind, size, mode)
        written += size

    # The many small ones: log-uniform sizes, scaled to fill the rest of the total.
    small_count = args.files - len(large) - 1
    raw = [math.exp(rng.uniform(math.log(256), math.log(512 << 10))) for _ in range(small_count)]
    scale = (total - written) / sum(raw)
    kinds = [("media", "img", ".png", 0.15), ("text", "web", ".js", 0.60), ("code", "lib", ".dylib", 0.25)]
    for i, r in enumerate(raw):
        pick = rng.random()
        for kind, folder, ext, share in kinds:
            if pick < share:
                break
            pick -= share
        rel = f"Resources/{folder}/d{i % 40:02d}/f{i:04d}{ext}"
        if kind == "text" and i % 3 == 0:
            rel = f"Resources/l{i % 30:02d}.lproj/s{i:04d}.strings"
        size = max(1, int(r * scale))
        writer.write(os.path.join(contents, rel), kind, size)

    with open(os.path.join(contents, "Info.plist"), "w") as out:
        out.write(info_plist(args.version))


if __name__ == "__main__":
    main()
