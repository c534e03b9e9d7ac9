#!/usr/bin/env python3
"""Follows the README's maker section literally: runs every command of its ```sh blocks, in
order, in a temporary home, from a folder that looks like the top of this tree, and fails on the
first command that fails.

Two ways to run it:

  readme_walkthrough.py --build-dir DIR
      Everything for real: "build" is DIR (a build folder this run may configure and build; not
      the one you work in, since the README configures it with a fresh key), the source entries
      are those of this tree. Needs the `bundle` target.

  readme_walkthrough.py --tool PATH --bundle PATH
      Quick: the README's cmake commands are checked rather than run (the configure step's
      VARLO_UPDATER_PUBKEY and VARLO_VERSION go through cmake/check_settings.cmake; a build step
      must name a target that exists here), "build/tools/release/varlo-release" is the given tool
      and "build/Varlo.app" a copy of the given bundle.

The password the commands ask for is given as the first line of standard input, as scripts do.
Exit status 0 when every command succeeded and the release files are where the README says.
"""
import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[3]
PASSWORD = "walkthrough password\n"

# A stand-in for cmake in the quick mode, written into the run's own bin folder.
CMAKE_SHIM = r'''#!/usr/bin/env python3
import os, subprocess, sys
args = sys.argv[1:]
if "--build" in args:
    target = args[args.index("--target") + 1] if "--target" in args else "all"
    wanted = {"varlo-release": "build/tools/release/varlo-release", "bundle": "build/Varlo.app"}
    if target not in wanted or not os.path.exists(wanted[target]):
        sys.exit("cmake shim: no target %s here" % target)
    sys.exit(0)
if "-S" in args:
    settings = {"VARLO_UPDATER_PUBKEY": os.environ["WALKTHROUGH_DEFAULT_KEY"], "VARLO_VERSION": "1.2.1"}
    for a in args:
        name, _, value = a[2:].partition("=")
        if a.startswith("-D") and name in settings:
            settings[name] = value
    check = [os.environ["WALKTHROUGH_REAL_CMAKE"]] + ["-D%s=%s" % kv for kv in settings.items()]
    sys.exit(subprocess.call(check + ["-P", os.environ["WALKTHROUGH_CHECK"]]))
sys.exit("cmake shim: unexpected arguments %s" % args)
'''


def sh_blocks(readme_text):
    """The ```sh blocks of the maker section, in order, each as one script."""
    start = readme_text.index("## How a maker publishes a release")
    end = readme_text.index("\n## ", start + 1)
    section = readme_text[start:end]
    return [textwrap_dedent(m.group(1)) for m in re.finditer(r"```sh\n(.*?)\n\s*```", section, re.S)]


def textwrap_dedent(text):
    lines = text.split("\n")
    indent = min(len(l) - len(l.lstrip()) for l in lines if l.strip())
    return "\n".join(l[indent:] for l in lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", help="a build folder this run may configure and build")
    parser.add_argument("--tool", help="quick mode: the varlo-release program")
    parser.add_argument("--bundle", help="quick mode: an application bundle to stand for build/Varlo.app")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    quick = bool(args.tool or args.bundle)
    if quick == bool(args.build_dir) or (quick and not (args.tool and args.bundle)):
        parser.error("give --build-dir, or --tool and --bundle")

    blocks = sh_blocks((SOURCE / "README.md").read_text())
    if not blocks:
        sys.exit("walkthrough: the README's maker section has no sh block")

    work = Path(tempfile.mkdtemp(prefix="varlo-walkthrough-"))
    home = work / "home"
    top = work / "top"
    home.mkdir()
    top.mkdir()
    env = dict(os.environ, HOME=str(home))
    env.pop("SOURCE_DATE_EPOCH", None)
    try:
        if quick:
            (top / "build/tools/release").mkdir(parents=True)
            os.symlink(Path(args.tool).resolve(), top / "build/tools/release/varlo-release")
            shutil.copytree(args.bundle, top / "build/Varlo.app", symlinks=True)
            bin_dir = work / "bin"
            bin_dir.mkdir()
            shim = bin_dir / "cmake"
            shim.write_text(CMAKE_SHIM)
            shim.chmod(0o755)
            env["WALKTHROUGH_REAL_CMAKE"] = shutil.which("cmake") or "cmake"
            env["WALKTHROUGH_CHECK"] = str(SOURCE / "cmake/check_settings.cmake")
            env["WALKTHROUGH_DEFAULT_KEY"] = (SOURCE / "keys/varlo-updater.pub.b64").read_text().strip()
            env["PATH"] = str(bin_dir) + os.pathsep + env["PATH"]
        else:
            for entry in SOURCE.iterdir():
                if entry.name not in ("build", ".git"):
                    os.symlink(entry, top / entry.name)
            build = Path(args.build_dir).resolve()
            build.mkdir(parents=True, exist_ok=True)
            os.symlink(build, top / "build")

        for number, block in enumerate(blocks, 1):
            print(f"walkthrough: block {number}:\n{block}", flush=True)
            result = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", block], cwd=top, env=env,
                                    input=PASSWORD * 4, text=True)
            if result.returncode != 0:
                sys.exit(f"walkthrough: block {number} failed with status {result.returncode}")

        # What the README says the commands leave behind.
        keys = home / "varlo-keys"
        problems = []
        if stat.S_IMODE(keys.stat().st_mode) != 0o700:
            problems.append(f"{keys} has mode {oct(stat.S_IMODE(keys.stat().st_mode))}, not 0700")
        dist = top / "dist"
        names = sorted(p.name for p in dist.iterdir())
        if "latest-darwin.json" not in names or not any(re.fullmatch(r"Varlo-.+-darwin-aarch64\.tar\.gz", n)
                                                         for n in names):
            problems.append(f"dist holds {names}")
        if problems:
            sys.exit("walkthrough: " + "; ".join(problems))
        print("walkthrough: every documented command succeeded", flush=True)
    finally:
        if args.keep:
            print(f"walkthrough: kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
