#!/usr/bin/env python3
"""End-to-end tests of the update flow, driving the real application binary as a user would.

What it does:
  1. Builds the application twice from this source tree, as the version under test (1.2.1) and a
     newer one (1.3.0), both with a test public key and otherwise the product's own compiled-in
     site and update addresses (build dirs under --work, reused between runs).
  2. Lays the old build out as a bundle (Applications/Varlo.app/Contents/MacOS/varlo + Info.plist)
     and packages the new build the same way as a signed release with varlo-release.
  3. Re-runs itself inside private mount and network namespaces (unshare, as root): loopback up,
     /etc/hosts pointing the product's host names at 127.0.0.1, the system CA bundle replaced by a
     test CA, one HTTPS server on 127.0.0.1:443 serving the listings page, the manifest and the
     archive under the product's own paths. TLS verification in the program stays fully on.
  4. Runs each scenario under Xvfb, answering dialogs with xdotool, and checks standard error line
     by line, the dialogs seen, the exit status, the bundle on disk and the running version.

Usage: run_e2e.py --tool VARLO_RELEASE --work DIR [--source DIR] [--only NAME ...] [--jobs N]
Needs root (namespaces, bind mounts); without it the run is skipped (exit status 77).
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SKIP = 77
OLD_VERSION = "1.2.1"
NEW_VERSION = "1.3.0"
HERE = Path(__file__).resolve().parent


def log(text):
    print(text, flush=True)


def run(cmd, **kw):
    kw.setdefault("check", True)
    return subprocess.run(cmd, **kw)


# ---------------------------------------------------------------------------------------------
# Outside the namespaces: builds, keys, certificates and the release.
# ---------------------------------------------------------------------------------------------

def cmake_cache(build_dir):
    values = {}
    for line in (build_dir / "CMakeCache.txt").read_text().splitlines():
        m = re.match(r"^(VARLO_[A-Z_]+):[A-Z]+=(.*)$", line)
        if m:
            values[m.group(1)] = m.group(2)
    return values


def build_app(source, build_dir, version, pubkey, jobs):
    run(["cmake", "-S", str(source), "-B", str(build_dir), "-G", "Ninja",
         "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-DVARLO_VERSION={version}",
         f"-DVARLO_UPDATER_PUBKEY={pubkey}", "-DVARLO_BUILD_TESTS=OFF", "-DVARLO_BUILD_BENCH=OFF"],
        stdout=subprocess.DEVNULL)
    run(["cmake", "--build", str(build_dir), "--target", "varlo", "-j", str(jobs)],
        stdout=subprocess.DEVNULL)
    return build_dir / "src" / "main" / "varlo"


def lay_out_bundle(app_binary, bundle, version):
    macos = bundle / "Contents" / "MacOS"
    macos.mkdir(parents=True)
    shutil.copy2(app_binary, macos / "varlo")
    (bundle / "Contents" / "Info.plist").write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
        '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
        '<plist version="1.0"><dict>\n'
        "<key>CFBundleExecutable</key><string>varlo</string>\n"
        "<key>CFBundleName</key><string>Varlo</string>\n"
        f"<key>CFBundleShortVersionString</key><string>{version}</string>\n"
        "</dict></plist>\n")


def prepare(args):
    source = Path(args.source).resolve()
    work = Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)

    tool = Path(args.tool).resolve()
    keys = work / "keys"
    if not (keys / "e2e.pub").exists():
        keys.mkdir(exist_ok=True)
        run([str(tool), "keygen", "--out-dir", str(keys), "--name", "e2e", "--no-password"],
            stdout=subprocess.DEVNULL)
    pubkey = subprocess.run(["base64", "-w0", str(keys / "e2e.pub")], check=True,
                            capture_output=True, text=True).stdout.strip()

    log("e2e: building the version under test and the newer version")
    t0 = time.time()
    old_bin = build_app(source, work / "old", OLD_VERSION, pubkey, args.jobs)
    new_bin = build_app(source, work / "new", NEW_VERSION, pubkey, args.jobs)
    log(f"e2e: builds ready in {time.time() - t0:.0f} s")

    cache = cmake_cache(work / "old")
    site = cache["VARLO_SITE_URL"]
    endpoint = cache["VARLO_UPDATE_ENDPOINT"]
    target = os.uname().sysname.lower()
    arch = os.uname().machine
    m = re.match(r"^https://([^/:]+)(/.*)$", site)
    site_host, site_path = m.group(1), m.group(2)
    m = re.match(r"^https://([^/:]+)(/.*)$", endpoint.replace("{{target}}", target))
    update_host, manifest_path = m.group(1), m.group(2)
    release_dir_path = manifest_path.rsplit("/", 1)[0]

    run_dir = Path(tempfile.mkdtemp(prefix="varlo-e2e-"))
    os.chmod(run_dir, 0o755)
    run([str(HERE.parent / "support" / "make-test-ca"), str(run_dir / "tls"), site_host, update_host])

    # The new build as a signed release, made with the release tool.
    staging = run_dir / "staging"
    lay_out_bundle(new_bin, staging / "Varlo.app", NEW_VERSION)
    releases = run_dir / "releases"
    releases.mkdir()
    env = dict(os.environ, SOURCE_DATE_EPOCH="1765800000")
    run([str(tool), "pack", str(staging / "Varlo.app"), "--version", NEW_VERSION,
         "--url-base", f"https://{update_host}{release_dir_path}", "--key", str(keys / "e2e.key"),
         "--platform", f"{target}-{arch}", "--out-dir", str(releases),
         "--manifest", str(releases / "manifest.json")], env=env, stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL)

    state = {
        "source": str(source), "run_dir": str(run_dir), "old_bin": str(old_bin), "new_bin": str(new_bin),
        "tool": str(tool), "key": str(keys / "e2e.key"), "pubkey": pubkey,
        "site_host": site_host, "site_path": site_path, "update_host": update_host,
        "manifest_path": manifest_path, "release_dir_path": release_dir_path,
        "platform": f"{target}-{arch}", "releases": str(releases),
        "archive_name": f"Varlo-{NEW_VERSION}-{target}-{arch}.tar.gz",
    }
    (run_dir / "state.json").write_text(json.dumps(state, indent=1))
    return run_dir


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", default=str(HERE.parent.parent))
    parser.add_argument("--work", required=False)
    parser.add_argument("--tool", help="the varlo-release executable")
    parser.add_argument("--only", action="append", default=[])
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.inside:
        sys.path.insert(0, str(HERE))
        import scenarios
        return scenarios.run_inside(Path(args.inside), args.only)

    if os.geteuid() != 0 or not shutil.which("unshare"):
        log("e2e: skipped: needs root and unshare for private mount and network namespaces")
        return SKIP
    if not args.work or not args.tool:
        parser.error("--work and --tool are required")
    run_dir = prepare(args)
    try:
        cmd = ["unshare", "--mount", "--net", "--fork", "--propagation", "private",
               sys.executable, str(Path(__file__).resolve()), "--inside", str(run_dir)]
        for name in args.only:
            cmd += ["--only", name]
        return subprocess.run(cmd).returncode
    finally:
        if not os.environ.get("VARLO_E2E_KEEP"):
            shutil.rmtree(run_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
