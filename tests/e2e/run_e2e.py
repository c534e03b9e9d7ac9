#!/usr/bin/env python3
"""End-to-end tests of the update flow, driving the real application binary as a user would.

The build makes the two programs the scenarios need (tests/e2e/CMakeLists.txt): the version under
test and a newer one, both trusting a test-only key, laid out as bundles. This harness:

  prepare   packs the newer bundle as a signed release with varlo-release, makes a test CA and
            writes the state every scenario reads (a CTest fixture: once per run).
  run NAME  re-runs itself inside private mount and network namespaces (unshare, as root):
            loopback up, /etc/hosts pointing the product's host names at 127.0.0.1, the system CA
            bundle replaced by the test CA, one HTTPS server on 127.0.0.1:443 serving the listings
            page, the manifest and the archive under the product's own paths. TLS verification in
            the program stays fully on. The scenario runs on a private Xvfb, answering dialogs
            with xdotool, and checks standard error line by line, the dialogs seen, the exit
            status, the bundle on disk and the running version. Without root: exit status 77.
  cleanup   removes what prepare made (kept when VARLO_E2E_KEEP is set).
  list      prints the scenario names, one a line.

Usage: run_e2e.py --work DIR {prepare OPTIONS | run NAME | cleanup | list}
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SKIP = 77
HERE = Path(__file__).resolve().parent
SOURCE_DATE_EPOCH = "1765800000"


def log(text):
    print(text, flush=True)


def target_and_arch():
    return os.uname().sysname.lower(), os.uname().machine


def split_https(url):
    m = re.match(r"^https://([^/:]+)(/.*)$", url)
    if not m:
        raise SystemExit(f"e2e: not an https address with a path: {url}")
    return m.group(1), m.group(2)


def archive_of(manifest_path, platform):
    """The archive's file name, as the release tool wrote it into the manifest."""
    manifest = json.loads(Path(manifest_path).read_text())
    return manifest["platforms"][platform]["url"].rsplit("/", 1)[1]


def pack(tool, bundle, version, url_base, key, platform, out_dir, manifest, epoch=SOURCE_DATE_EPOCH):
    """Packs a bundle as a signed release; the value is the archive's path."""
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    subprocess.run([str(tool), "pack", str(bundle), "--version", version, "--url-base", url_base,
                    "--key", str(key), "--platform", platform, "--out-dir", str(out_dir),
                    "--manifest", str(manifest)],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, SOURCE_DATE_EPOCH=epoch))
    return out_dir / archive_of(manifest, platform)


# The run's files live in a private folder under /tmp (the scenario that runs the program as an
# unprivileged user needs every folder above the bundle to be open to it); WORK/current names it.

def current_run_dir(work):
    pointer = Path(work) / "current"
    return Path(pointer.read_text().strip()) if pointer.exists() else None


def remove_run(work):
    run_dir = current_run_dir(work)
    if run_dir is not None:
        shutil.rmtree(run_dir, ignore_errors=True)
        (Path(work) / "current").unlink()


def prepare(args):
    work = Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    remove_run(work)
    for bundle in (args.old_bundle, args.new_bundle):
        if not (Path(bundle) / "Contents" / "Info.plist").exists():
            raise SystemExit(f"e2e: {bundle} is not laid out; build the tests first")

    target, arch = target_and_arch()
    platform = f"{target}-{arch}"
    site_host, site_path = split_https(args.site)
    update_host, manifest_path = split_https(args.endpoint.replace("{{target}}", target))
    release_dir_path = manifest_path.rsplit("/", 1)[0]

    run_dir = Path(tempfile.mkdtemp(prefix="varlo-e2e-"))
    os.chmod(run_dir, 0o755)
    (work / "current").write_text(f"{run_dir}\n")
    subprocess.run([str(HERE.parent / "support" / "make-test-ca"), str(run_dir / "tls"), site_host, update_host],
                   check=True, stdout=subprocess.DEVNULL)

    releases = run_dir / "releases"
    archive = pack(args.tool, args.new_bundle, args.new_version, f"https://{update_host}{release_dir_path}",
                   args.key, platform, releases, releases / "manifest.json")
    state = {
        "run_dir": str(run_dir), "tool": str(Path(args.tool).resolve()), "key": str(Path(args.key).resolve()),
        "old_bundle": str(Path(args.old_bundle).resolve()), "old_version": args.old_version,
        "new_bundle": str(Path(args.new_bundle).resolve()), "new_version": args.new_version,
        "old_bin": str(Path(args.old_bundle).resolve() / "Contents" / "MacOS" / "varlo"),
        "new_bin": str(Path(args.new_bundle).resolve() / "Contents" / "MacOS" / "varlo"),
        "site_host": site_host, "site_path": site_path, "update_host": update_host,
        "manifest_path": manifest_path, "release_dir_path": release_dir_path,
        "platform": platform, "releases": str(releases), "archive_name": archive.name,
    }
    (run_dir / "state.json").write_text(json.dumps(state, indent=1))
    log(f"e2e: release {args.new_version} packed as {archive.name} in {run_dir}")
    return 0


def run(args):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        log("e2e: skipped: needs root and unshare for private mount and network namespaces")
        return SKIP
    run_dir = current_run_dir(args.work)
    if run_dir is None or not (run_dir / "state.json").exists():
        log("e2e: no prepared release; run the e2e.prepare test (ctest does so by itself)")
        return 1
    cmd = ["unshare", "--mount", "--net", "--fork", "--propagation", "private",
           sys.executable, str(Path(__file__).resolve()), "--work", str(args.work), "inside", args.name]
    return subprocess.run(cmd).returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", help="the harness's folder in the build tree (all but list)")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("prepare")
    p.add_argument("--tool", required=True, help="the varlo-release executable")
    p.add_argument("--key", required=True, help="the test-only secret key (no password)")
    p.add_argument("--old-bundle", required=True)
    p.add_argument("--old-version", required=True)
    p.add_argument("--new-bundle", required=True)
    p.add_argument("--new-version", required=True)
    p.add_argument("--site", required=True)
    p.add_argument("--endpoint", required=True)
    sub.add_parser("run").add_argument("name")
    sub.add_parser("inside").add_argument("name")
    sub.add_parser("cleanup")
    sub.add_parser("list")
    args = parser.parse_args()

    sys.path.insert(0, str(HERE))
    import scenarios
    if args.command == "list":
        for name in scenarios.names():
            print(name)
        return 0
    if not args.work:
        parser.error("--work is required")
    if args.command == "run" and args.name not in scenarios.names():
        parser.error(f"no scenario {args.name}")
    if args.command == "prepare":
        return prepare(args)
    if args.command == "run":
        return run(args)
    if args.command == "inside":
        return scenarios.run_inside(current_run_dir(args.work), args.name)
    if not os.environ.get("VARLO_E2E_KEEP"):
        remove_run(args.work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
